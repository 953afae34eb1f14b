// The file sink: size check before each write, rotation to ".0" ... ".4", a failed rename
// that skips the write and is retried, a write that falls short, and a log file that cannot
// be opened.
//
// The tests point the sink at a file of their own with elog_file_config and put the
// process's log file back afterwards.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "LogTestSupport.h"
#include "tests/support/LogCapture.h"

namespace {

using logtest::exists;
using logtest::readFile;
using logtest::writeFile;

class FileSink : public testing::Test {
protected:
    void SetUp() override {
        logtest::startLogging();
        elog_flush();
        dir_ = testenv::logDirectory() + "/sink_" +
               testing::UnitTest::GetInstance()->current_test_info()->name();
        mkdir(dir_.c_str(), 0755);
        base_ = dir_ + "/x.out";
    }
    void TearDown() override {
        elog_flush();
        const ElogPortConfig& config = elog_port_config();
        elog_file_config(config.filePath, config.fileMaxSize, config.fileMaxRotate);
    }
    std::string name(int n) const { return base_ + "." + std::to_string(n); }

    std::string dir_;
    std::string base_;
};

constexpr size_t kLimit = 100;

struct RotationCase {
    const char* what;
    size_t baseSize;
    std::vector<int> rotated;        // existing ".n" files before the write
    bool rotates;
};

const RotationCase kRotationCases[] = {
    {"exactly at the limit", kLimit, {}, false},
    {"one byte above", kLimit + 1, {}, true},
    {"above, with .0 only", kLimit + 1, {0}, true},
    {"above, with .0 to .4", kLimit + 1, {0, 1, 2, 3, 4}, true},
    {"above, with a gap", kLimit + 1, {1, 3}, true},
};

TEST_F(FileSink, RotatesOnlyWhenTheFileIsAboveTheLimit) {
    for (const RotationCase& c : kRotationCases) {
        SCOPED_TRACE(c.what);
        for (int n = 0; n < 6; ++n) unlink(name(n).c_str());
        const std::string baseBytes(c.baseSize, 'b');
        writeFile(base_, baseBytes);
        for (int n : c.rotated) writeFile(name(n), "old ." + std::to_string(n));
        elog_file_config(base_.c_str(), kLimit, 5);

        elog_file_write("new\n", 4, nullptr);

        if (!c.rotates) {
            EXPECT_EQ(readFile(base_), baseBytes + "new\n");
            EXPECT_FALSE(exists(name(0)));
            continue;
        }
        EXPECT_EQ(readFile(base_), "new\n");
        EXPECT_EQ(readFile(name(0)), baseBytes);
        // every ".n" moved one up; the former ".4" is gone and nothing new appears
        for (int n = 1; n < 5; ++n) {
            const bool had = std::find(c.rotated.begin(), c.rotated.end(), n - 1) != c.rotated.end();
            EXPECT_EQ(exists(name(n)), had) << n;
            if (had) {
                EXPECT_EQ(readFile(name(n)), "old ." + std::to_string(n - 1)) << n;
            }
        }
        EXPECT_FALSE(exists(name(5)));
    }
}

// The size limit of the plug-in, on a sparse file: 10 MiB exactly is written to, one byte
// more rotates first.
TEST_F(FileSink, TenMebibytesIsTheProductionLimit) {
    const size_t limit = elog_port_config().fileMaxSize;
    ASSERT_EQ(limit, 0xA00000u);
    for (size_t size : {limit, limit + 1}) {
        unlink(name(0).c_str());
        writeFile(base_, "");
        ASSERT_EQ(truncate(base_.c_str(), static_cast<off_t>(size)), 0);
        elog_file_config(base_.c_str(), limit, elog_port_config().fileMaxRotate);
        elog_file_write("new\n", 4, nullptr);
        struct stat st;
        ASSERT_EQ(stat(base_.c_str(), &st), 0);
        if (size == limit) {
            EXPECT_EQ(static_cast<size_t>(st.st_size), limit + 4);
            EXPECT_FALSE(exists(name(0)));
        } else {
            EXPECT_EQ(st.st_size, 4);
            EXPECT_TRUE(exists(name(0)));
        }
    }
}

// A ".4" that cannot be replaced (a directory that is not empty) makes the rename of ".3"
// fail: the write is skipped, the base file stays, and every later write tries again. The
// skipped lines are counted there once the rotation works.
TEST_F(FileSink, AFailedRenameSkipsTheWriteUntilTheRotationSucceeds) {
    const std::string full(kLimit + 1, 'b');
    writeFile(base_, full);
    writeFile(name(3), "old .3");
    ASSERT_EQ(mkdir(name(4).c_str(), 0755), 0);
    writeFile(name(4) + "/keep", "k");
    elog_file_config(base_.c_str(), kLimit, 5);

    elog_file_write("first\n", 6, nullptr);
    elog_file_write("second\n", 7, nullptr);
    EXPECT_EQ(readFile(base_), full);
    EXPECT_EQ(readFile(name(3)), "old .3");
    EXPECT_FALSE(exists(name(0)));

    unlink((name(4) + "/keep").c_str());
    rmdir(name(4).c_str());
    elog_file_write("third\n", 6, nullptr);
    elog_flush();  // the drain thread says what the file missed
    EXPECT_TRUE(logtest::matchesLine(
        readFile(base_), "third\nW/elog     [{T}] 2 log lines not written to the file: cannot rotate it: Is a directory\n"))
        << readFile(base_);
    EXPECT_EQ(readFile(name(0)), full);
    EXPECT_EQ(readFile(name(4)), "old .3");
}

// Console output does not depend on the file; the file picks up once its directory exists.
// That the file cannot be opened is said once on the console, with the path and the reason,
// and again when it opens; the lines it missed are counted on both outputs then.
TEST_F(FileSink, AMissingDirectoryIsSaidOnceAndTheFileRecovers) {
    const std::string missing = dir_ + "/not_yet";
    const std::string path = missing + "/x.out";
    std::vector<std::string> messages;
    {
        LogCapture capture;
        elog_file_config(path.c_str(), kLimit * 100, 5);
        elog_output(ELOG_LVL_ERROR, "can_tulk", "f", "fn", 1, "while missing");
        elog_output(ELOG_LVL_INFO, "can_tulk", "f", "fn", 1, "info while missing");
        elog_output(ELOG_LVL_ERROR, "can_tulk", "f", "fn", 1, "still missing");
        elog_flush();
        ASSERT_EQ(mkdir(missing.c_str(), 0755), 0);
        elog_output(ELOG_LVL_ERROR, "can_tulk", "f", "fn", 1, "after");
        messages = capture.messages();
    }
    const std::string cannot = "cannot open the log file " + path + ": No such file or directory";
    const std::string opened = "log file " + path + " opened";
    const std::string lost = "3 log lines not written to the file: cannot open it: No such file or directory";
    // The caller's lines in order; the drain thread says the notices, after the line that
    // caused them.
    std::vector<std::string> said;
    for (const std::string& m : messages)
        if (m == cannot || m == opened || m == lost || m == "while missing" || m == "still missing" || m == "after")
            said.push_back(m);
    auto at = [&](const std::string& m) { return std::find(said.begin(), said.end(), m) - said.begin(); };
    for (const std::string& m : {std::string("while missing"), cannot, std::string("still missing"),
                                 std::string("after"), opened, lost})
        EXPECT_EQ(std::count(said.begin(), said.end(), m), 1) << m;
    EXPECT_LT(at(cannot), at(opened));
    EXPECT_LT(at("while missing"), at("still missing"));
    EXPECT_LT(at("still missing"), at("after"));
    EXPECT_LT(at("after"), at(opened));
    EXPECT_LT(at(opened), at(lost));
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "info while missing"), 1);
    const std::string file = readFile(path);
    EXPECT_TRUE(logtest::matchesLine(file, "E/can_tulk [{T}] after\nW/elog     [{T}] " + lost + "\n")) << file;
}

// A write that falls short (here the process's file-size limit gives EFBIG; a full disk gives
// ENOSPC the same way) is undone, so every line in the file stays whole, and its SIGXFSZ is
// kept from the process; the lines that did not reach the file are counted, in the file right
// after the next lines that reach it, and then for the other outputs. In a child of its own:
// the limit is the process's. Through the sink: a forked child that logs starts a drain thread
// of its own, which some test runs cannot give a child of a threaded process.
TEST_F(FileSink, AShortWriteIsUndoneAndItsLinesAreCounted) {
    const std::string notice = dir_ + "/notice.out";
    EXPECT_EQ(logtest::runInChild([&] {
                  elog_file_config(base_.c_str(), 1 << 20, 5);
                  auto put = [](const std::string& line) { elog_file_write(line.data(), line.size(), nullptr); };
                  put("before the limit\n");
                  struct stat st;
                  ASSERT_EQ(stat(base_.c_str(), &st), 0);
                  struct rlimit was;
                  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
                  struct rlimit low = was;
                  low.rlim_cur = static_cast<rlim_t>(st.st_size) + 20;  // room for a piece of a line
                  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
                  for (int i = 0; i < 3; ++i) put("over the limit " + std::to_string(i) + " " + std::string(40, 'x') + "\n");
                  EXPECT_EQ(readFile(base_).size(), static_cast<size_t>(st.st_size)) << "not undone";
                  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &was), 0);
                  put("after\n");
                  char text[ELOG_LINE_BUF_SIZE];
                  unsigned to = 0;
                  const size_t n = elog_file_sink.notice(text, sizeof text, &to);
                  EXPECT_EQ(to, ELOG_NOTICE_OTHERS) << "the file has it already";
                  writeFile(notice, std::string(text, n));
              }),
              0);
    const std::string lost = "3 log lines not written to the file: File too large";
    const std::string file = readFile(base_);
    EXPECT_TRUE(logtest::matchesLine(file, "before the limit\nafter\nW/elog     [{T}] " + lost + "\n")) << file;
    EXPECT_EQ(readFile(notice), lost);
}

}  // namespace
