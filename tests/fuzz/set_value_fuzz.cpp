// Item::setValue with any ranges (NaN, infinities, huge magnitudes), data type, previous
// value, clock sample and new text, checked against the C library (SetValueCheck.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "SetValueCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string failure = setvaluecheck::run(data, size);
    if (!failure.empty()) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        std::abort();
    }
    return 0;
}
