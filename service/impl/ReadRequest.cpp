// Read poll after allocation (onRead state 3): the register read request of the polled
// packet and, once per channel, the index from composed CAN identifier to items.
#include "Frame.h"
#include "NumberText.h"
#include "ParamKeys.h"
#include "ProtocolImpl.h"

namespace {

using namespace paramkey;

// The address text is read as hexadecimal, so "10" means station 16.
int32_t stationOf(const Device* device) {
    return parseHex32(paramText(device->params, kStationAddress));
}

}  // namespace

int ProtocolImpl::readRequest(Device* device, Packet* packet, Item* item, uint8_t* buf,
                              int32_t& len, const UuidText& channelKey) {
    m_lastReplyId = 0;
    if (packet->items.empty()) return 1;
    device->commState = commstate::kReadRequest;

    const std::string& codeText = paramText(packet->items[0]->params, kFuncCode);
    CT_LOG_I("Parameter ID: %s", codeText.c_str());
    const uint32_t code = static_cast<uint32_t>(parseHex32(codeText));
    CT_LOG_I("Parameter ID: %s", codeText.c_str());
    CT_LOG_I("Converted Parameter ID: 0x%x", code);
    CT_LOG_I("frameFuncCode = 0x%x", code & frame::kFuncMask);

    if (item == nullptr) {
        CT_LOG_I("Invalid packet or item");
        return 1;
    }

    const int32_t station = stationOf(device);
    CT_LOG_I("stationAddr = %d", station);
    CT_LOG_I("onread -addStation-id = 0x%x", frame::requestBase(code, station));

    if ((code & frame::kFuncMask) == frame::kFuncRead) {
        const RegRange range = regRange(packet, item);
        const int32_t max = range.max;
        const int32_t min = range.min;
        CT_LOG_I("MaxRegAddr: 0x%x, MinRegAddr: 0x%x", static_cast<unsigned>(max),
                 static_cast<unsigned>(min));
        if (max < min) {
            CT_LOG_I("Invalid register address range");
            return 1;
        }

        // Read request, 6 bytes:
        //
        //   byte  0    1    2    3    4           5
        //         identifier, MSB first  count high  count low
        const uint32_t id = frame::requestId(code, station, min);
        const uint32_t count = static_cast<uint32_t>(range.count());
        frame::putId(buf, id);
        buf[4] = retBigEndian(count, 8);
        buf[5] = retBigEndian(count, 0);
        len = frame::kRequestLen;
        for (int i = 0; i < frame::kRequestLen; ++i)
            CT_LOG_I("onRead-读数据:pbuf[%d]:0x%x", i, static_cast<unsigned>(buf[i]));
    }

    return buildItemIndex(device, channelKey);
}

// The index of a channel is a snapshot taken on its first read poll: later changes on the
// host are not seen, and equal identifiers keep device order, then item order.
int ProtocolImpl::buildItemIndex(Device* device) {
    return buildItemIndex(device, uuidText(device->channel->getBase().getObjid()));
}

// A controller has a few channels: their keys are compared in line, nine words each, rather
// than by the tree search's calls of memcmp.
std::map<std::string, ProtocolImpl::ItemIndex>::iterator ProtocolImpl::findItemIndex(
    const UuidText& key) {
    constexpr size_t kWalkLimit = 8;
    if (m_tmpItems.size() > kWalkLimit)
        return m_tmpItems.find(std::string(key.text, UuidText::kSize));
    for (auto it = m_tmpItems.begin(); it != m_tmpItems.end(); ++it)
        if (it->first.size() == UuidText::kSize &&
            sameBytes(it->first.data(), key.text, UuidText::kSize))
            return it;
    return m_tmpItems.end();
}

int ProtocolImpl::buildItemIndex(Device* device, const UuidText& key) {
    if (findItemIndex(key) != m_tmpItems.end()) {
        CT_LOG_I("Temporary items already exist for Channel ID: %s", key.text);
        return 0;
    }
    CT_LOG_I("Temporary items not found for Channel ID: %s", key.text);

    const std::vector<Device*>& devices = device->channel->devices;
    const size_t n = devices.size();
    CT_LOG_I("Channel device count: %d", static_cast<int>(n));

    ItemIndex index;
    for (size_t d = 0; d < n; ++d) {
        const Device* dev = devices[d];
        for (Item* it : dev->items) {
            const std::string& wText = paramText(it->params, kWriteFuncCode);
            CT_LOG_I("写功能码: %s", wText.c_str());
            const uint32_t w = static_cast<uint32_t>(parseHex32(wText));
            CT_LOG_I("功能码转换为整数: 0x%x", w);

            const std::string& fText = paramText(it->params, kFrameType);
            CT_LOG_I("帧类型: %s", fText.c_str());
            const bool flagged = fText == "1";
            if (flagged) CT_LOG_I("帧类型为1，功能码更新为: 0x%x", w | frame::kFrameTypeFlag);

            const std::string& sText = paramText(it->params, kStartAddress);
            CT_LOG_I("起始地址 =%s", sText.c_str());
            const uint32_t s = static_cast<uint32_t>(parseHex32(sText));
            CT_LOG_I("起始地址转换为整数: 0x%x", s);

            const uint32_t id = frame::indexKey(w, flagged, s, stationOf(dev));
            index.emplace(static_cast<int32_t>(id), it);  // after equal keys
            CT_LOG_I("插入临时条目: ID=0x%x", id);
        }
    }

    m_tmpItems.emplace(std::string(key.text, UuidText::kSize), std::move(index));
    return 0;
}
