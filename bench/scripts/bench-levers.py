#!/usr/bin/env python3
"""Undoes one saving of the reply path in a scratch copy of the tree (bench/scripts/bench-levers).

    bench-levers.py SRC LEVER

Each lever is a list of (file, old text, new text); a text that is not found stops the run, so
a lever that no longer fits the code says so instead of measuring the wrong thing."""
import pathlib
import sys

IMPL = "service/impl/"
HOST = "interface/HostModel.h"

LEVERS = {
    "none": [],
    # The channel's UUID text, its index and the polled station looked up per register again.
    "per-call-channel": [
        (IMPL + "Distribution.cpp",
         "    const std::string channelId = channel->getBase().getObjid().toString();\n"
         "    const auto found = m_tmpItems.find(channelId);\n"
         "    const int32_t station = parseHex32(paramText(device->params, kStationAddress));\n"
         "    const uint32_t stationBits = static_cast<uint32_t>(station) << kStationShift;\n",
         ""),
        (IMPL + "Distribution.cpp",
         '        CT_LOG_I("Processing data pair with ID: 0x%x", id);\n',
         '        CT_LOG_I("Processing data pair with ID: 0x%x", id);\n'
         "        const std::string channelId = channel->getBase().getObjid().toString();\n"
         "        const auto found = m_tmpItems.find(channelId);\n"
         "        const int32_t station = parseHex32(paramText(device->params, kStationAddress));\n"
         "        const uint32_t stationBits = static_cast<uint32_t>(station) << kStationShift;\n"),
        (IMPL + "ReadRequest.cpp", "return buildItemIndex(device, channelKey);",
         "(void)channelKey;\n    return buildItemIndex(device);"),
    ],
    # getRegAddrMax and getRegAddrMin each reading every start address.
    "one-pass-range": [
        (f, "regRange(packet, item)",
         "RegRange{getRegAddrMax(packet, item), getRegAddrMin(packet, item)}")
        for f in (IMPL + "Reply.cpp", IMPL + "DataSet.cpp", IMPL + "ReadRequest.cpp")
    ],
    # The loops that only feed info lines run at every level again.
    "info-loops": [
        (f, "CT_LOG_ENABLED(ELOG_LVL_INFO)", "true")
        for f in (IMPL + "Distribution.cpp", IMPL + "DataSet.cpp", IMPL + "Params.cpp")
    ],
    # snprintf for every number text again (item value, time text, UUID, register, frame).
    "number-texts": [
        (HOST, "#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L", "#if 0"),
        (HOST, "putFixed4(fixed, y)", "hostmodel::putFixed(fixed, y, 4)"),
        (HOST, "putMillis(at, static_cast<long>(now.tv_usec))",
         "hostmodel::putFixed(at, static_cast<double>(now.tv_usec) * 0.001, 6)"),
        (HOST, "inline char* putDec(char* out, int32_t v, int width = 0) {\n",
         "inline char* putDec(char* out, int32_t v, int width = 0) {\n"
         '    return out + std::snprintf(out, 16, "%0*d", width, v);\n'),
        (HOST, "inline char* putHex(char* out, uint32_t v, int width = 0) {\n",
         "inline char* putHex(char* out, uint32_t v, int width = 0) {\n"
         '    return out + std::snprintf(out, 16, "%0*x", width, v);\n'),
    ],
    # std::to_chars for "%.4f" and the milliseconds instead of the integer paths.
    "integer-fixed": [
        (HOST, "putFixed4(fixed, y)", "hostmodel::putFixed(fixed, y, 4)"),
        (HOST, "putMillis(at, static_cast<long>(now.tv_usec))",
         "hostmodel::putFixed(at, static_cast<double>(now.tv_usec) * 0.001, 6)"),
    ],
    # The item value update looks the data type up once more.
    "data-type-passed": [
        (IMPL + "Conversion.cpp", "hostmodel::storeValue(*item, text, &dataType, nullptr);",
         "(void)dataType;\n    item->setValue(text);"),
    ],
    # Bare digit texts through strtoll like any other.
    "bare-digits": [
        (HOST, "const int limit = base == 16 ? 7 : base == 10 ? 9 : 0;", "const int limit = 0;"),
    ],
    # Parameters found by the map's own search.
    "walk-lookup": [
        (IMPL + "NumberText.h", "constexpr size_t kWalkLimit = 8;",
         "constexpr size_t kWalkLimit = 0;"),
    ],
}


def main():
    src, lever = pathlib.Path(sys.argv[1]), sys.argv[2]
    if lever not in LEVERS:
        sys.exit(f"bench-levers.py: no lever {lever} (have: {' '.join(LEVERS)})")
    for name, old, new in LEVERS[lever]:
        path = src / name
        text = path.read_text(encoding="utf-8")
        if old not in text:
            sys.exit(f"bench-levers.py: {lever}: {name} no longer holds {old.splitlines()[0]!r}")
        path.write_text(text.replace(old, new), encoding="utf-8")


if __name__ == "__main__":
    main()
