// Write frames: one 6-byte frame carrying the item's composed identifier and two data bytes.
//
//   byte  0..3                                       4        5
//         (功能码 + 起始地址) | (站地址 << 19), MSB first   data 1   data 2
//
// The point's codec (Codec.cpp) puts the written value into the data bytes; where it puts
// none, the frame carries the two bytes last written under the same function-code text.
#include <string>

#include "Codec.h"
#include "Frame.h"
#include "ItemValue.h"
#include "NumberText.h"
#include "ParamKeys.h"
#include "ProtocolImpl.h"
#include "util/text/IntegerText.h"

namespace {

// The whole 12-byte slot as "%x" texts joined by ",".
std::string slotText(const uint8_t* buf) {
    char text[frame::kSlotLen * 3];
    char* at = text;
    for (int i = 0; i < frame::kSlotLen; ++i) {
        if (i > 0) *at++ = ',';
        at = inttext::putHex(at, buf[i]);
    }
    return std::string(text, static_cast<size_t>(at - text));
}

}  // namespace

int ProtocolImpl::writeFrame(Device* device, Packet* packet, Item* item, uint8_t* buf,
                             int32_t& len, const std::string& value) {
    CT_LOG_I("onWrite");
    if (paramText(item->params, paramkey::kAccessType) == "RO") {
        CT_LOG_W("%s, 对只读点进行非法写操作,点信息(UUID-%s,名称-%s)", device->name.c_str(),
                 objIdText(item->uuid).c_str(), item->name.c_str());
        return 1;
    }

    const std::string& funcText = paramText(item->params, paramkey::kFuncCode);
    const uint32_t funcCode = static_cast<uint32_t>(parseHex32(funcText));
    const uint32_t start =
        static_cast<uint32_t>(parseHex32(paramText(item->params, paramkey::kStartAddress)));
    const int32_t station = parseHex32(paramText(device->params, paramkey::kStationAddress));
    frame::putId(buf, frame::registerId(funcCode, start, station));

    const Codec codec = codecOf(paramText(item->params, paramkey::kDataType),
                                paramText(item->params, paramkey::kByteOrder));
    // The cache's entry is made first and filled last, after the point has its value: when
    // memory runs out, the write leaves the cache and the point as they were (a new entry
    // holds zeros, which read as no entry).
    candata& bytes = m_canData[funcText];
    // Without a packet the caller's bytes 4 and 5 go out as they are.
    if (packet != nullptr) {
        buf[4] = bytes.byte4;
        buf[5] = bytes.byte5;
        uint8_t byte4 = 0, byte5 = 0;
        if (codec.encode(value, byte4, byte5)) {
            buf[4] = byte4;
            buf[5] = byte5;
        }
    }
    len = frame::kRequestLen;

    CT_LOG_I("待发送数据为: %s", slotText(buf).c_str());
    CT_LOG_I("pbuf[4]= 0x%x,pbuf[5] = 0x%x", buf[4], buf[5]);
    storeValue(*item, value, codec.reading);  // an empty value leaves the item as it is
    bytes.byte4 = buf[4];
    bytes.byte5 = buf[5];
    device->commState = commstate::kFrameSent;
    return 0;
}
