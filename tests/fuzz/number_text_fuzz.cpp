// parseHex32 and parseDec32 against an independent reading of the number rule and against
// the C library: strtoll clamped to 32 bits here, the real strtol where long has 32 bits
// (the armhf corpus replay, tests/reliability/number_text_corpus_test.cpp).
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "NumberReference.h"
#include "service/impl/NumberText.h"

namespace {

[[noreturn]] void mismatch(const std::string& text, int base, const char* against, long long got,
                           long long want) {
    std::fprintf(stderr, "base %d, text of %zu bytes: parser %lld, %s %lld\n", base, text.size(),
                 got, against, want);
    std::abort();
}

void check(const std::string& text, int base) {
    errno = 12345;
    const int32_t got = base == 16 ? parseHex32(text) : parseDec32(text);
    if (errno != 12345) mismatch(text, base, "errno", errno, 12345);

    const int32_t want = reference::parse32(text.c_str(), base);
    if (got != want) mismatch(text, base, "reference", got, want);

    long long wide = std::strtoll(text.c_str(), nullptr, base);
    if (wide > INT32_MAX) wide = INT32_MAX;
    if (wide < INT32_MIN) wide = INT32_MIN;
    if (got != wide) mismatch(text, base, "clamped strtoll", got, wide);

    if (sizeof(long) == 4) {
        const long real = std::strtol(text.c_str(), nullptr, base);
        if (got != real) mismatch(text, base, "strtol", got, real);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check(text, 16);
    check(text, 10);
    return 0;
}
