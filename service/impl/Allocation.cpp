// Station address allocation: the GPIO pulse and the allocation handshake on 0x7F0.
//
// Every poll advances the allocation by at most one step; nothing runs on a timer:
//   state 0  one step of the output pulse; the poll whose "1" succeeds goes on to state 1
//   state 1  allocation frame for m_currentId, then state 2 in the same poll
//   state 2  wait for the reply; the 31st waiting poll falls back to state 0
//   state 3  allocation finished for good: read requests (ReadRequest.cpp)
#include <fcntl.h>
#include <unistd.h>

#include "Frame.h"
#include "ProtocolImpl.h"

namespace {

const int32_t kStateInit = 0;
const int32_t kStateSend = 1;
const int32_t kStateReceive = 2;
const int32_t kStateEnd = 3;

const int32_t kMaxStations = 2;   // the bus carries stations 1 and 2
const int32_t kLastStation = 2;   // fixed, not taken from m_maxId
const int32_t kWaitPolls = 30;    // polls to wait for a reply before the pulse restarts
const int32_t kAllocReplyMinLen = 8;  // identifier plus data bytes 4..7 (7: the station)

}  // namespace

int ProtocolImpl::nextRequest(Device* device, Packet* packet, Item* item, uint8_t* buf,
                              int32_t& len) {
    CT_LOG_I("onRead");
    Channel* channel = device->channel;
    CT_LOG_I("Channel pointer: %p", static_cast<void*>(channel));
    if (channel == nullptr) {
        CT_LOG_I("Channel pointer is null");
        return 1;
    }

    // Until the channel's first read poll has built its index, every poll re-arms the number
    // of stations that the allocation frames announce.
    const UuidText channelKey = uuidText(channel->getBase().getObjid());
    if (findItemIndex(channelKey) == m_tmpItems.end()) {
        m_maxId = kMaxStations;
        CT_LOG_I("maxid =%d", kMaxStations);
    }

    CT_LOG_I("当前状态:%d ---0-初始化，1-发送，2-接收,3-结束", m_state);

    if (m_state == kStateEnd) return readRequest(device, packet, item, buf, len, channelKey);

    // A state reached in this poll is handled in this poll: 0 -> 1 -> 2.
    if (m_state == kStateInit) initIO();
    if (m_state == kStateSend) {
        sendAllocFrame(buf, m_currentId, len);
        m_waitCount = 0;
        device->commState = commstate::kFrameSent;
    }
    if (m_state == kStateReceive) {
        if (m_waitCount > kWaitPolls) m_state = kStateInit;
        ++m_waitCount;
    }

    CT_LOG_I("len的长度:%d", len);
    return 0;
}

// The pulse: "0" on step 1, three idle polls, "1" on step 5. Every step restarts at station
// 1, so a time-out always re-allocates both stations.
void ProtocolImpl::initIO() {
    m_currentId = 1;
    if (m_ioStep == 1) {
        if (set_gpio_value(m_gpioValuePath, m_gpioZero) == 0)
            CT_LOG_I("Set GPIO 436 to high");
        else
            CT_LOG_E("Failed to set GPIO 436 to high");
        m_ioStep = 2;
    } else if (m_ioStep <= 4) {
        ++m_ioStep;
    } else {
        if (set_gpio_value(m_gpioValuePath, m_gpioOne) == 0) {
            CT_LOG_I("Set GPIO 436 to low");
            m_state = kStateSend;
        } else {
            // Stay in state 0: the pulse starts over, five polls later the next try.
            CT_LOG_E("Failed to set GPIO 436 to low");
        }
        m_ioStep = 1;
    }
}

// The value file belongs to the exported GPIO line: never create or truncate it.
int ProtocolImpl::set_gpio_value(const std::string& path, const std::string& value) {
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) {
        CT_LOG_E("Failed to open GPIO value file: %s", path.c_str());
        return -1;
    }
    if (write(fd, value.data(), value.size()) < 0) {
        CT_LOG_E("Failed to write to GPIO value file: %s", path.c_str());
        close(fd);
        return -1;
    }
    close(fd);
    return 0;
}

// Allocation frame, one 12-byte record on the fixed identifier 0x7F0:
//
//   byte  0    1    2    3    4        5        6          7            8..11
//         00   00   07   F0   station  m_maxId  m_allocDir m_allocParam 00
void ProtocolImpl::sendAllocFrame(uint8_t* buf, int station, int32_t& len) {
    frame::putId(buf, frame::kAllocId);
    buf[4] = static_cast<uint8_t>(station & 0xFF);
    buf[5] = static_cast<uint8_t>(m_maxId & 0xFF);
    buf[6] = static_cast<uint8_t>(m_allocDir & 0xFF);
    buf[7] = static_cast<uint8_t>(m_allocParam & 0xFF);
    for (int i = 8; i < frame::kAllocFrameLen; ++i) buf[i] = 0;

    CT_LOG_I("发送分配地址帧: ");
    for (int i = 0; i < 8; ++i) CT_LOG_I("%02X ", static_cast<unsigned>(buf[i]));

    m_state = kStateReceive;
    len = frame::kAllocFrameLen;
}

// Allocation reply: only the first record counts; its data byte 7 names the station that
// answers. A reply too short to hold byte 7 is reported and leaves the allocation alone.
void ProtocolImpl::ioResponse(Packet* packet, Item* item, uint8_t* buf, int32_t len) {
    const DataSet set = retIoDataSet(packet, item, buf, len);

    auto received = [buf, len](int i) -> unsigned { return i < len ? buf[i] : 0u; };
    CT_LOG_I("pbuf[4]= 0x%x,pbuf[5] = 0x%x,pbuf[6] = 0x%x,pbuf[7] = 0x%x", received(4), received(5),
             received(6), received(7));
    if (len < kAllocReplyMinLen)
        CT_LOG_E(
            "Allocation reply of %d bytes has no station byte (byte 7): ignored, "
            "allocation state unchanged",
            static_cast<int>(len));

    logDataSet(set);

    for (const auto& entry : set) {
        CT_LOG_I("addData.size=%d", static_cast<int>(set.size()));
        const int id = frame::withoutFrameType(entry.first);
        const int data = entry.second;
        CT_LOG_I("id = 0x%x,dataPair.second =0x%x", static_cast<unsigned>(id),
                 static_cast<unsigned>(data));
        // Replies outside the wait (state 0, 1 or 3) are only logged.
        if (m_state == kStateReceive) proceessReplyFrame(id, data);
    }
}

ProtocolImpl::DataSet ProtocolImpl::retIoDataSet(Packet*, Item*, uint8_t* buf, int32_t len) {
    if (len < kAllocReplyMinLen) return DataSet();
    return handleIoData(buf);
}

// Needs the identifier and data bytes 4..7 of the first record: at least 8 bytes.
ProtocolImpl::DataSet ProtocolImpl::handleIoData(uint8_t* buf) {
    DataSet set;
    const uint32_t id = getRealFrame(buf, 0);
    set.add(static_cast<int32_t>(id), buf[7]);
    CT_LOG_I("handleIoData");
    logDataSet(set);
    return set;
}

void ProtocolImpl::proceessReplyFrame(int id, int datas) {
    CT_LOG_I("当前状态:%d ---0-初始化，1-发送，2-接收,3-结束", m_state);
    if (static_cast<uint32_t>(id) != frame::kAllocId) {
        // Not an allocation reply: send the frame for the same station again.
        m_state = kStateSend;
        m_lastReplyId = 0;
        CT_LOG_I("收到未知的CAN帧");
        return;
    }

    CT_LOG_I("processReply datas = %d", datas);
    const int replyId = datas & 0xFF;
    CT_LOG_I("reply_id = 0x%x", static_cast<unsigned>(replyId));
    if (replyId != m_currentId) {
        // Keep waiting (the time-out runs on), now for station 1.
        m_currentId = 1;
        m_lastReplyId = 0;
        CT_LOG_I("收到错误的回复帧，ID不匹配");
        return;
    }

    CT_LOG_I("收到设备%d的回复", replyId);
    if (m_currentId == kLastStation) {
        CT_LOG_I("回复帧，currentId = %d", kLastStation);
        m_lastReplyId = kLastStation;
        m_allocDone = 1;
        m_currentId = 1;
        m_state = kStateEnd;
        return;
    }
    if (m_allocDir == 0)
        ++m_currentId;
    else
        --m_currentId;
    m_state = kStateSend;
}
