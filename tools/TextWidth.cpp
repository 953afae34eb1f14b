#include "TextWidth.h"

#include <locale.h>

#include <cwchar>

namespace tools {

namespace {

// The next code point of `s` from `i` on; a malformed byte counts as one character.
char32_t nextCodePoint(const std::string& s, size_t& i) {
    const unsigned char lead = static_cast<unsigned char>(s[i++]);
    const int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    char32_t cp = more == 0 ? lead : lead & (0x3F >> more);
    for (int k = 0; k < more && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++k)
        cp = cp << 6 | (static_cast<unsigned char>(s[i++]) & 0x3F);
    return cp;
}

// A UTF-8 character-type locale of this thread's own, leaving the process's locale (and the
// plug-in's number parsing) as it is; null where the system has none.
locale_t utf8Locale() {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return utf8;
}

}  // namespace

size_t displayWidth(const std::string& utf8) {
    const locale_t wide = utf8Locale();
    const locale_t before = wide ? ::uselocale(wide) : static_cast<locale_t>(0);
    size_t columns = 0;
    for (size_t i = 0; i < utf8.size();) {
        const char32_t cp = nextCodePoint(utf8, i);
        const int w = wide ? ::wcwidth(static_cast<wchar_t>(cp)) : 1;
        columns += w < 0 ? 1 : size_t(w);
    }
    if (wide) ::uselocale(before);
    return columns;
}

std::string padToWidth(const std::string& text, size_t width) {
    const size_t w = displayWidth(text);
    return w >= width ? text : text + std::string(width - w, ' ');
}

}  // namespace tools
