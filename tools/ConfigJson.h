// Reading the configuration's values: each one checked for its kind before it is read, and a
// wrong one reported with its place as a JSON path (RFC 6901 pointer), such as
// "/channels/0/devices/1/registers/10". The host model (Config.cpp), the simulated register
// maps (RegisterMap.cpp) and the reading of the document (JsonDocument.cpp) share them.
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace tools {
namespace configjson {

using nlohmann::json;

// A wrong value, with the JSON path of the place that holds it. Thrown by the checks below
// and caught where the configuration is read (parseConfig), which makes one message of it.
struct ConfigError {
    std::string where;
    std::string what;
};

[[noreturn]] void wrong(const std::string& where, const std::string& what);

// The text in double quotes, as the messages quote keys and values.
std::string q(const std::string& s);
// "an object", "a text", "a number"...: what a value is, for "must be X, not Y".
const char* typeName(const json& v);
// A scalar as it stood in the file ("523.7", "\"abc\"", "true"); a container by its kind only.
std::string shown(const json& v);

// The path of a member or an element below `path`.
std::string child(const std::string& path, const std::string& key);
std::string child(const std::string& path, size_t index);

// Refuses a key of `obj` that is not in `allowed`.
void onlyKeys(const json& obj, const std::string& path, const std::set<std::string>& allowed);
// The member `key` of `obj`; refused as missing, with `why` after the key, when it is not there.
const json& need(const json& obj, const std::string& path, const std::string& key,
                 const std::string& why = std::string());
// Refuses a value of another type; json::value_t::number_float takes any number.
void expectType(const json& v, const std::string& path, json::value_t type, const char* name);
// A value that must be a text.
std::string text(const json& v, const std::string& path);

// The parser's own message without the "[json.exception.type_error.302] " in front.
std::string plainMessage(const json::exception& e);

// One to eight hexadecimal digits, with or without "0x": what the plug-in reads as the
// number a person means.
bool isHexText(const std::string& s);

}  // namespace configjson
}  // namespace tools
