// onWrite with any parameter texts, value texts, flags and with or without a packet, checked
// against a model of the write frame worked out independently: identifier bytes from the
// three hexadecimal texts, data bytes from the value by data type and byte order or from
// the last bytes written under the same function-code text, read-only points refused.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "FuzzEnv.h"
#include "FuzzInput.h"
#include "NumberReference.h"
#include "service/impl/NumberText.h"
#include "service/impl/ProtocolImpl.h"

namespace {

// Exact spellings matter here: "ro" does not count as read-only, and 70000 (0x11170) is wider than
// the two data bytes, so only 0x1170 can reach the frame.
const char* const kCommonTexts[] = {"10", "20", "3", "30000", "010", "I", "UI", "B",
                                    "BA", "AB", "RO", "ro", "258", "-1", "70000", "12.7", ""};

// The first input byte below 17 picks a table entry; a larger one takes free text from the input
// instead.
std::string pickText(FuzzInput& in) {
    const uint8_t pick = in.byte();
    const size_t common = sizeof kCommonTexts / sizeof kCommonTexts[0];
    return pick < common ? kCommonTexts[pick] : in.text();
}

void check(bool ok, const char* what, long got, long want) {
    if (ok) return;
    std::fprintf(stderr, "onWrite: %s: got %ld, want %ld\n", what, got, want);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzenv::quietComponentSetUp();  // the log line target checks the lines
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    Channel channel;
    Device device;
    device.name = "bms1";
    device.channel = &channel;
    channel.devices.push_back(&device);
    if (in.byte() & 1) device.params["站地址"] = pickText(in);
    Packet packet;
    Item items[3];
    for (Item& it : items) {
        static const char* const kKeys[] = {"功能码", "起始地址", "数据类型", "字节序", "读写类型"};
        const uint8_t present = in.byte();
        // Bit k of the byte decides whether key k exists at all, so points with missing parameters
        // are covered too.
        for (int k = 0; k < 5; ++k)
            if (present & (1u << k)) it.params[kKeys[k]] = pickText(in);
        it.rawMin = in.number();
        it.rawMax = in.number();
        it.engMin = in.number();
        it.engMax = in.number();
        device.items.push_back(&it);
        packet.items.push_back(&it);
    }

    ProtocolImpl* p = static_cast<ProtocolImpl*>(CreateInstance());
    if (!p) return 0;
    // Keyed by the text, not its number: "10" and "010" both parse to 16 but hold separate
    // entries. It starts empty, as the instance's own cache must for the size check below to hold.
    std::map<std::string, std::pair<uint8_t, uint8_t>> cache;  // the model of m_canData

    // All steps share one instance, so a later write can meet bytes cached by an earlier one.
    for (int step = 0; step < 16 && !in.empty(); ++step) {
        Item& item = items[in.byte() % 3];
        const uint8_t how = in.byte();
        const bool withPacket = !(how & 1);
        const std::string value = pickText(in);
        // Arbitrary starting bytes make any stray write to the frame show up against the copy in
        // before.
        uint8_t frame[12];
        for (uint8_t& b : frame) b = in.byte();
        uint8_t before[12];
        std::memcpy(before, frame, sizeof frame);
        const int32_t stateBefore = device.commState = static_cast<int32_t>(in.u32());
        const std::string valueBefore = item.value;
        // A length no write produces, so the read-only case can prove it was left alone.
        int32_t len = -7;

        const int r = p->onWrite(&device, withPacket ? &packet : nullptr, &item, frame, len,
                                 value, in.u32());

        const auto& ip = item.params;
        if (paramText(ip, "读写类型") == "RO") {
            check(r == 1, "read-only result", r, 1);
            check(len == -7, "read-only length", len, -7);
            check(std::memcmp(frame, before, sizeof frame) == 0, "read-only frame", 0, 0);
            check(device.commState == stateBefore, "read-only commState", device.commState, stateBefore);
            check(item.value == valueBefore, "read-only value", 0, 0);
            continue;
        }
        check(r == 0, "result", r, 0);
        check(len == 6, "length", len, 6);
        const std::string f = paramText(ip, "功能码");
        // Unsigned arithmetic lets the sum wrap and keeps the shift of a negative number defined.
        // Texts "10", "20" and station "3" give 0x10 + 0x20 = 0x30, or-ed with 3 << 19 = 0x180000:
        // 0x00180030, sent as 00 18 00 30.
        const uint32_t id =
            (static_cast<uint32_t>(reference::parse32(f.c_str(), 16)) +
             static_cast<uint32_t>(reference::parse32(paramText(ip, "起始地址").c_str(), 16))) |
            (static_cast<uint32_t>(reference::parse32(paramText(device.params, "站地址").c_str(), 16))
             << 19);
        for (int i = 0; i < 4; ++i)
            check(frame[i] == static_cast<uint8_t>(id >> (24 - 8 * i)), "identifier byte", frame[i],
                  static_cast<uint8_t>(id >> (24 - 8 * i)));

        // Without a packet the caller's own bytes 4 and 5 must survive.
        uint8_t b4 = before[4], b5 = before[5];
        if (withPacket) {
            // With a packet the start is the cached pair, or zeros for a new text; it stays as the
            // result when the type or byte order is none of those handled below.
            auto cached = cache.find(f);
            b4 = cached == cache.end() ? 0 : cached->second.first;
            b5 = cached == cache.end() ? 0 : cached->second.second;
            const std::string type = paramText(ip, "数据类型"), order = paramText(ip, "字节序");
            if (type == "I" || type == "UI") {
                const uint32_t v = static_cast<uint32_t>(reference::parse32(value.c_str(), 10));
                // 258 is 0x0102, so BA gives 1, 2 and AB gives 2, 1.
                if (order == "BA") {
                    b4 = static_cast<uint8_t>(v >> 8);
                    b5 = static_cast<uint8_t>(v);
                } else if (order == "AB") {
                    b4 = static_cast<uint8_t>(v);
                    b5 = static_cast<uint8_t>(v >> 8);
                }
            }
        }
        check(frame[4] == b4 && frame[5] == b5, "data bytes", frame[4] << 8 | frame[5], b4 << 8 | b5);
        check(std::memcmp(frame + 6, before + 6, 6) == 0, "bytes 6 to 11 untouched", 0, 0);
        // Updated without a packet as well: the caller's bytes then become what a later packet
        // write under the same text falls back on.
        cache[f] = {b4, b5};
        check(p->m_canData.size() == cache.size(), "write cache entries",
              static_cast<long>(p->m_canData.size()), static_cast<long>(cache.size()));
        check(device.commState == 16, "commState", device.commState, 16);
        if (value.empty()) check(item.value == valueBefore, "empty value stored", 0, 0);
    }
    p->release();
    return 0;
}
