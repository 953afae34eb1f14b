// The drain thread against its floor: the same lines made with the logging core's own
// formatter into batches of at most 4 KiB, each batch written with the two write calls the
// drain needs (the console, then the log file opened for appending). Beside it, in the same
// rounds, what the drain does per line beyond that floor, one step at a time:
//
//   floor          elog_format of the whole line (time text made once) into the batch; write,
//                  write
//   floor-notime   the same line without its time field ("I/can_tulk Converted ...")
//   floor+sink     the same with the file sink's system calls per batch: semop -1, lseek to the
//                  end for the size check, write, semop +1
//   records        the line made from a record as the drain makes it (elog_line_record:
//                  the record's head and call site, the time text of its second and
//                  microseconds, the header fields, the message from the packed argument),
//                  copied into the batch; bare writes
//   records-notime the same with the time field left out of the line: what the time text costs
//   records+sink   the records' lines through the port's sinks (the console: poll, write; the
//                  file through elog_file_write: semaphore, mutex, size check, rotation check)
//   drain          the drain thread itself (drainrig::drainRound): all of the above, and the
//                  ring, its atomics and the wake-ups; timed from the release of its outputs
//                  to elog_flush's return (drain_ns), and as the drain thread's CPU time
//                  (drain_cpu_ns: without the two wake-ups' latency the round's timing holds)
//
// Counters are nanoseconds per line; x_floor is the drain's lines/s as a share of the floor's
// (x_floor_cpu from its CPU time).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/sem.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "BenchEnv.h"
#include "DrainRig.h"
#include "elog.h"
#include "elog_clock.h"
#include "elog_format.h"
#include "elog_line.h"
#include "elog_port.h"
#include "elog_port_config.h"
#include "elog_record.h"

namespace {

using Clock = std::chrono::steady_clock;
using drainrig::argumentOf;
using drainrig::kDrainLines;

constexpr size_t kBatchMax = ELOG_ASYNC_BATCH_MAX;
const char* const kLineFormat = "I/can_tulk [%s] Converted Parameter ID: 0x%x";
const char* const kLineFormatNoTime = "I/can_tulk Converted Parameter ID: 0x%x";
const char* const kTimeText = "2024-05-06 07:08:09.123456";

double nsSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

size_t formatLine(char* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const size_t n = elog_format(out, ELOG_LINE_BUF_SIZE - 1, format, args);
    va_end(args);
    out[n] = '\n';
    return n + 1;
}

// Records as the common deferred call stores them (elog_record.h): the head, the call site,
// one 32-bit argument; the count of the call in the head.
const elog_detail::Site kSite = {"can_tulk", __FILE__, "drainBench", __LINE__,
                                 drainrig::kMessageFormat};

class Records {
public:
    explicit Records(uint8_t fields) {
        constexpr size_t kSize =
            elog_detail::alignRecord(sizeof(elog_detail::RecordHead) + sizeof(const void*) + 4);
        bytes_.resize(kSize * kDrainLines);
        const ElogStamp now = elog_clock_read();
        for (int i = 0; i < kDrainLines; ++i) {
            char* r = &bytes_[kSize * static_cast<size_t>(i)];
            elog_detail::writeHead(r, elog_detail::headWord0(kSize, ELOG_LVL_INFO, fields),
                                   elog_detail::headWord1(elog_detail::kTyped, 1, elog_detail::kArg32), now);
            const elog_detail::Site* site = &kSite;
            const size_t at = sizeof(elog_detail::RecordHead);
            std::memcpy(r + at, &site, sizeof site);
            const uint32_t arg = argumentOf(i);
            std::memcpy(r + at + sizeof site, &arg, sizeof arg);
        }
        size_ = kSize;
    }
    const char* operator[](int i) const { return &bytes_[size_ * static_cast<size_t>(i)]; }

private:
    std::vector<char> bytes_;
    size_t size_ = 0;
};

// Whole lines into batches of at most 4 KiB, each written to the console and the file.
class Batches {
public:
    enum class Sink { kBare, kBareWithLock, kPort };

    explicit Batches(Sink sink)
        : sink_(sink),
          fd_(open(benchenv::path("drain-floor.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)),
          sem_(semget(elog_port_config().semKey, 1, 0666)) {}
    ~Batches() {
        if (fd_ >= 0) close(fd_);
    }

    void add(const char* line, size_t n) {
        if (len_ + n > kBatchMax) write();
        std::memcpy(bytes_ + len_, line, n);
        len_ += n;
    }

    void write() {
        if (len_ == 0) return;
        if (sink_ == Sink::kPort) {
            const ElogSinkList& sinks = elog_port_sinks();
            for (size_t j = 0; j < sinks.count; ++j) sinks.sinks[j]->write(bytes_, len_, nullptr);
        } else {
            if (::write(STDOUT_FILENO, bytes_, len_) < 0) std::perror("floor write");
            if (sink_ == Sink::kBareWithLock) semOp(-1);
            if (sink_ == Sink::kBareWithLock) benchmark::DoNotOptimize(lseek(fd_, 0, SEEK_END));
            if (::write(fd_, bytes_, len_) < 0) std::perror("floor file write");
            if (sink_ == Sink::kBareWithLock) semOp(+1);
            // Keep the tmpfs file small: the size check is what matters, not the size.
            if (lseek(fd_, 0, SEEK_END) > (64 << 20) && ftruncate(fd_, 0) != 0) std::perror("truncate");
        }
        len_ = 0;
    }

private:
    void semOp(short delta) {
        if (sem_ < 0) return;
        sembuf b{0, delta, SEM_UNDO};
        semop(sem_, &b, 1);
    }

    Sink sink_;
    int fd_;
    int sem_;
    char bytes_[kBatchMax];
    size_t len_ = 0;
};

double floorRound(Batches& out) {
    const auto t0 = Clock::now();
    char line[ELOG_LINE_BUF_SIZE];
    for (int i = 0; i < kDrainLines; ++i) out.add(line, formatLine(line, kLineFormat, kTimeText, argumentOf(i)));
    out.write();
    return nsSince(t0);
}

double floorNoTimeRound(Batches& out) {
    const auto t0 = Clock::now();
    char line[ELOG_LINE_BUF_SIZE];
    for (int i = 0; i < kDrainLines; ++i) out.add(line, formatLine(line, kLineFormatNoTime, argumentOf(i)));
    out.write();
    return nsSince(t0);
}

double recordsRound(const Records& records, Batches& out, ElogTimeCache* time) {
    const auto t0 = Clock::now();
    char line[ELOG_LINE_BUF_SIZE];
    ElogClockConverter clock;
    clock.takePair();
    for (int i = 0; i < kDrainLines; ++i) {
        const ElogTime t = clock.toWall(elog_detail::recordStamp(records[i]));
        out.add(line, elog_line_record(records[i], line, t, time));
    }
    out.write();
    return nsSince(t0);
}

void BM_DrainFloor(benchmark::State& state) {
    const uint8_t fields = elog_detail::g_lineFormat[ELOG_LVL_INFO].load();
    const Records records(fields);
    const Records recordsNoTime(static_cast<uint8_t>(fields & ~ELOG_FMT_TIME));
    Batches bare(Batches::Sink::kBare), locked(Batches::Sink::kBareWithLock),
        port(Batches::Sink::kPort);
    ElogTimeCache time;
    double drain = 0, drainCpu = 0, floor = 0, floorNoTime = 0, floorSink = 0, recs = 0, recsNoTime = 0, recsSink = 0;
    long long rounds = 0;
    for (auto _ : state) {
        const drainrig::Round round = drainrig::drainRound();
        const double ns = round.wallNs;
        if (!round.ok) {
            state.SkipWithError("the buffer overflowed: fewer lines per round needed");
            break;
        }
        drain += ns;
        drainCpu += round.drainCpuNs;
        floor += floorRound(bare);
        floorNoTime += floorNoTimeRound(bare);
        floorSink += floorRound(locked);
        recs += recordsRound(records, bare, &time);
        recsNoTime += recordsRound(recordsNoTime, bare, &time);
        recsSink += recordsRound(records, port, &time);
        ++rounds;
        state.SetIterationTime(ns * 1e-9);
    }
    const double lines = static_cast<double>(rounds) * kDrainLines;
    state.SetItemsProcessed(static_cast<int64_t>(lines));
    state.counters["drain_ns"] = drain / lines;
    state.counters["drain_cpu_ns"] = drainCpu / lines;
    state.counters["floor_ns"] = floor / lines;
    state.counters["floor_notime_ns"] = floorNoTime / lines;
    state.counters["floor_sink_ns"] = floorSink / lines;
    state.counters["records_ns"] = recs / lines;
    state.counters["records_notime_ns"] = recsNoTime / lines;
    state.counters["records_sink_ns"] = recsSink / lines;
    state.counters["drain_lps"] = lines / (drain * 1e-9);
    state.counters["floor_lps"] = lines / (floor * 1e-9);
    state.counters["x_floor"] = floor / drain;
    state.counters["x_floor_cpu"] = floor / drainCpu;
}
BENCHMARK(BM_DrainFloor)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
