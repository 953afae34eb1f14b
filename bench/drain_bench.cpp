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
// The steps from "records" on use the drain's own batches (ELOG_ASYNC_BATCH_MAX).
//
//   records        the line made from a record as the drain makes it, in the batch
//                  (elog_line_record_cached: the call site's header and format kept, the time
//                  text of the count converted from the batch's pair, the message from the
//                  packed argument); bare writes
//   records-general the same made by elog_line_record (the header and the format worked out
//                  for every line) into a line buffer, then copied: what the site cache saves
//   records-notime the same as records with the time field left out of the line: what the
//                  time text costs
//   records+sink   the records' lines through the port's sinks (the console: poll, write; the
//                  file through elog_file_write: semaphore, mutex, size check, rotation check)
//   records+deliver the same through the delivery (elog_deliver_batch: what the sinks owe, the
//                  output bounds), as the drain hands its batches over
//   drain          the drain thread itself (drainrig::drainRound): all of the above, and the
//                  ring, its atomics and the wake-ups; timed from the release of its outputs
//                  to elog_flush's return (drain_ns), and as the drain thread's CPU time
//                  (drain_cpu_ns: without the two wake-ups' latency the round's timing holds;
//                  a thread watching the drain's writes, to time its first to its last, slowed
//                  the drain itself, so there is no such figure)
//
// Counters are nanoseconds per line; x_floor is the drain's lines/s as a share of the floor's
// (x_floor_cpu from its CPU time, the figure to compare).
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
#include "util/easylogger/inc/elog.h"
#include "util/easylogger/inc/elog_port.h"
#include "util/easylogger/inc/elog_record.h"
#include "util/easylogger/port/elog_port_config.h"
#include "util/easylogger/src/elog_clock_convert.h"
#include "util/easylogger/src/elog_deliver.h"
#include "util/easylogger/src/elog_format.h"
#include "util/easylogger/src/elog_line.h"

namespace {

using Clock = std::chrono::steady_clock;
using drainrig::argumentOf;
using drainrig::kDrainLines;

// The floor's batches are 4 KiB whatever the drain's are: the floor stays the same yardstick.
constexpr size_t kFloorBatch = 4096;
constexpr size_t kDrainBatch = ELOG_ASYNC_BATCH_MAX;
constexpr size_t kBatchRoom = (kFloorBatch > kDrainBatch ? kFloorBatch : kDrainBatch) + ELOG_LINE_BUF_SIZE;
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
    enum class Sink { kBare, kBareWithLock, kPort, kDeliver };

    Batches(Sink sink, size_t batchMax)
        : sink_(sink),
          batchMax_(batchMax),
          fd_(open(benchenv::path("drain-floor.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)),
          sem_(semget(elog_port_config().semKey, 1, 0666)) {}
    ~Batches() {
        if (fd_ >= 0) close(fd_);
    }

    void add(const char* line, size_t n) {
        if (len_ + n > batchMax_) write();
        std::memcpy(bytes_ + len_, line, n);
        len_ += n;
    }

    // A line made in place at end(), as the drain makes it: the batch is written without it
    // when it does not fit, and it starts the next one.
    char* end() { return bytes_ + len_; }
    void take(size_t n) {
        if (len_ + n > batchMax_) {
            const size_t at = len_;
            write();
            std::memmove(bytes_, bytes_ + at, n);
        }
        len_ += n;
    }

    void write() {
        if (len_ == 0) return;
        if (sink_ == Sink::kDeliver) {
            elog_deliver_batch(bytes_, len_, ElogTime{0, 0}, false);
        } else if (sink_ == Sink::kPort) {
            const ElogSinkList& sinks = elog_port_sinks();
            for (size_t j = 0; j < sinks.count; ++j) sinks.sinks[j]->write(bytes_, len_, nullptr, ELOG_TEXT_NO_NUL);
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
    size_t batchMax_;
    int fd_;
    int sem_;
    char bytes_[kBatchRoom];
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

// What the drain keeps from line to line.
struct LineCaches {
    ElogSiteCache sites;
    ElogTimeCache time;
};

double recordsRound(const Records& records, Batches& out, LineCaches* caches) {
    const auto t0 = Clock::now();
    ElogClockConverter clock{elog_clock_choice()};
    clock.takePair();
    for (int i = 0; i < kDrainLines; ++i) {
        const ElogTime t = clock.toWall(elog_detail::recordStamp(records[i]));
        out.take(elog_line_record_cached(records[i], out.end(), t, &caches->sites, &caches->time));
    }
    out.write();
    return nsSince(t0);
}

double recordsGeneralRound(const Records& records, Batches& out, LineCaches* caches) {
    const auto t0 = Clock::now();
    char line[ELOG_LINE_BUF_SIZE];
    ElogClockConverter clock{elog_clock_choice()};
    clock.takePair();
    for (int i = 0; i < kDrainLines; ++i) {
        const ElogTime t = clock.toWall(elog_detail::recordStamp(records[i]));
        out.add(line, elog_line_record(records[i], line, t, &caches->time));
    }
    out.write();
    return nsSince(t0);
}

void BM_DrainFloor(benchmark::State& state) {
    const uint8_t fields = elog_detail::g_lineFormat[ELOG_LVL_INFO].load();
    const Records records(fields);
    const Records recordsNoTime(static_cast<uint8_t>(fields & ~ELOG_FMT_TIME));
    Batches floorBare(Batches::Sink::kBare, kFloorBatch), floorLocked(Batches::Sink::kBareWithLock, kFloorBatch),
        bare(Batches::Sink::kBare, kDrainBatch), port(Batches::Sink::kPort, kDrainBatch),
        deliver(Batches::Sink::kDeliver, kDrainBatch);
    static LineCaches caches;  // a site cache is some 12 KB
    double drain = 0, drainCpu = 0, floor = 0, floorNoTime = 0, floorSink = 0, recs = 0,
           recsGeneral = 0, recsNoTime = 0, recsSink = 0, recsDeliver = 0;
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
        floor += floorRound(floorBare);
        floorNoTime += floorNoTimeRound(floorBare);
        floorSink += floorRound(floorLocked);
        recs += recordsRound(records, bare, &caches);
        recsGeneral += recordsGeneralRound(records, bare, &caches);
        recsNoTime += recordsRound(recordsNoTime, bare, &caches);
        recsSink += recordsRound(records, port, &caches);
        recsDeliver += recordsRound(records, deliver, &caches);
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
    state.counters["records_general_ns"] = recsGeneral / lines;
    state.counters["records_notime_ns"] = recsNoTime / lines;
    state.counters["records_sink_ns"] = recsSink / lines;
    state.counters["records_deliver_ns"] = recsDeliver / lines;
    state.counters["drain_lps"] = lines / (drain * 1e-9);
    state.counters["floor_lps"] = lines / (floor * 1e-9);
    state.counters["x_floor"] = floor / drain;
    state.counters["x_floor_cpu"] = floor / drainCpu;
}
BENCHMARK(BM_DrainFloor)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
