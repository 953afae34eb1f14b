// The reply path as a host drives it, with a fuzzer-chosen configuration (devices, station
// texts, item parameters and ranges) and a sequence of onRead / isResponseOK / onResponse /
// onWrite calls with any bytes, any claimed length (0, 1..5, negative, far beyond one frame)
// and any commState, before and after the station allocation. Every reply buffer is a heap
// block exactly as long as the length claims (none for a negative one), so AddressSanitizer
// catches any read past it; the frame buffer of onRead and onWrite is exactly 12 bytes.
//
// Built twice: reply_path with the real logging of every line, and reply_path_warn with the
// level at warn (CAN_TULK_LOG_LEVEL=warn on a controller), whose decoding is the same but
// whose executions do not pay for the info lines, so that a run reaches ten times as many.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "FuzzEnv.h"
#include "FuzzInput.h"
#include "service/impl/ProtocolImpl.h"

namespace {

const char* const kItemKeys[] = {"功能码", "写功能码", "帧类型", "起始地址",
                                 "数据类型", "字节序", "位地址", "读写类型"};
// Texts the parameters usually hold, so the fuzzer reaches matching identifiers quickly;
// any other byte picks a fuzzer-made text.
const char* const kCommonTexts[] = {"30000", "60000", "1", "0", "10", "11", "12", "13",
                                    "I", "UI", "B", "BA", "AB", "3.2", "0.16", "RO", "2", ""};

struct Host {
    Channel channel;
    std::deque<Device> devices;
    std::deque<Item> items;
    Packet packet;
};

std::string paramText(FuzzInput& in) {
    const uint8_t pick = in.byte();
    const size_t common = sizeof kCommonTexts / sizeof kCommonTexts[0];
    return pick < common ? kCommonTexts[pick] : in.text();
}

void buildHost(FuzzInput& in, Host& host) {
    host.channel.getBase().getObjid() = ObjId{in.u32(), 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
    const int deviceCount = 1 + in.byte() % 3;
    for (int d = 0; d < deviceCount; ++d) {
        host.devices.emplace_back();
        Device& dev = host.devices.back();
        dev.name = "bms" + std::to_string(d + 1);
        if (in.byte() & 1) dev.params["站地址"] = paramText(in);
        dev.channel = &host.channel;
        host.channel.devices.push_back(&dev);
        const int itemCount = in.byte() % 5;
        for (int i = 0; i < itemCount; ++i) {
            host.items.emplace_back();
            Item& it = host.items.back();
            const uint8_t present = in.byte();
            for (int k = 0; k < 8; ++k)
                if (present & (1u << k)) it.params[kItemKeys[k]] = paramText(in);
            it.rawMin = in.number();
            it.rawMax = in.number();
            it.engMin = in.number();
            it.engMax = in.number();
            dev.items.push_back(&it);
        }
    }
    // The packet: a chosen subset of the first device's items (possibly none).
    const uint8_t mask = in.byte();
    Device& first = host.devices.front();
    for (size_t i = 0; i < first.items.size(); ++i)
        if (mask & (1u << i)) host.packet.items.push_back(first.items[i]);
}

// The allocation reply a station gives: identifier 0x7F0, station number in byte 7.
void allocationReply(std::vector<uint8_t>& reply, int station) {
    reply.assign(12, 0);
    reply[2] = 0x07;
    reply[3] = 0xF0;
    reply[7] = static_cast<uint8_t>(station);
}

void check(bool ok, const char* what, long value) {
    if (ok) return;
    std::fprintf(stderr, "reply path: %s (%ld)\n", what, value);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzenv::quietComponentSetUp();  // the log line target checks the lines
#ifdef CAN_TULK_FUZZ_LEVEL_WARN
    elog_set_filter_lvl(ELOG_LVL_WARN);
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    Host host;
    buildHost(in, host);
    ProtocolImpl* p = static_cast<ProtocolImpl*>(CreateInstance());
    if (!p) return 0;
    p->m_gpioValuePath = fuzzenv::gpioValuePath();

    for (int step = 0; step < 64 && !in.empty(); ++step) {
        Device* dev = &host.devices[in.byte() % host.devices.size()];
        const uint8_t op = in.byte();
        Item* item = host.packet.items.empty() ? nullptr : host.packet.items.front();
        if (op & 0x80) item = nullptr;
        Packet* packet = &host.packet;
        switch (op % 8) {
            case 0: {  // a poll
                auto frame = std::make_unique<uint8_t[]>(12);
                int32_t len = -7;
                const int r = p->onRead(dev, packet, item, frame.get(), len);
                check(r == 0 || r == 1, "onRead result", r);
                check(len == -7 || len == 6 || len == 12, "onRead length", len);
                break;
            }
            case 1:
            case 2: {  // a reply of any bytes and claimed length
                const int16_t claimed = in.s16();
                const int32_t len = (op & 0x40) ? claimed : claimed % 64;
                const size_t n = len > 0 ? static_cast<size_t>(len) : 0;
                std::unique_ptr<uint8_t[]> reply(n ? new uint8_t[n] : nullptr);
                const std::string bytes = in.bytes(n);
                for (size_t i = 0; i < n; ++i)
                    reply[i] = i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : 0;
                if (op % 8 == 1) {
                    const int r = p->isResponseOK(dev, packet, item, reply.get(), len);
                    check(r == 0 || r == 1, "isResponseOK result", r);
                } else {
                    int result = 0x5a5a;
                    const int r = p->onResponse(dev, packet, item, reply.get(), len, result);
                    check(r == 0, "onResponse result", r);
                    check(result == 0x5a5a, "onResponse wrote its int", result);
                }
                break;
            }
            case 3: {  // the host's own communication states
                static const int32_t kStates[] = {0, 1, 2, 8, 16, 3, 17, -1};
                dev->commState = kStates[in.byte() % 8];
                break;
            }
            case 4: {  // the station that is awaited answers (or the other one)
                std::vector<uint8_t> reply;
                allocationReply(reply, 1 + (in.byte() & 1));
                if (op & 0x40) reply[0] = 0x80;  // bit 31 set
                int result = 0;
                dev->commState = 16;
                p->onResponse(dev, packet, item, reply.data(), static_cast<int32_t>(reply.size()),
                              result);
                break;
            }
            case 5: {  // a write
                auto frame = std::make_unique<uint8_t[]>(12);
                int32_t len = -7;
                Item* target = host.items.empty() ? nullptr : &host.items[in.byte() % host.items.size()];
                if (!target) break;
                const std::string value = in.text();
                const int r = p->onWrite(dev, (op & 0x40) ? nullptr : packet, target, frame.get(),
                                         len, value, in.u32());
                check(r == 0 || r == 1, "onWrite result", r);
                check(len == (r == 0 ? 6 : -7), "onWrite length", len);
                break;
            }
            case 6:  // skip ahead: allocation finished, as after the handshake
                p->m_state = 3;
                p->m_allocDone = 1;
                break;
            default:  // many silent polls, to reach the time-out of the allocation
                for (int i = 0; i < 32; ++i) {
                    uint8_t frame[12];
                    int32_t len = 0;
                    p->onRead(dev, packet, item, frame, len);
                }
                break;
        }
        check(p->m_state >= 0 && p->m_state <= 3, "allocation state", p->m_state);
    }
    for (const Item& it : host.items) {
        // Values are "%.4f" renderings (or untouched empty texts).
        check(it.value.empty() || it.value.find('.') != std::string::npos ||
                  it.value.find("inf") != std::string::npos ||
                  it.value.find("nan") != std::string::npos,
              "item value text", static_cast<long>(it.value.size()));
    }
    p->release();
    return 0;
}
