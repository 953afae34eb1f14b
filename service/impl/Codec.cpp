// The codecs, one per pair of data type and byte order. A data type is a value of DataType and
// its row of kRows: its text, how the item value update reads its values, and for each byte
// order what a register gives the point and what a written value puts into the write frame.
#include "Codec.h"

#include <cstddef>

#include "Frame.h"
#include "Log.h"
#include "NumberText.h"
#include "ProtocolImpl.h"

namespace {

using Decode = RegisterValue (*)(int16_t value, const std::string& bitAddress);
using Encode = bool (*)(const std::string& value, uint8_t& byte4, uint8_t& byte5);

constexpr ByteOrder kBA = ByteOrder::kBA;
constexpr ByteOrder kAB = ByteOrder::kAB;
constexpr ByteOrder kOtherOrder = ByteOrder::kOther;
constexpr size_t kOrders = 3;  // the values of ByteOrder

// --- Decoding a register -------------------------------------------------------------------

// "I": the register as a signed 16-bit number in the point's byte order.
template <ByteOrder kOrder>
RegisterValue decodeInt(int16_t value, const std::string&) {
    CT_LOG_I("数据类型为I，调用merge16函数,buf=0x%x", static_cast<int32_t>(value));
    return ProtocolImpl::merge16(value, kOrder);
}

// "UI": converted exactly as "I" is, so a register of all ones gives -1, not 65535.
template <ByteOrder kOrder>
RegisterValue decodeUnsigned(int16_t value, const std::string&) {
    CT_LOG_I("数据类型为UI，调用merge16函数");
    return ProtocolImpl::merge16(value, kOrder);
}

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

// The number of text[from, to) read as parseDec32 reads that part on its own. A part of bare
// digits, as a bit address's parts nearly always are, is read where it stands.
int32_t decimalPart(const std::string& text, size_t from, size_t to) {
    constexpr size_t kBareDigitsMax = 9;  // cannot overflow 32 bits
    if (to > from && to - from <= kBareDigitsMax) {
        uint32_t v = 0;
        size_t i = from;
        for (; i < to && text[i] >= '0' && text[i] <= '9'; ++i)
            v = v * 10u + static_cast<uint32_t>(text[i] - '0');
        if (i == to) return static_cast<int32_t>(v);
    }
    return parseDec32(text.substr(from, to - from));
}

// "B": the bit field that the bit address ("位地址", start "." count) names. The source
// repeats the register's low byte in both halves, for either byte order; the high byte is not
// part of a bit point, and another byte order reads a source of 0. No "." stores nothing.
template <ByteOrder kOrder>
RegisterValue decodeBits(int16_t value, const std::string& bitAddress) {
    const size_t dot = bitAddress.find('.');
    if (dot == std::string::npos) return RegisterValue();
    const int32_t start = decimalPart(bitAddress, 0, dot);
    const int32_t count = decimalPart(bitAddress, dot + 1, bitAddress.size());
    const uint32_t low = static_cast<uint16_t>(value) & 0xFFu;
    const uint32_t source = kOrder == kOtherOrder ? 0u : low * 257u;
    return registerValue(bitField(source, start, count));
}

// Any other data type: its points take no values from replies.
RegisterValue decodeNothing(int16_t, const std::string&) { return RegisterValue(); }

// --- Encoding a written value --------------------------------------------------------------

// The low 16 bits of the value, read as a base-10 integer, in the point's byte order.
template <ByteOrder kOrder>
bool encodeWord(const std::string& value, uint8_t& byte4, uint8_t& byte5) {
    const uint32_t v = static_cast<uint32_t>(parseDec32(value));
    const uint8_t high = frame::byteAt(v, 8);
    const uint8_t low = frame::byteAt(v, 0);
    byte4 = kOrder == kBA ? high : low;
    byte5 = kOrder == kBA ? low : high;
    return true;
}

// The frame keeps the bytes last written under the point's function code: a bit point
// re-sends the register as its word point left it.
bool keepBytes(const std::string&, uint8_t&, uint8_t&) { return false; }

// --- The data types --------------------------------------------------------------------------

// The data types, parsed from their texts; the rows of kRows stand in this order.
enum DataType : uint8_t { kInt, kUnsigned, kBits, kOtherType, kDataTypes };

struct Row {
    const char* text;        // the data type's text; null for every other text
    uint8_t size;            // the length of text
    ValueReading reading;    // how the item value update reads its values
    Decode decode[kOrders];  // by ByteOrder: BA, AB, any other
    Encode encode[kOrders];
};

constexpr Row kRows[kDataTypes] = {
    {"I", 1,  // kInt
     ValueReading::kInteger,
     {decodeInt<kBA>, decodeInt<kAB>, decodeInt<kOtherOrder>},
     {encodeWord<kBA>, encodeWord<kAB>, keepBytes}},
    {"UI", 2,  // kUnsigned
     ValueReading::kReal,
     {decodeUnsigned<kBA>, decodeUnsigned<kAB>, decodeUnsigned<kOtherOrder>},
     {encodeWord<kBA>, encodeWord<kAB>, keepBytes}},
    {"B", 1,  // kBits
     ValueReading::kInteger,
     {decodeBits<kBA>, decodeBits<kAB>, decodeBits<kOtherOrder>},
     {keepBytes, keepBytes, keepBytes}},
    {nullptr, 0,  // kOtherType: every other text, and none
     ValueReading::kReal,
     {decodeNothing, decodeNothing, decodeNothing},
     {keepBytes, keepBytes, keepBytes}},
};

// Each size is its text's length.
constexpr bool sizesMatch() {
    for (const Row& row : kRows)
        if (row.text && std::char_traits<char>::length(row.text) != row.size) return false;
    return true;
}
static_assert(sizesMatch(), "a data type's size is not its text's length");

// Texts compare exactly: "i" is another data type.
DataType dataTypeOf(const std::string& text) {
    for (uint8_t t = 0; t < kOtherType; ++t) {
        const Row& row = kRows[t];
        if (text.size() == row.size && sameBytes(text.data(), row.text, row.size))
            return static_cast<DataType>(t);
    }
    return kOtherType;
}

}  // namespace

ByteOrder byteOrderOf(const std::string& text) {
    if (isText(text, "BA")) return kBA;
    if (isText(text, "AB")) return kAB;
    return kOtherOrder;
}

Codec codecOf(const std::string& dataType, const std::string& byteOrder) {
    const Row& row = kRows[dataTypeOf(dataType)];
    const size_t order = static_cast<size_t>(byteOrderOf(byteOrder));
    return Codec{row.decode[order], row.encode[order], row.reading};
}

ValueReading readingOf(const std::string& dataType) { return kRows[dataTypeOf(dataType)].reading; }
