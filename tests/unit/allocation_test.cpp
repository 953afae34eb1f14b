// Station address allocation: the GPIO pulse, allocation frames on 0x7F0, the wait with its
// time-out, and the replies that move the allocation on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "service/impl/ProtocolImpl.h"
#include "tests/support/Component.h"
#include "tests/support/Fixture.h"
#include "tests/support/GpioFile.h"
#include "tests/support/LogCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes 0 to 3 hold the identifier 0x7F0, most significant byte first, and byte 4 holds the
// station. The two expected frames differ in that one byte, so a frame sent to the wrong station
// fails the comparison.
const Bytes kFrameStation1 = {0x00, 0x00, 0x07, 0xF0, 0x01, 0x02, 0, 0, 0, 0, 0, 0};
const Bytes kFrameStation2 = {0x00, 0x00, 0x07, 0xF0, 0x02, 0x02, 0, 0, 0, 0, 0, 0};
const int32_t kLenSentinel = -7;  // what the host passes; polls that build nothing keep it
// The fill value must not occur in an expected frame: neither allocation frame contains 0xAA, so a
// byte the component wrote from one of them shows up in untouched().
const uint8_t kUntouched = 0xAA;

// One host with one device and one read point, a component whose GPIO line is the temp file,
// and one poll at a time with a fresh buffer and length.
struct AllocationBus {
    // The bus has to stay the first member, because device and item are references into it and
    // members are initialised in the order of their declaration.
    TestBus bus;
    // With this one device the component still allocates stations 1 and 2: the tests expect
    // m_maxId 2 and a frame for station 2.
    Device& device = bus.addDevice("bms1", "1");
    Item& item = bus.addItem(device, {{"起始地址", "10"}});
    GpioFile gpio;
    Component c;
    // Exactly as long as an allocation frame. frame() copies all 12 bytes whatever len says, so a
    // shorter result, such as the 6-byte read request, has to be cut out of buf by the test.
    uint8_t buf[12];
    int32_t len = kLenSentinel;

    AllocationBus() {
        bus.packet.items = {&item};
        // Set before the first poll, so that the pulse goes into the temporary file and a test can
        // read back what was written.
        c->m_gpioValuePath = gpio.path();
    }

    // Resets the buffer, the length and commState before the call, so what a test finds afterwards
    // comes from this poll and not from an earlier one. The allocation state lives in the
    // component and carries over from poll to poll.
    int poll() {
        std::memset(buf, kUntouched, sizeof buf);
        len = kLenSentinel;
        device.commState = 0;
        return c->onRead(&device, &bus.packet, &item, buf, len);
    }

    Bytes frame() const { return Bytes(buf, buf + 12); }
    bool untouched() const {
        for (uint8_t b : buf)
            if (b != kUntouched) return false;
        return true;
    }

    void reply(const Bytes& bytes) {
        // ioResponse is given a pointer to writable bytes, so it works on a copy and the caller's
        // constant reply cannot change.
        Bytes copy = bytes;
        c->ioResponse(&bus.packet, &item, copy.data(), static_cast<int32_t>(copy.size()));
    }

    // Runs the pulse of a fresh component up to the frame for station 1.
    void toFirstFrame() {
        // Poll 1 just moves the step on, poll 2 writes "0", polls 3 to 5 let the pulse last, and
        // poll 6 writes "1" and builds the frame. The component is then in state 2 with a wait
        // count of 1.
        for (int i = 0; i < 6; ++i) poll();
        // Empties the value file, so a later check sees only what was written after the first
        // pulse.
        gpio.take();
    }
};

// A reply record: identifier most significant byte first, byte 7 the answering station.
Bytes allocReply(uint32_t id, uint8_t station) {
    // For 0x7F0 the first four bytes become 00 00 07 F0. Bytes 4 to 6 are three different fillers,
    // so a log line that prints them in the wrong order is noticed.
    return {static_cast<uint8_t>(id >> 24),
            static_cast<uint8_t>(id >> 16),
            static_cast<uint8_t>(id >> 8),
            static_cast<uint8_t>(id),
            0x11,
            0x22,
            0x33,
            station,
            0,
            0,
            0,
            0};
}

struct PollRow {
    const char* written;  // text in the value file after the poll
    bool frame;           // the allocation frame for station 1 was built
    // The component's fields as they stand after the poll, not before it.
    int32_t state, ioStep, waitCount;
};

TEST(Allocation, WalkThroughPulseWaitTimeOutAndRestart) {
    // The first pulse takes six polls because a fresh component starts at step 0. Sending the
    // frame sets the step back to 1, so later pulses take five.
    std::vector<PollRow> walk = {
        {"", false, 0, 1, 0}, {"0", false, 0, 2, 0}, {"", false, 0, 3, 0},
        {"", false, 0, 4, 0}, {"", false, 0, 5, 0},  {"1", true, 2, 1, 1},
    };
    // The frame itself left the count at 1, so the first waiting poll finds 1 and leaves 2, and
    // the thirtieth finds 30 and leaves 31. None of them writes to the GPIO or builds a frame.
    for (int found = 1; found <= 30; ++found) walk.push_back({"", false, 2, 1, found + 1});
    walk.push_back({"", false, 0, 1, 32});  // the 31st waiting poll finds 31: time-out
    // A later pulse starts at step 1: "0" at once, "1" and the frame on its fifth poll.
    walk.push_back({"0", false, 0, 2, 32});
    // The count stays at 32 through the whole second pulse; the next frame sets it back to 1.
    for (int step = 3; step <= 5; ++step) walk.push_back({"", false, 0, step, 32});
    walk.push_back({"1", true, 2, 1, 1});

    AllocationBus a;
    for (size_t i = 0; i < walk.size(); ++i) {
        const PollRow& row = walk[i];
        SCOPED_TRACE("poll " + std::to_string(i + 1));
        EXPECT_EQ(a.poll(), 0);
        // Taking the text after each poll also clears it, so a row with "" proves that this poll
        // wrote nothing.
        EXPECT_EQ(a.gpio.take(), row.written);
        if (row.frame) {
            EXPECT_EQ(a.frame(), kFrameStation1);
            EXPECT_EQ(a.len, 12);
            EXPECT_EQ(a.device.commState, 16);
        } else {
            EXPECT_TRUE(a.untouched());
            EXPECT_EQ(a.len, kLenSentinel);
            EXPECT_EQ(a.device.commState, 0);
        }
        EXPECT_EQ(a.c->m_state, row.state);
        EXPECT_EQ(a.c->m_ioStep, row.ioStep);
        EXPECT_EQ(a.c->m_waitCount, row.waitCount);
        EXPECT_EQ(a.c->m_maxId, 2);
        EXPECT_EQ(a.c->m_currentId, 1);
    }
}

// The whole handshake through onRead: station 1 answers, then station 2, then read polls.
TEST(Allocation, AnswersFromBothStationsEndAllocationForGood) {
    AllocationBus a;
    a.toFirstFrame();
    // The right answer moves the allocation to state 1 and to station 2, but the frame for that
    // station is not built until the next poll.
    a.reply(allocReply(0x7F0, 1));
    EXPECT_EQ(a.c->m_state, 1);
    EXPECT_EQ(a.poll(), 0);
    EXPECT_EQ(a.frame(), kFrameStation2);
    EXPECT_EQ(a.device.commState, 16);
    EXPECT_EQ(a.c->m_waitCount, 1);

    a.reply(allocReply(0x7F0, 2));
    EXPECT_EQ(a.c->m_state, 3);
    EXPECT_EQ(a.c->m_allocDone, 1);
    EXPECT_EQ(a.c->m_lastReplyId, 2);
    EXPECT_EQ(a.c->m_currentId, 1);

    EXPECT_EQ(a.poll(), 0);  // a read request now: 00 0B 00 10 00 01
    EXPECT_EQ(Bytes(a.buf, a.buf + 6), (Bytes{0x00, 0x0B, 0x00, 0x10, 0x00, 0x01}));
    EXPECT_EQ(a.len, 6);
    EXPECT_EQ(a.device.commState, 2);
    // The last answer left 2 here; the first read poll clears it.
    EXPECT_EQ(a.c->m_lastReplyId, 0);
    // Nothing has been written since toFirstFrame emptied the file, so going on to station 2 and
    // to read polls needs no new pulse.
    EXPECT_EQ(a.gpio.read(), "");
}

// Station 2 never answers: the time-out pulses again and starts over at station 1.
TEST(Allocation, TimeOutWhileWaitingForStationTwoRestartsAtStationOne) {
    AllocationBus a;
    a.toFirstFrame();
    a.reply(allocReply(0x7F0, 1));
    a.poll();
    ASSERT_EQ(a.frame(), kFrameStation2);
    // The frame for station 2 started the count at 1 again, so it takes the full 31 polls to find
    // 31 and time out.
    for (int i = 0; i < 31; ++i) a.poll();
    EXPECT_EQ(a.c->m_state, 0);
    // The time-out alone leaves the station at 2. It goes back to 1 in the next poll, the one that
    // writes "0".
    EXPECT_EQ(a.c->m_currentId, 2);
    a.poll();
    EXPECT_EQ(a.gpio.take(), "0");
    EXPECT_EQ(a.c->m_currentId, 1);
    // Steps 2, 3 and 4 pass without output, and the fourth poll, at step 5, writes "1" and sends
    // the frame.
    for (int i = 0; i < 4; ++i) a.poll();
    EXPECT_EQ(a.gpio.take(), "1");
    EXPECT_EQ(a.frame(), kFrameStation1);
}

// An unknown identifier leads back to state 1 with the station kept, unlike an answer from the
// wrong station, which keeps state 2 and falls back to station 1. The resent frame starts the wait
// count at 1 again.
TEST(Allocation, UnknownIdentifierResendsTheFrameForTheSameStation) {
    AllocationBus a;
    a.toFirstFrame();
    a.reply(allocReply(0x7F0, 1));
    a.poll();
    a.reply(allocReply(0x180, 2));
    EXPECT_EQ(a.c->m_state, 1);
    a.poll();
    EXPECT_EQ(a.frame(), kFrameStation2);
    EXPECT_EQ(a.c->m_waitCount, 1);
}

struct ReplyCase {
    const char* name;
    Bytes reply;
    int32_t len;  // bytes received; -1: all of the reply
    // Set directly in the component, so a case needs no polls to reach its state.
    int32_t stateBefore, currentIdBefore;
    int32_t state, currentId, allocDone, lastReplyId;
};

// Every case starts with m_lastReplyId 7, so that a reset to 0 shows.
TEST(Allocation, RepliesFedThroughIoResponse) {
    // The unknown identifier comes first and the right answer second. Had the second record
    // counted, the station would have become 2; it stays 1.
    Bytes twoRecords = allocReply(0x180, 1);
    const Bytes second = allocReply(0x7F0, 1);
    twoRecords.insert(twoRecords.end(), second.begin(), second.end());
    // The first record answers for station 2 while 1 is awaited, so the component keeps waiting in
    // state 2 although the second record is the right answer.
    Bytes wrongThenRight = allocReply(0x7F0, 2);
    wrongThenRight.insert(wrongThenRight.end(), second.begin(), second.end());

    const ReplyCase cases[] = {
        {"station 1 answers", allocReply(0x7F0, 1), -1, 2, 1, 1, 2, 0, 7},
        {"bit 31 is ignored", allocReply(0x800007F0, 1), -1, 2, 1, 1, 2, 0, 7},
        {"station 2 answers last", allocReply(0x7F0, 2), -1, 2, 2, 3, 1, 1, 2},
        {"station 2 while 1 is awaited", allocReply(0x7F0, 2), -1, 2, 1, 2, 1, 0, 0},
        {"station 1 while 2 is awaited", allocReply(0x7F0, 1), -1, 2, 2, 2, 1, 0, 0},
        {"unknown identifier 0x180", allocReply(0x180, 1), -1, 2, 2, 1, 2, 0, 0},
        {"only the first record counts", twoRecords, -1, 2, 1, 1, 1, 0, 0},
        {"a right second record changes nothing", wrongThenRight, -1, 2, 1, 2, 1, 0, 0},
        // Byte 7 is in the buffer but was not received: it must not be read.
        {"6 bytes have no station byte", allocReply(0x7F0, 1), 6, 2, 1, 2, 1, 0, 7},
        {"7 bytes have no station byte", allocReply(0x7F0, 1), 7, 2, 1, 2, 1, 0, 7},
        {"reply while about to send", allocReply(0x7F0, 1), -1, 1, 1, 1, 1, 0, 7},
        {"reply during the pulse", allocReply(0x7F0, 1), -1, 0, 1, 0, 1, 0, 7},
    };
    for (const ReplyCase& k : cases) {
        SCOPED_TRACE(k.name);
        TestBus bus;
        Component c;
        c->m_state = k.stateBefore;
        c->m_currentId = k.currentIdBefore;
        c->m_lastReplyId = 7;
        Bytes bytes = k.reply;
        const int32_t len = k.len < 0 ? static_cast<int32_t>(bytes.size()) : k.len;
        c->ioResponse(&bus.packet, nullptr, bytes.data(), len);
        EXPECT_EQ(c->m_state, k.state);
        EXPECT_EQ(c->m_currentId, k.currentId);
        EXPECT_EQ(c->m_allocDone, k.allocDone);
        EXPECT_EQ(c->m_lastReplyId, k.lastReplyId);
    }
}

// The buffer does hold 0x33 and 0x01 in bytes 6 and 7, but with a length of 6 they must print as
// 0x0. This shows that the length received decides, not the size of the buffer.
TEST(Allocation, ShortReplyIsReportedAndPrintsZeroForMissingBytes) {
    TestBus bus;
    Component c;
    c->m_state = 2;
    Bytes bytes = allocReply(0x7F0, 1);  // bytes 4..7: 11 22 33 01, of which 6 arrive
    LogCapture log;
    c->ioResponse(&bus.packet, nullptr, bytes.data(), 6);
    EXPECT_EQ(
        log.messages('I'),
        (std::vector<std::string>{"pbuf[4]= 0x11,pbuf[5] = 0x22,pbuf[6] = 0x0,pbuf[7] = 0x0"}));
    EXPECT_EQ(log.messages('E'),
              (std::vector<std::string>{"Allocation reply of 6 bytes has no station byte (byte 7): "
                                        "ignored, allocation state unchanged"}));
}

// Bit 31 is set in the identifier: the raw lines print 0x800007f0, while the stored pair has
// 0x7f0. The last line still says station 2, as it is logged before the station returns to 1.
TEST(Allocation, LinesOfTheLastStationsReply) {
    TestBus bus;
    Component c;
    c->m_state = 2;
    c->m_currentId = 2;
    Bytes bytes = allocReply(0x800007F0, 2);
    LogCapture log;
    c->ioResponse(&bus.packet, nullptr, bytes.data(), 12);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "帧id:0x800007f0",
                                  "handleIoData",
                                  "addrFrame = 0x800007f0, value = 0x2",
                                  "pbuf[4]= 0x11,pbuf[5] = 0x22,pbuf[6] = 0x33,pbuf[7] = 0x2",
                                  "addrFrame = 0x800007f0, value = 0x2",
                                  "addData.size=1",
                                  "id = 0x7f0,dataPair.second =0x2",
                                  "当前状态:2 ---0-初始化，1-发送，2-接收,3-结束",
                                  "processReply datas = 2",
                                  "reply_id = 0x2",
                                  "收到设备2的回复",
                                  "回复帧，currentId = 2",
                              }));
}

TEST(Allocation, LinesOfFirstAndSendingPolls) {
    AllocationBus a;
    // The address differs from run to run, so the expected line is built from the channel of this
    // bus.
    char pointer[32];
    std::snprintf(pointer, sizeof pointer, "Channel pointer: %p",
                  static_cast<void*>(&a.bus.channel));
    {
        // The inner scope ends this capture before the four polls in between, whose lines are not
        // compared.
        LogCapture log;
        a.poll();
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 5u);
        // Level, tag padded to 8, one space, 26-character time, "] ", message.
        EXPECT_EQ(lines[0].substr(0, 12), "I/can_tulk [");
        // The 12 characters of level, tag and bracket, 26 of time, 2 for "] " and 6 for "onRead"
        // make 46; the time ends at 38, where the next check cuts.
        EXPECT_EQ(lines[0].size(), 12u + 26u + 2u + 6u);
        EXPECT_EQ(lines[0].substr(38), "] onRead");
        EXPECT_EQ(log.messages(),
                  (std::vector<std::string>{"onRead", pointer, "maxid =2",
                                            "当前状态:0 ---0-初始化，1-发送，2-接收,3-结束",
                                            "len的长度:-7"}));
    }
    for (int i = 0; i < 4; ++i) a.poll();
    LogCapture log;
    // The sixth poll sends the frame. Its bytes are logged one message each, and just the first 8
    // of the 12.
    a.poll();
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"onRead", pointer, "maxid =2",
                                        "当前状态:0 ---0-初始化，1-发送，2-接收,3-结束",
                                        "Set GPIO 436 to low", "发送分配地址帧: ", "00 ", "00 ",
                                        "07 ", "F0 ", "01 ", "02 ", "00 ", "00 ", "len的长度:12"}));
}

// While the value file cannot be opened the pulse repeats every five polls and no frame is
// ever built.
TEST(Allocation, UnwritableGpioRepeatsThePulseWithoutAFrame) {
    AllocationBus a;
    const std::string missing = a.gpio.path() + ".missing";
    a.c->m_gpioValuePath = missing;
    const std::string openLine = "Failed to open GPIO value file: " + missing;
    // The "high" message belongs to the write of "0" and the "low" one to the write of "1", as the
    // polls they appear in show.
    const std::vector<std::string> high = {openLine, "Failed to set GPIO 436 to high"};
    const std::vector<std::string> low = {openLine, "Failed to set GPIO 436 to low"};
    for (int poll = 1; poll <= 12; ++poll) {
        SCOPED_TRACE("poll " + std::to_string(poll));
        LogCapture log;
        EXPECT_EQ(a.poll(), 0);
        const std::vector<std::string> errors = log.messages('E');
        // After the failed write of "1" in poll 6 the component stays in state 0 and goes back to
        // step 1, so poll 7 tries "0" again. From there both errors return every five polls: 2, 7,
        // 12 and 6, 11.
        if (poll == 2 || poll == 7 || poll == 12)
            EXPECT_EQ(errors, high);
        else if (poll == 6 || poll == 11)
            EXPECT_EQ(errors, low);
        else
            EXPECT_TRUE(errors.empty());
        EXPECT_EQ(a.c->m_state, 0);
        EXPECT_TRUE(a.untouched());
        EXPECT_EQ(a.len, kLenSentinel);
    }
    struct stat st;
    EXPECT_NE(stat(missing.c_str(), &st), 0) << "the value file must never be created";
}

TEST(Allocation, SetGpioValueWritesInPlaceWithoutTerminator) {
    Component c;
    GpioFile gpio;
    gpio.write("abc");
    EXPECT_EQ(c->set_gpio_value(gpio.path(), "1"), 0);
    EXPECT_EQ(gpio.read(), "1bc");  // neither truncated nor terminated

    LogCapture log;
    // /dev/full can be opened but refuses each write for lack of space, which reaches the write
    // error rather than the open error.
    EXPECT_EQ(c->set_gpio_value("/dev/full", "0"), -1);
    EXPECT_EQ(log.messages('E'),
              (std::vector<std::string>{"Failed to write to GPIO value file: /dev/full"}));
}

// Without a channel onRead returns 1 before it touches the allocation. The preset fields would
// give it away otherwise: in state 0, step 5 would write "1" and send; in state 2, a count of 31
// would time out; in state 3, a read request would be built.
TEST(Allocation, DeviceWithoutChannelIsRefusedAndChangesNothing) {
    for (int32_t state : {0, 2, 3}) {
        SCOPED_TRACE("state " + std::to_string(state));
        AllocationBus a;
        a.device.channel = nullptr;
        a.c->m_state = state;
        a.c->m_ioStep = 5;  // a poll that got through would write "1" and send
        a.c->m_waitCount = 31;
        LogCapture log;
        EXPECT_EQ(a.poll(), 1);
        EXPECT_EQ(a.c->m_state, state);
        EXPECT_EQ(a.c->m_ioStep, 5);
        EXPECT_EQ(a.c->m_waitCount, 31);
        // Polls that get through set this to 2, so 0 shows that the refusal comes earlier.
        EXPECT_EQ(a.c->m_maxId, 0);
        EXPECT_EQ(a.len, kLenSentinel);
        EXPECT_TRUE(a.untouched());
        EXPECT_EQ(a.device.commState, 0);
        EXPECT_EQ(a.gpio.read(), "");
        EXPECT_TRUE(a.c->m_tmpItems.empty());
        EXPECT_EQ(log.messages(), (std::vector<std::string>{"onRead", "Channel pointer: (nil)",
                                                            "Channel pointer is null"}));
    }
}

}  // namespace
