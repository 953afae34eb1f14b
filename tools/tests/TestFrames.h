// One CAN frame from its identifier, frame format and data bytes, for the tools' tests.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/CanFrame.h"

namespace tools {

inline CanFrame frame(uint32_t id, bool extended, std::vector<uint8_t> data) {
    CanFrame f;
    f.id = id;
    f.extended = extended;
    f.len = uint8_t(data.size());
    for (size_t i = 0; i < data.size(); ++i) f.data[i] = data[i];
    return f;
}

}  // namespace tools
