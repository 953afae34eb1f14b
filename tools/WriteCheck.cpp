/*
 * Decides whether a value can go out in a point's write frame, and words the reason when it
 * cannot. The point's own parameters are tested before the value, so a point that cannot be
 * written is refused for that reason whatever the value is. The first failed test returns its
 * message, and an empty string means that every test passed.
 */
#include "WriteCheck.h"

#include <cctype>

namespace tools {

namespace {

std::string q(const std::string& s) { return "\"" + s + "\""; }

// A missing key reads as an empty string, so the tests below treat absent and empty alike.
std::string param(const Item& item, const std::string& key) {
    auto it = item.params.find(key);
    return it == item.params.end() ? std::string() : it->second;
}

// A decimal integer without spaces, signs other than one leading '-', prefixes or
// fractions: what the plug-in turns into the same number a person means.
bool decimalInteger(const std::string& text, long long& v) {
    // A lone "-" keeps p at 0 and then fails the digit test. At most 6 digits pass, leading zeros
    // counted, so stoll cannot overflow: "-32768" has 5, "0000001" has 7 and is refused.
    size_t p = text.size() > 1 && text[0] == '-' ? 1 : 0;
    if (p == text.size() || text.size() - p > 6) return false;
    for (size_t i = p; i < text.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    v = std::stoll(text);
    return true;
}


}  // namespace

std::string writeProblem(const Point& point, const std::string& value) {
    const Item& item = *point.item;
    const std::string name = "point " + q(point.name);
    if (param(item, "读写类型") == "RO") return name + " is read-only (\"读写类型\": \"RO\")";
    const std::string code = param(item, "功能码");
    const int frameCode = functionOf(uint32_t(hexParam(item.params, "功能码")));
    if (frameCode != kWriteFunctionCode)
        return name + " is not writable: its \"功能码\" " + (code.empty() ? "is missing" : q(code)) +
               " gives frame function code " + std::to_string(frameCode) +
               (frameCode == 3 ? " (a read request)" : "") +
               "; a writable point writes with function code 6, such as \"60000\"";
    const std::string type = param(item, "数据类型");
    const std::string order = param(item, "字节序");
    if (type != "I" && type != "UI")
        return name + " has data type " + (type.empty() ? "none" : q(type)) +
               ": the plug-in's write frame carries a value only for \"I\" and \"UI\" (for others it "
               "repeats the bytes last written with the same \"功能码\"); write the whole register "
               "through an \"I\" or \"UI\" point";
    if (order != "BA" && order != "AB")
        return name + " has no \"字节序\": the plug-in's write frame carries a value only in byte order "
                      "\"BA\" or \"AB\"";
    if (!point.packet)
        return name + " is in no packet: the plug-in puts no value into a write frame built without one";
    // "-1" parses for both types but falls below lo for "UI"; "40000" fits "UI" but exceeds 32767
    // for "I".
    const long long lo = type == "I" ? -32768 : 0;
    const long long hi = type == "I" ? 32767 : 65535;
    long long v = 0;
    if (!decimalInteger(value, v) || v < lo || v > hi)
        return "needs a decimal integer from " + std::to_string(lo) + " to " + std::to_string(hi) +
               " (the raw register value of data type " + q(type) + " of " + name + "), not " + q(value);
    return std::string();
}

}  // namespace tools
