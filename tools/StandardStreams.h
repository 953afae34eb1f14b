// The file name that stands for standard input (--config, --replay) or standard output
// (--record), as with can-utils and most command-line tools, and how messages name them.
#pragma once

namespace tools {

constexpr const char* kStandardStream = "-";
constexpr const char* kStandardInputName = "standard input";
constexpr const char* kStandardOutputName = "standard output";

}  // namespace tools
