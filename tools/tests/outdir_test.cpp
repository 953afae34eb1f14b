#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tools/OutDir.h"
#include "tools/TextWidth.h"

using namespace tools;

namespace {

struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/can_tulk_outdir_XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

off_t sizeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void put(int fd, size_t bytes) {
    const std::string text(bytes, 'x');
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
}

}  // namespace

TEST(OutDir, OpenMakesTheDirectoryAndRemovesOnlyAnEarlierRunsFiles) {
    TempDir tmp;
    const std::string out = tmp.path + "/a/b";
    ASSERT_EQ(::mkdir((tmp.path + "/a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    for (const char* f : {"plugin-stdout.log", "plugin-stdout.log.1", "vomra_protocol_rombeska.out",
                          "vomra_protocol_rombeska.out.2", "vomra_protocol_rombeska.out.4", "mine.txt"})
        std::ofstream(out + "/" + f) << "old\n";
    OutDir dir;
    std::string error;
    ASSERT_TRUE(dir.open(out, error)) << error;
    EXPECT_EQ(dir.path(), out);
    for (const char* f : {"plugin-stdout.log", "plugin-stdout.log.1", "vomra_protocol_rombeska.out",
                          "vomra_protocol_rombeska.out.2", "vomra_protocol_rombeska.out.4"})
        EXPECT_EQ(sizeOf(out + "/" + f), -1) << f;
    EXPECT_EQ(sizeOf(out + "/mine.txt"), 4);

    OutDir fresh;
    ASSERT_TRUE(fresh.open(tmp.path + "/new/deeper", error)) << error;
    std::ofstream(tmp.path + "/file") << "x";
    OutDir notDir;
    EXPECT_FALSE(notDir.open(tmp.path + "/file", error));
    EXPECT_EQ(error.find(tmp.path + "/file: cannot create the output directory"), 0u) << error;
}

// What the plug-in prints stays within two files of the limit (and what one cycle adds):
// the newest in plugin-stdout.log, the part before it in plugin-stdout.log.1.
TEST(OutDir, PluginStdoutMovesAsideAtTheLimitAndKeepsTwoFiles) {
    TempDir tmp;
    OutDir dir;
    std::string error;
    ASSERT_TRUE(dir.open(tmp.path, error)) << error;
    const int target = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(target, 0);
    PluginStdout out(dir.fd(), target, 100);
    ASSERT_TRUE(out.open(error)) << error;
    const std::string log = tmp.path + "/plugin-stdout.log", older = log + ".1";
    struct Step {
        size_t write;      // bytes the plug-in prints in a cycle
        off_t newest, before;  // sizes after the check at the cycle's end (-1: no file)
    } steps[] = {
        {60, 60, -1}, {39, 99, -1},  // below the limit: stays
        {1, 0, 100},                 // at it: moved aside, a new file takes the output
        {150, 0, 150},               // one cycle past it: moved aside whole, the older one goes
        {20, 20, 150},
    };
    for (const Step& s : steps) {
        put(target, s.write);
        ASSERT_TRUE(out.rotate(error)) << error;
        EXPECT_EQ(sizeOf(log), s.newest) << s.write;
        EXPECT_EQ(sizeOf(older), s.before) << s.write;
    }
    EXPECT_EQ(out.rotations(), 2);
    ::close(target);
}

// A FIFO at plugin-stdout.log is a reader's: it stays, takes the lines as they come and is
// never rotated; one that nobody reads is refused at once instead of holding the host.
TEST(OutDir, PluginStdoutGoesIntoAReadersFifo) {
    TempDir tmp;
    const std::string fifo = tmp.path + "/plugin-stdout.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    OutDir dir;
    std::string error;
    ASSERT_TRUE(dir.open(tmp.path, error)) << error;
    struct stat st;
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    const int target = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(target, 0);
    PluginStdout unread(dir.fd(), target, 1);
    EXPECT_FALSE(unread.open(error));
    EXPECT_EQ(error.find("plugin-stdout.log: a FIFO that no process reads"), 0u) << error;

    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    PluginStdout out(dir.fd(), target, 1);
    ASSERT_TRUE(out.open(error)) << error;
    put(target, 10);
    ASSERT_TRUE(out.rotate(error)) << error;
    EXPECT_EQ(out.rotations(), 0);
    EXPECT_EQ(sizeOf(fifo + ".1"), -1);
    char got[16];
    EXPECT_EQ(::read(reader, got, sizeof got), 10);
    EXPECT_EQ(out.warning("CAN_TULK_LOG_LEVEL=\""), "");
    ::close(reader);
    ::close(target);
}

TEST(TextWidth, WideCharactersTakeTwoColumns) {
    struct Case {
        std::string text;
        size_t columns;
    } cases[] = {
        {"", 0}, {"soc", 3}, {"电池电量", 8}, {"soc电", 5}, {"température", 11}, {"\xFF", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(displayWidth(c.text), c.columns) << c.text;
    EXPECT_EQ(padToWidth("电池", 6), "电池  ");
    EXPECT_EQ(padToWidth("pack_voltage", 4), "pack_voltage");
}
