// How many terminal columns a UTF-8 text takes, so that the table's columns line up when a
// point is named in Chinese: "电池电压" is four characters and eight columns. The widths
// are the C library's wcwidth() in a UTF-8 locale (the C.UTF-8 that every Debian system
// has); where there is none, a character counts as one column.
#pragma once

#include <string>

namespace tools {

size_t displayWidth(const std::string& utf8);

// `text` followed by spaces up to `width` columns (nothing added when it is wider).
std::string padToWidth(const std::string& text, size_t width);

}  // namespace tools
