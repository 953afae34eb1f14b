// The host's output directory (--out) and what lands in it:
//
//   DIR/plugin-stdout.log               the plug-in's standard output, the newest part
//   DIR/plugin-stdout.log.1             the part before, once the newest passed 32 MiB
//   DIR/vomra_protocol_rombeska.out     the plug-in's log file, copied at the end
//   DIR/vomra_protocol_rombeska.out.0-4 its rotated files, when there are any
//
// The directory is made when missing, emptied of these files at the start (a copy of an
// earlier run's .3 would read as this run's), and held open, so that the files reach it
// even where the sandbox covers its path (an --out under /mnt). A FIFO at plugin-stdout.log
// is kept: the plug-in's standard output then goes to whoever reads it, as it comes.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace tools {

constexpr const char* kPluginLogDir = "/mnt/logs";
constexpr const char* kPluginLogName = "vomra_protocol_rombeska.out";
constexpr int kPluginLogRotations = 5;  // .0 (newest) to .4
constexpr const char* kPluginStdoutName = "plugin-stdout.log";
// The plug-in prints hundreds of lines per poll (about 27 MB a minute at full pace): two
// files of this size keep the latest of it.
constexpr off_t kPluginStdoutFileLimit = off_t(32) << 20;

class OutDir {
public:
    OutDir() = default;
    OutDir(const OutDir&) = delete;
    OutDir& operator=(const OutDir&) = delete;
    ~OutDir();

    // Makes `path` when missing and removes the files above from it; false with a message.
    bool open(const std::string& path, std::string& error);
    int fd() const { return m_fd; }
    // The absolute path, for the summary.
    const std::string& path() const { return m_path; }

    // Copies the plug-in's log file and its rotated files from kPluginLogDir once the file
    // has stopped growing (the plug-in's logging thread writes its info lines). `copied`
    // names the copy, empty when the plug-in wrote no log file; false when a copy failed.
    bool copyPluginLog(std::string& copied, std::string& error) const;

private:
    int m_fd = -1;
    std::string m_path;
};

// The plug-in's standard output in plugin-stdout.log, on descriptor `target` (standard
// output in the host). After each cycle rotate() moves a file that has passed `limit` to
// plugin-stdout.log.1 (replacing the one before) and puts a new one on the descriptor, so
// at most two files' worth are kept, plus what one cycle prints.
class PluginStdout {
public:
    PluginStdout(int dirFd, int target = STDOUT_FILENO, off_t limit = kPluginStdoutFileLimit);
    bool open(std::string& error);
    bool rotate(std::string& error);
    int rotations() const { return m_rotations; }
    // The first warn line ("W/...") near the start of the current file whose message begins
    // with `message`, without its line end; empty when there is none.
    std::string warning(const std::string& message) const;

private:
    bool putInPlace(std::string& error);
    bool takeFifo(std::string& error);

    int m_dir;
    int m_target;
    off_t m_limit;
    int m_rotations = 0;
    bool m_fifo = false;  // a reader's FIFO: never rotated, nothing to read back
};

}  // namespace tools
