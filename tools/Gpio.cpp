/*
 * Samples a GPIO value file one byte at a time and turns successive levels into completed pulses.
 */
#include "Gpio.h"

#include <fcntl.h>
#include <unistd.h>

namespace tools {

char readGpioLevel(const std::string& path) {
    char level = 0;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    if (::read(fd, &level, 1) != 1) level = 0;
    ::close(fd);
    return level;
}

bool PulseDetector::level(char level) {
    if (level == m_level) return false;
    m_level = level;
    if (level == '0') {
        m_sawLow = true;
        return false;
    }
    // An unreadable level (0) between "0" and "1" leaves m_sawLow set, so the pulse still
    // completes.
    if (level == '1' && m_sawLow) {
        m_sawLow = false;
        return true;
    }
    return false;
}

}  // namespace tools
