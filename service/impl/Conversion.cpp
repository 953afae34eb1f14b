// One register value -> one item value. The value is stored only when the identifier it
// arrived under is the item's own; the data type picks the conversion.
#include "ItemValue.h"
#include "NumberText.h"
#include "ProtocolImpl.h"

namespace {

constexpr int kRegisterBits = 16;

// A bit field "start.count" of a 16-bit source S. Positions outside 0..15 read as 0, and the
// sum wraps at 16 bits, so powers of 16 and above add nothing and the loop can stop there.
int32_t bitField(uint32_t source, int32_t start, int32_t count) {
    uint32_t sum = 0;
    for (int64_t power = 0; power < count && power < kRegisterBits; ++power) {
        const int64_t pos = static_cast<int64_t>(start) + power;
        const uint32_t bit = (pos >= 0 && pos < kRegisterBits) ? (source >> pos) & 1u : 0u;
        sum = (sum + (bit << power)) & 0xFFFFu;
    }
    return static_cast<int32_t>(sum);
}

// The item value update with the data type the conversion has in hand, so that it is not
// looked up once more. Every text stored here is a decimal integer, which reads as the same
// number whether the update takes it as an integer or as a double.
void store(Item* item, const std::string& text, const std::string& dataType) {
    storeValue(*item, text, readingOf(dataType));
}

}  // namespace

void ProtocolImpl::setData(Item* item, int16_t value, int32_t receiveData, int32_t paraData,
                           std::string dataType, std::string byteOrder, std::string bitAddress) {
    CT_LOG_I("receiveData:0x%x,paraData:0x%x", receiveData, paraData);
    if (receiveData != paraData) return;
    CT_LOG_I("ID匹配，处理数据");

    if (dataType == "I") {
        CT_LOG_I("数据类型为I，调用merge16函数,buf=0x%x", static_cast<int32_t>(value));
        store(item, merge16(value, byteOrder), dataType);  // empty text stores nothing
    } else if (dataType == "UI") {
        CT_LOG_I("数据类型为UI，调用merge16函数");
        store(item, merge16(value, byteOrder), dataType);  // empty text changes nothing
    } else if (dataType == "B") {
        const size_t dot = bitAddress.find('.');
        if (dot == std::string::npos) return;
        const int32_t start = parseDec32(bitAddress.substr(0, dot));
        const int32_t count = parseDec32(bitAddress.substr(dot + 1));
        // The source repeats the register's low byte in both halves; the high byte is not
        // part of a bit point.
        const uint32_t low = static_cast<uint16_t>(value) & 0xFFu;
        const uint32_t source = (byteOrder == "BA" || byteOrder == "AB") ? low * 257u : 0u;
        store(item, decText(bitField(source, start, count)), dataType);
    }
}
