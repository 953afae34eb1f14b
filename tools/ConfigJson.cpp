#include "ConfigJson.h"

#include <cctype>

namespace tools {
namespace configjson {

void wrong(const std::string& where, const std::string& what) { throw ConfigError{where, what}; }

std::string q(const std::string& s) { return "\"" + s + "\""; }

const char* typeName(const json& v) {
    switch (v.type()) {
        case json::value_t::object: return "an object";
        case json::value_t::array: return "an array";
        case json::value_t::string: return "a text";
        case json::value_t::boolean: return "true/false";
        case json::value_t::null: return "null";
        default: return "a number";
    }
}

std::string shown(const json& v) {
    if (v.is_structured()) return typeName(v);
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string child(const std::string& path, const std::string& key) {
    std::string escaped;
    for (char c : key) {
        if (c == '~') escaped += "~0";
        else if (c == '/') escaped += "~1";
        else escaped += c;
    }
    return path + "/" + escaped;
}
std::string child(const std::string& path, size_t index) { return path + "/" + std::to_string(index); }

// Unknown keys are almost always typos ("起始地扯", "regsters"), which would otherwise be
// ignored without a word.
void onlyKeys(const json& obj, const std::string& path, const std::set<std::string>& allowed) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (!allowed.count(it.key())) {
            std::string list;
            for (const auto& k : allowed) list += (list.empty() ? "" : ", ") + q(k);
            wrong(child(path, it.key()), "unknown key " + q(it.key()) + " (expected one of " + list + ")");
        }
    }
}

const json& need(const json& obj, const std::string& path, const std::string& key, const std::string& why) {
    auto it = obj.find(key);
    if (it == obj.end()) wrong(path, "missing " + q(key) + why);
    return *it;
}

void expectType(const json& v, const std::string& path, json::value_t type, const char* name) {
    bool ok = v.type() == type;
    if (type == json::value_t::number_float) ok = v.is_number();
    if (!ok) wrong(path, std::string("must be ") + name + ", not " + typeName(v));
}

std::string text(const json& v, const std::string& path) {
    expectType(v, path, json::value_t::string, "a text");
    return v.get<std::string>();
}

std::string plainMessage(const json::exception& e) {
    const std::string what = e.what();
    const size_t end = what.find("] ");
    return end == std::string::npos ? what : what.substr(end + 2);
}

bool isHexText(const std::string& s) {
    size_t p = 0;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) p = 2;
    if (p == s.size() || s.size() - p > 8) return false;
    for (; p < s.size(); ++p)
        if (!std::isxdigit(static_cast<unsigned char>(s[p]))) return false;
    return true;
}

}  // namespace configjson
}  // namespace tools
