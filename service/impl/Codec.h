// What a point's data type ("数据类型") and byte order ("字节序") make of a register value read
// from its station, and of a value written to it. The two texts are parsed once, where the
// point's parameters are read, into the codec of their pair; the conversion (setData), the
// write frame (onWrite) and the item value update use only the codec. In the plug-in a data
// type lives in Codec.cpp alone (the reference host checks the types of a configuration and
// of a write too): how to add one is in docs/extending.md.
#pragma once

#include <cstdint>
#include <string>

#include "ItemValue.h"
#include "util/text/IntegerText.h"

// "BA": the register as it stood in the frame, high byte first. "AB": its two bytes
// exchanged. Texts compare exactly, so "ab" is another byte order.
enum class ByteOrder : uint8_t { kBA, kAB, kOther };

ByteOrder byteOrderOf(const std::string& text);

// What a register gives a point: a decimal integer (a 16-bit word or a bit field), as
// setData hands it to the item value update, or nothing to store. The update reads the text
// of a decimal integer as that very number, whether as an integer or as a double, so the
// number goes to it as it is and its text is made only for the lines that show it.
struct RegisterValue {
    bool stored = false;  // false: nothing to store
    int32_t number = 0;
};

inline RegisterValue registerValue(int32_t number) { return RegisterValue{true, number}; }

// "%d" of a number, NUL-terminated, made in place.
struct RegisterText {
    char text[12] = {};
    uint8_t size = 0;

    std::string str() const { return std::string(text, size); }
};

inline RegisterText registerText(int32_t v) {
    RegisterText t;
    t.size = static_cast<uint8_t>(inttext::putDec(t.text, v) - t.text);
    return t;
}

struct Codec {
    // What a register value gives the point, for the item value update. Writes the
    // conversion's own log lines.
    RegisterValue (*decode)(int16_t value, const std::string& bitAddress);
    // The two data bytes of a write frame for the written value text. False where the pair
    // puts no value into the frame: it then carries the bytes last written under the point's
    // function code.
    bool (*encode)(const std::string& value, uint8_t& byte4, uint8_t& byte5);
    // How the item value update reads a text for a point of this data type.
    ValueReading reading;
};

// The codec of a point's data type and byte order texts (empty text for an absent key).
Codec codecOf(const std::string& dataType, const std::string& byteOrder);

// How the item value update reads a text for a point of this data type.
ValueReading readingOf(const std::string& dataType);
