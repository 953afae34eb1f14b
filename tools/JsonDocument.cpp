#include "JsonDocument.h"

#include <cstddef>
#include <iterator>
#include <set>
#include <vector>

#include "ConfigJson.h"

namespace tools {

using nlohmann::json;
using configjson::child;
using configjson::plainMessage;
using configjson::q;

namespace {

void lineColumn(const std::string& text, size_t byte, size_t& line, size_t& column) {
    line = 1;
    column = 1;
    for (size_t i = 0; i < byte && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++column;  // count characters, not the continuation bytes of UTF-8
        }
    }
}

std::string at(const std::string& path, const std::string& text, size_t byte) {
    size_t line, column;
    lineColumn(text, byte, line, column);
    return path + ":" + std::to_string(line) + ":" + std::to_string(column);
}

// Hands the text to the parser byte by byte and counts what it has taken, so that the parse
// callback knows where in the file the parser stands.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* p, size_t* taken) : m_p(p), m_taken(taken) {}
    reference operator*() const { return *m_p; }
    CountingIterator& operator++() {
        ++m_p;
        ++*m_taken;
        return *this;
    }
    bool operator==(const CountingIterator& o) const { return m_p == o.m_p; }
    bool operator!=(const CountingIterator& o) const { return m_p != o.m_p; }

private:
    const char* m_p;
    size_t* m_taken;
};

// The parser keeps the last of two equal keys in an object and drops the first without a
// word; a person editing the file means one of them, so the second is reported instead.
class DuplicateKeys {
public:
    explicit DuplicateKeys(const size_t* taken) : m_taken(taken) {}

    bool event(json::parse_event_t event, const json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: m_open.push_back(Container(false)); break;
            case json::parse_event_t::array_start: m_open.push_back(Container(true)); break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                m_open.pop_back();
                elementDone();
                break;
            case json::parse_event_t::key: key(parsed.get<std::string>()); break;
            case json::parse_event_t::value: elementDone(); break;
        }
        return true;
    }

    bool found() const { return !m_key.empty(); }
    const std::string& key() const { return m_key; }
    const std::string& path() const { return m_path; }
    size_t endOfKey() const { return m_end; }

private:
    struct Container {
        explicit Container(bool isArray) : array(isArray) {}
        bool array;
        size_t index = 0;
        std::string key;
        std::set<std::string> keys;
    };

    void elementDone() {
        if (!m_open.empty() && m_open.back().array) ++m_open.back().index;
    }

    void key(const std::string& k) {
        Container& object = m_open.back();
        object.key = k;
        if (object.keys.insert(k).second || found()) return;
        m_key = k;
        m_end = *m_taken;  // just past the key's closing quote
        m_path.clear();
        for (const Container& c : m_open) m_path = c.array ? child(m_path, c.index) : child(m_path, c.key);
    }

    const size_t* m_taken;
    std::vector<Container> m_open;
    std::string m_key;
    std::string m_path;
    size_t m_end = 0;
};

// The byte where the key whose closing quote ends just before `end` opens.
size_t keyStart(const std::string& text, size_t end) {
    size_t p = end >= 2 ? end - 2 : 0;
    while (p > 0) {
        if (text[p] == '"') {
            size_t slashes = 0;
            while (p > slashes && text[p - 1 - slashes] == '\\') ++slashes;
            if (slashes % 2 == 0) return p;
        }
        --p;
    }
    return 0;
}

// Text that cannot be this file's UTF-8 JSON, named for what it most likely is.
std::string encodingProblem(const std::string& text) {
    const auto starts = [&](const char* bom, size_t n) { return text.size() >= n && text.compare(0, n, bom, n) == 0; };
    if (starts("\xFF\xFE", 2) || starts("\xFE\xFF", 2))
        return "is UTF-16 text (it starts with a UTF-16 byte order mark); save it as UTF-8";
    if (text.find('\0') != std::string::npos)
        return "holds NUL bytes, as UTF-16 text or a binary file does; save it as UTF-8 text";
    return std::string();
}

// nlohmann's text starts with "[json.exception.parse_error.101] parse error at line..: ".
std::string syntaxMessage(const json::parse_error& e) {
    std::string what = e.what();
    const size_t colon = what.find(": ", what.find("parse error"));
    if (colon != std::string::npos) what = what.substr(colon + 2);
    if (what.find("ill-formed UTF-8") != std::string::npos)
        what += " (save the file as UTF-8; GBK or GB18030 text is not read)";
    return what;
}

// A number beyond a double ("1e400", "-1e309") is the one value the parser refuses after
// reading it whole; its message names the number but not where it stood, which is just
// before the parser's place.
std::string numberTooLarge(const json::out_of_range& e, const std::string& path, const std::string& input,
                           size_t taken) {
    const std::string what = e.what();
    const size_t open = what.find('\'');
    const size_t close = what.rfind('\'');
    if (e.id != 406 || open == std::string::npos || close <= open)
        return at(path, input, taken) + ": " + plainMessage(e);
    const std::string number = what.substr(open + 1, close - open - 1);
    const size_t start = input.rfind(number, taken);
    return at(path, input, start == std::string::npos ? taken : start) + ": the number " + number +
           " is too large for a double (at most about 1.8e308 either way)";
}

}  // namespace

bool parseJsonDocument(const std::string& input, const std::string& path, json& root, std::string& error) {
    const std::string encoding = encodingProblem(input);
    if (!encoding.empty()) {
        error = path + ": " + encoding;
        return false;
    }
    size_t taken = 0;
    DuplicateKeys duplicates(&taken);
    try {
        root = json::parse(CountingIterator(input.data(), &taken),
                           CountingIterator(input.data() + input.size(), &taken),
                           [&duplicates](int, json::parse_event_t event, json& parsed) {
                               return duplicates.event(event, parsed);
                           });
    } catch (const json::parse_error& e) {
        error = at(path, input, e.byte > 0 ? e.byte - 1 : 0) + ": " + syntaxMessage(e);
        return false;
    } catch (const json::out_of_range& e) {
        error = numberTooLarge(e, path, input, taken);
        return false;
    } catch (const json::exception& e) {
        error = at(path, input, taken) + ": " + plainMessage(e);
        return false;
    }
    if (duplicates.found()) {
        error = at(path, input, keyStart(input, duplicates.endOfKey())) + ": " + duplicates.path() +
                ": the key " + q(duplicates.key()) + " is given twice in one object (only the last "
                "would count)";
        return false;
    }
    return true;
}

}  // namespace tools
