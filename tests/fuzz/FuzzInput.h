// Reads a fuzzer's bytes front to back as small numbers and length-prefixed texts, so that
// seeds can be written by hand (tests/fuzz/make_seeds.py) and a mutation near the front
// changes the configuration, one near the back the calls. Past the end every read gives 0
// or empty text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }

    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    uint16_t u16() {
        const uint16_t hi = byte();
        return static_cast<uint16_t>((hi << 8) | byte());
    }

    int16_t s16() { return static_cast<int16_t>(u16()); }

    uint32_t u32() {
        const uint32_t hi = u16();
        return (hi << 16) | u16();
    }

    // A text of 0..255 bytes, any bytes (NUL included).
    std::string text() {
        const size_t n = byte();
        std::string s;
        while (s.size() < n && !empty()) s.push_back(static_cast<char>(byte()));
        return s;
    }

    // Up to n raw bytes.
    std::string bytes(size_t n) {
        std::string s;
        while (s.size() < n && !empty()) s.push_back(static_cast<char>(byte()));
        return s;
    }

    // A double: mostly the values ranges are made of, sometimes any bit pattern (NaN,
    // infinities, subnormals and huge magnitudes included).
    double number() {
        static const double kCommon[] = {0.0, 1.0, 10.0, 100.0, 1000.0, 65535.0, -1.0, -100.0,
                                         0.5, 1e300, -1e300, 1e-300, 1.7976931348623157e308};
        const uint8_t pick = byte();
        if (pick < sizeof kCommon / sizeof kCommon[0]) return kCommon[pick];
        if (pick == 0xF0) return __builtin_nan("");
        if (pick == 0xF1) return __builtin_inf();
        if (pick == 0xF2) return -__builtin_inf();
        if (pick >= 0xF8) {
            uint64_t bits = (static_cast<uint64_t>(u32()) << 32) | u32();
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return d;
        }
        return static_cast<double>(s16());
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};
