// Memory running out inside the host's calls: every allocation of every poll of a whole
// session (the GPIO pulse, the allocation of both stations, the first read polls that build
// the item index, a later read poll), each with its write, fails in turn, once or from then
// on. No exception reaches the host, each call gives its error result and error line, no
// point's mutex stays locked, and once memory is there again the next polls store exactly
// what a session without failures stores.
//
// This program's global operator new is replaced: it counts, on the calling thread only,
// the allocations made inside the plug-in's calls, and fails the chosen one.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "tests/support/Component.h"
#include "tests/support/GpioFile.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ReplyBytes.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TwoStations.h"
#include "util/easylogger/plugins/file/elog_file.h"

namespace {

// Only the test's own thread counts, and only inside the plug-in's calls: the host's side of
// a call (its reply bytes, the test's checks) allocates as it likes.
thread_local bool t_counting = false;
thread_local long t_count = 0;   // allocations counted since failFrom
thread_local long t_failAt = 0;  // the first one that fails; 0: none
thread_local bool t_onwards = false;
thread_local long t_failures = 0;  // failed since failFrom

bool failNow() {
    if (!t_counting || t_failAt == 0) return false;
    ++t_count;
    if (t_count == t_failAt || (t_onwards && t_count > t_failAt)) {
        ++t_failures;
        return true;
    }
    return false;
}

void* allocate(std::size_t n) {
    if (failNow()) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
// The forms that give null rather than throw (the standard library's temporary buffers) come
// from the same allocator, so that every delete frees what its own new allocated.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return failNow() ? nullptr : std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return failNow() ? nullptr : std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using Bytes = std::vector<uint8_t>;

// The nth allocation inside the plug-in's calls from now on fails, and with `onwards` every
// one after it too, until stop().
void failFrom(long n, bool onwards) {
    t_count = 0;
    t_failAt = n;
    t_onwards = onwards;
    t_failures = 0;
}
void stop() { t_failAt = 0; }

// One of the host's calls into the plug-in: whether an allocation failed inside it, and
// whether an exception came out of it.
struct Call {
    int result = -1;
    bool failed = false;
    bool threw = false;
};

template <typename F>
Call plugin(F&& f) {
    Call call;
    const long before = t_failures;
    t_counting = true;
    try {
        call.result = f();
    } catch (...) {
        call.threw = true;
    }
    t_counting = false;
    call.failed = t_failures != before;
    return call;
}

// Registers as the stations hold them: station -> register address -> value.
const std::map<int, std::map<uint32_t, uint16_t>> kRegisters = {
    {1, {{0x10, 523}, {0x11, 0x0102}, {0x12, 0xFFFF}, {0x13, 0x0080}, {0x14, 0x0A0C}}},
    {2, {{0x20, 7}, {0x21, 9}}},
};

// What the stations answer to a frame: the allocation reply of the station it names, or the
// registers a read request asks for, four to a frame, as many bytes as a host collects.
// Station 2 answers in flagged frames (bit 31), which its point of frame type "1" takes.
Bytes answerTo(const Bytes& request) {
    if (request.size() == 12 && request[2] == 0x07 && request[3] == 0xF0)
        return {0x00, 0x00, 0x07, 0xF0, 0, 0, 0, request[4], 0, 0, 0, 0};
    if (request.size() != 6) return {};
    const uint32_t id =
        static_cast<uint32_t>(request[0]) << 24 | request[1] << 16 | request[2] << 8 | request[3];
    const std::map<uint32_t, uint16_t>& regs = kRegisters.at(static_cast<int>(id >> 19 & 0xFFF));
    const uint32_t count = static_cast<uint32_t>(request[4] << 8 | request[5]);
    std::vector<Bytes> frames;
    int len = 0;
    for (uint32_t k = 0; k < count; k += 4) {
        std::vector<uint16_t> values;
        for (uint32_t i = k; i < count && i < k + 4; ++i)
            values.push_back(regs.at((id & 0xFFFF) + i));
        frames.push_back(frame((id + k) | (id >> 19 == 2 ? 0x80000000u : 0u), values));
        len = 12 * static_cast<int>(frames.size() - 1) + 4 + 2 * static_cast<int>(values.size());
    }
    return reply(frames, len);
}

constexpr int32_t kLenSentinel = -7;  // what the host passes: a length left so sends nothing
const std::string kWritten = "77";    // short enough that the host's copy allocates nothing

// What one poll gave: the host's calls and the frames they built.
struct Poll {
    Call read, complete, response, write;
    int32_t readLen = kLenSentinel, writeLen = kLenSentinel;
    Bytes request, writeFrame;
    bool replied = false;
};

// A component and two stations with a writable point besides, polled in turn as a host polls
// them: onRead; for a frame, the stations' reply, isResponseOK and, once it is complete,
// onResponse; then the write of the point.
class Session {
public:
    explicit Session(const std::string& gpioPath) { c->m_gpioValuePath = gpioPath; }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Poll poll() {
        Device& d = polls_ % 2 == 0 ? d1 : d2;
        Packet& p = polls_ % 2 == 0 ? p1 : p2;
        ++polls_;
        Poll out;
        uint8_t buf[64] = {};
        out.read = plugin([&] { return c->onRead(&d, &p, p.items[0], buf, out.readLen); });
        if (out.read.result == 0 && out.readLen > 0) {
            out.request.assign(buf, buf + out.readLen);
            Bytes bytes = answerTo(out.request);
            out.complete = plugin([&] {
                return c->isResponseOK(&d, &p, p.items[0], bytes.data(),
                                       static_cast<int32_t>(bytes.size()));
            });
            if (out.complete.result == 0) {
                int untouched = 42;
                out.response = plugin([&] {
                    return c->onResponse(&d, &p, p.items[0], bytes.data(),
                                         static_cast<int32_t>(bytes.size()), untouched);
                });
                EXPECT_EQ(untouched, 42);
                out.replied = !out.response.failed;
            }
        }
        uint8_t frameBuf[12] = {};
        out.write = plugin(
            [&] { return c->onWrite(&d1, &p1, &written, frameBuf, out.writeLen, kWritten, 0); });
        if (out.writeLen > 0) out.writeFrame.assign(frameBuf, frameBuf + out.writeLen);
        return out;
    }

    int polls() const { return polls_; }
    bool allocated() const { return c->m_state == 3; }
    std::vector<Item*> points() {
        std::vector<Item*> all;
        for (Item& it : stations.bus.items) all.push_back(&it);
        return all;
    }
    std::map<std::string, std::pair<int, int>> writeCache() const {
        std::map<std::string, std::pair<int, int>> out;
        for (const auto& entry : c->m_canData)
            out[entry.first] = {entry.second.byte4, entry.second.byte5};
        return out;
    }

private:
    Component c;
    TwoStations stations;
    Device& d1 = stations.d1;
    Device& d2 = stations.d2;
    Packet& p1 = stations.p1;
    Packet& p2 = stations.p2;
    Item& written = stations.bus.addItem(d1, {{"功能码", "60000"},
                                              {"写功能码", "60000"},
                                              {"起始地址", "30"},
                                              {"数据类型", "I"},
                                              {"字节序", "BA"}});
    int polls_ = 0;
};

class OutOfMemory : public testing::Test {
protected:
    void SetUp() override {
        // The session without failures: polls until both stations have been read twice, so
        // that a read poll after the one that builds the item index fails in turn too.
        Session s(gpio_.path());
        int reads = 0;
        while (reads < 4 && s.polls() < kPollsMax) {
            reference_.push_back(s.poll());
            if (readDone(s, reference_.back())) ++reads;
        }
        ASSERT_EQ(reads, 4) << "the session without failures never read both stations twice";
        for (Item* it : s.points()) {
            EXPECT_FALSE(it->value.empty()) << it->name << " never got a value";
            stored_.push_back({it->value, it->lastValue});
        }
        cache_ = s.writeCache();
    }
    static bool readDone(const Session& s, const Poll& p) {
        return s.allocated() && p.request.size() == 6 && p.replied;
    }

    // Polls on with memory there until both stations have been read again; each poll gives
    // what the same station's poll gives without failures, and then every point holds what
    // the session without failures stored. Its previous value is that one's, or the value
    // the failed poll stored or found.
    void expectRecovery(Session& s, const std::vector<std::string>& before) {
        int reads = 0;
        while (reads < 2 && s.polls() < kPollsMax) {
            const size_t station = static_cast<size_t>(s.polls() % 2);
            const Poll p = s.poll();
            if (!readDone(s, p)) continue;
            ++reads;
            const Poll& ref = reference_[reference_.size() - 2 + (reference_.size() + station) % 2];
            EXPECT_EQ(p.request, ref.request);
            EXPECT_EQ(p.complete.result, ref.complete.result);
            EXPECT_EQ(p.response.result, ref.response.result);
            EXPECT_EQ(p.write.result, ref.write.result);
            EXPECT_EQ(p.writeFrame, ref.writeFrame);
        }
        ASSERT_EQ(reads, 2) << "no read poll of both stations within " << kPollsMax << " polls";
        const std::vector<Item*> points = s.points();
        for (size_t i = 0; i < points.size(); ++i) {
            EXPECT_EQ(points[i]->value, stored_[i].value) << points[i]->name;
            const std::string& last = points[i]->lastValue;
            EXPECT_TRUE(last == stored_[i].lastValue || last == stored_[i].value ||
                        last == before[i])
                << points[i]->name << " holds the previous value " << last;
        }
        EXPECT_EQ(s.writeCache(), cache_);
    }

    // The calls of a poll in which an allocation failed: no exception, the error result and
    // line of each call that ran out; the others give what the poll gives without failures.
    static void expectErrorResults(const Poll& p, const Poll& ref,
                                   const std::vector<std::string>& errors) {
        std::vector<std::string> expected;
        const struct {
            const Call& call;
            const Call& ref;
            const char* line;
        } calls[] = {
            {p.read, ref.read, "onRead: out of memory: nothing to send in this poll"},
            {p.complete, ref.complete,
             "isResponseOK: out of memory: the reply is not taken as complete"},
            {p.response, ref.response,
             "onResponse: out of memory: the rest of the reply is not stored"},
            {p.write, ref.write,
             "onWrite: out of memory: nothing to send, the point keeps its value"},
        };
        for (const auto& c : calls) {
            EXPECT_FALSE(c.call.threw) << c.line;
            if (c.call.failed) {
                EXPECT_EQ(c.call.result, 1) << c.line;
                expected.push_back(c.line);
            } else if (c.call.result != -1) {
                EXPECT_EQ(c.call.result, c.ref.result) << c.line;
            }
        }
        if (p.read.failed) {
            EXPECT_EQ(p.readLen, kLenSentinel);
        }
        if (p.write.failed) {
            EXPECT_EQ(p.writeLen, kLenSentinel);
        }
        EXPECT_EQ(errors, expected);
    }

    // False when a point's mutex is held: the next poll would wait for it for ever.
    static bool expectUnlocked(Session& s) {
        bool free = true;
        for (Item* it : s.points()) {
            const int locked = pthread_mutex_trylock(&it->mutex);
            EXPECT_EQ(locked, 0) << it->name << " left locked";
            if (locked == 0) pthread_mutex_unlock(&it->mutex);
            free &= locked == 0;
        }
        return free;
    }

    // Every allocation of poll `target` in turn: true when the poll made any.
    bool failEachAllocationOf(size_t target, bool onwards) {
        long n = 1;
        for (;; ++n) {
            SCOPED_TRACE(testing::Message() << "poll " << target << ", allocation " << n
                                            << (onwards ? " and every later one" : " alone"));
            Session s(gpio_.path());
            for (size_t k = 0; k < target; ++k) s.poll();
            std::vector<std::string> before;
            for (Item* it : s.points()) before.push_back(it->value);
            LogCapture log;
            failFrom(n, onwards);
            const Poll p = s.poll();
            const bool failed = t_failures > 0;
            stop();
            if (!failed) break;
            expectErrorResults(p, reference_[target], log.messages('E'));
            if (expectUnlocked(s)) expectRecovery(s, before);
            if (HasFailure()) break;
        }
        return n > 1;
    }

    static constexpr int kPollsMax = 120;  // a lost allocation reply costs a time-out of 31
    GpioFile gpio_;
    std::vector<Poll> reference_;
    struct Stored {
        std::string value, lastValue;
    };
    std::vector<Stored> stored_;
    std::map<std::string, std::pair<int, int>> cache_;
};

TEST_F(OutOfMemory, EachAllocationOfEveryPollFailsInTurn) {
    for (const bool onwards : {false, true}) {
        for (size_t target = 0; target < reference_.size(); ++target) {
            const bool allocates = failEachAllocationOf(target, onwards);
            if (HasFailure()) return;
            EXPECT_TRUE(allocates) << "poll " << target << " allocates nothing";
        }
    }
}

TEST(OutOfMemoryFactory, CreateInstanceGivesNullAndTheRestAllocateNothing) {
    Component first;  // sets logging up, so the failure can be logged
    for (long n = 1;; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n);
        LogCapture log;
        IUnknown* made = nullptr;
        failFrom(n, true);
        const Call call = plugin([&] {
            made = CreateInstance();
            return 0;
        });
        stop();
        EXPECT_FALSE(call.threw);
        if (!call.failed) {
            ASSERT_NE(made, nullptr);
            EXPECT_GT(n, 1) << "CreateInstance allocates nothing";
            // With no memory at all, the interface's other calls still work: they allocate
            // nothing.
            failFrom(1, true);
            void* out = nullptr;
            const Call query =
                plugin([&] { return made->queryInterface(IID_ProtocolI_CanTulk, &out); });
            const Call more = plugin([&] { return made->addRef(); });
            const Call version = plugin([&] { return made->getVersion(); });
            const Call less = plugin([&] { return made->release() + made->release(); });
            const Call last = plugin([&] { return made->release(); });
            stop();
            EXPECT_EQ(query.result, 0);
            EXPECT_EQ(out, static_cast<void*>(made));
            EXPECT_EQ(more.result, 3);
            EXPECT_EQ(version.result, 100);
            EXPECT_EQ(less.result, 2 + 1);
            EXPECT_EQ(last.result, 0);
            for (const Call& c : {query, more, version, less, last}) EXPECT_FALSE(c.failed);
            break;
        }
        EXPECT_EQ(made, nullptr);
        EXPECT_EQ(log.messages('E'),
                  (std::vector<std::string>{"CreateInstance: out of memory: no component made"}));
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A rotation runs with the file's locks held, in a host's call too when the line is an error
// or a warning: it names the rotated files without allocating, and gives the locks back.
TEST(OutOfMemoryLogging, TheFileRotatesWithNoMemoryAtAll) {
    Component first;  // sets logging up
    elog_flush();
    const std::string base = testenv::logDirectory() + "/no_memory.out";
    std::ofstream(base, std::ios::binary) << std::string(101, 'b');
    elog_file_config(base.c_str(), 100, 5);
    failFrom(1, true);
    const Call call = plugin([] { return static_cast<int>(elog_file_write("new\n", 4, nullptr)); });
    stop();
    ASSERT_FALSE(call.threw) << "the file's locks are still held";
    EXPECT_FALSE(call.failed) << "the rotation allocated";
    EXPECT_EQ(readFile(base + ".0"), std::string(101, 'b'));
    elog_file_write("more\n", 5, nullptr);
    EXPECT_EQ(readFile(base), "new\nmore\n");
    const ElogPortConfig& config = elog_port_config();
    elog_file_config(config.filePath, config.fileMaxSize, config.fileMaxRotate);
}

}  // namespace
