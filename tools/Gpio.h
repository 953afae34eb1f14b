// The controller's allocation output line as everything around the plug-in sees it: the
// level in its sysfs value file, and the pulse that restarts the stations' address
// allocation.
//
//   level  ... 1 | 0  0  0  0 | 1 ...     the plug-in writes "0", waits four polls, writes "1"
//                ^ low seen     ^ pulse complete
//
// The plug-in rewrites the first byte of the file without truncating it, and the kernel's
// GPIO value file reads "0\n" or "1\n", so the first byte is the level either way.
#pragma once

#include <string>

namespace tools {

constexpr const char* kGpioValuePath = "/sys/class/gpio/gpio436/value";

// The first byte of the value file, or 0 when it cannot be read.
char readGpioLevel(const std::string& path);

// Follows the levels read one after another and says when a pulse ("0", then "1") has
// completed. A "1" without a "0" before it is no pulse.
class PulseDetector {
public:
    // True when this level completes a pulse. Repeats of the last level change nothing.
    bool level(char level);
    char last() const { return m_level; }

private:
    char m_level = 0;
    bool m_sawLow = false;
};

}  // namespace tools
