/*
 * Predicts from the configuration which registers each packet requests and under which identifiers
 * the reply delivers them, and reports misfits as text with a JSON path. The packet checks work on
 * PacketRead records, built afresh from a device for every call. checkPolls walks channels and
 * devices in order and stops at the first refusal, while warnings gather across devices;
 * readSizeProblem and simulatedAllocationProblem are separate entry points sharing no state with
 * it. Packet members are indexes into the device's items, and a packet must hold at least one,
 * because its first member is read unconditionally.
 */
#include "PollCheck.h"

#include <cstdio>
#include <map>
#include <set>

#include "CanFrame.h"

namespace tools {

namespace {

// All ones in binary, so it works both as the largest count that fits and as a mask for what is
// left of a larger one: 65536 & 0xFFFF is 0.
constexpr int64_t kCountLimit = 0xFFFF;      // the request's count, bytes 4 and 5

std::string q(const std::string& s) { return "\"" + s + "\""; }

// A negative value prints as its 64-bit two's complement, at most 16 digits; with "0x" and the
// terminator that is 19 characters of the 24.
std::string hex(int64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
    return b;
}

// A missing key and an empty text both come back empty, so callers treat the two alike.
std::string param(const ItemConfig& item, const std::string& key) {
    auto it = item.params.find(key);
    return it == item.params.end() ? std::string() : it->second;
}

// "功能码" "60000", or "no "功能码"" where it is missing.
std::string named(const ItemConfig& item, const std::string& key) {
    const std::string text = param(item, key);
    return text.empty() ? "no " + q(key) : q(key) + " " + q(text);
}

std::string devicePath(size_t channel, size_t device) {
    return "/channels/" + std::to_string(channel) + "/devices/" + std::to_string(device);
}
std::string itemPath(size_t channel, size_t device, size_t item) {
    return devicePath(channel, device) + "/items/" + std::to_string(item);
}

// One packet as the plug-in reads it.
struct PacketRead {
    std::string name;   // "packet 1 of device "bms1""
    std::string where;  // its JSON path
    std::string codeText;  // "功能码" of its first point
    uint32_t code = 0;
    int32_t low = 0, high = 0;
    uint32_t requestId = 0;
    // Both ends belong to the range: 0x10..0x15 gives 0x15 - 0x10 + 1 = 6. Widening to 64 bits
    // first keeps a very wide range from overflowing.
    int64_t count() const { return int64_t(high) - int64_t(low) + 1; }
    // The unsigned subtraction tests both ends with one comparison. With requestId 0xB0010 and a
    // count of 6, id 0xB0015 gives 5 and is inside, while 0xB000F wraps to 0xFFFFFFFF and is
    // outside.
    bool reaches(uint32_t id) const { return int64_t(uint32_t(id - requestId)) < count(); }
};

// The first member alone sets the function code; the others can only widen the range. Registers in
// the gaps are read too: points at 0x10 and 0x15 make a read of six registers.
PacketRead packetRead(const DeviceConfig& d, size_t channel, size_t device, size_t p) {
    PacketRead r;
    const std::vector<size_t>& members = d.packets[p];
    if (d.packetsGiven) {
        r.name = "packet " + std::to_string(p) + " of device " + q(d.name);
        r.where = devicePath(channel, device) + "/packets/" + std::to_string(p);
    } else {
        r.name = "the packet of every item of device " + q(d.name) + " (it gives no \"packets\")";
        r.where = devicePath(channel, device);
    }
    r.codeText = param(d.items[members.front()], "功能码");
    r.code = uint32_t(hexParam(d.items[members.front()].params, "功能码"));
    r.low = r.high = hexParam(d.items[members.front()].params, "起始地址");
    for (size_t i : members) {
        const int32_t a = hexParam(d.items[i].params, "起始地址");
        if (a < r.low) r.low = a;
        if (a > r.high) r.high = a;
    }
    // The shift binds tighter than the "|", so the station is placed above the code before the
    // lowest address is added: for station 2, code 0x30000 and address 0x10 this is 0x130000 +
    // 0x10 = 0x130010.
    r.requestId = (r.code | uint32_t(hexParam(d.params, "站地址")) << kStationShift) + uint32_t(r.low);
    return r;
}

// Keeps the order of d.packets, so that reads[p] describes d.packets[p]; the callers index both
// with the same p.
std::vector<PacketRead> packetReads(const DeviceConfig& d, size_t channel, size_t device) {
    std::vector<PacketRead> reads;
    for (size_t p = 0; p < d.packets.size(); ++p) reads.push_back(packetRead(d, channel, device, p));
    return reads;
}

bool sent(const PacketRead& r) { return functionOf(r.code) == kReadFunctionCode; }

// Why a point of a device whose packets are all sent never receives a value; empty when a
// reply reaches it.
PollFinding unreached(const DeviceConfig& d, size_t channel, size_t device, size_t i,
                      const std::vector<PacketRead>& reads) {
    const ItemConfig& item = d.items[i];
    const uint32_t id = pointId(item, hexParam(d.params, "站地址"));
    const int32_t address = hexParam(item.params, "起始地址");
    const PacketRead* listing = nullptr;   // the first packet that names it
    const PacketRead* covering = nullptr;  // the first whose range holds its register
    for (size_t p = 0; p < reads.size(); ++p) {
        // A packet need not list the point to feed it: the register may lie in a gap of the
        // packet's range. So the identifier is compared with every packet before anything is
        // reported.
        if (reads[p].reaches(id)) return PollFinding();
        bool listed = false;
        for (size_t member : d.packets[p]) listed = listed || member == i;
        if (listed && !listing) listing = &reads[p];
        if (!covering && address >= reads[p].low && address <= reads[p].high) covering = &reads[p];
    }
    const std::string who = "item " + q(item.name);
    const std::string where = itemPath(channel, device, i);
    // A packet that lists the point is named in preference to one that merely spans its register.
    // In both cases the address is within the range, so what keeps the identifiers apart is the
    // code.
    const PacketRead* reply = listing ? listing : covering;
    if (!reply)
        return {where, who + " is in no packet, and no packet of device " + q(d.name) + " reads its register " +
                           hex(address) + ": it never receives a value"};
    // The path goes down to "写功能码" where the point has one and stops at its params where it does
    // not; an unlisted point is reported at the item itself.
    const std::string own = param(item, "写功能码");
    return {listing ? where + "/params" + (own.empty() ? "" : "/写功能码") : where,
            who + (listing ? ": the" : " is in no packet; the") + " reply to " + reply->name +
                " carries its register " + hex(address) + " under the read code " + q(reply->codeText) + ", but " +
                (own.empty() ? "it has no \"写功能码\"" : "its \"写功能码\" is " + q(own)) +
                ": it never receives a value"};
}

// The same point twice in one packet, or in two packets.
void listedTwice(const DeviceConfig& d, const std::vector<PacketRead>& reads, std::vector<PollFinding>& warnings) {
    // Item index to the first packet that lists it. emplace leaves an existing entry alone, so a
    // point in packets 0, 1 and 2 gives two warnings, both naming packet 0.
    std::map<size_t, size_t> firstPacket;
    for (size_t p = 0; p < d.packets.size(); ++p) {
        std::set<size_t> here;
        for (size_t k = 0; k < d.packets[p].size(); ++k) {
            const size_t i = d.packets[p][k];
            const std::string who = "item " + q(d.items[i].name);
            const std::string where = reads[p].where + "/" + std::to_string(k);
            // A repeat inside one packet ends here; without the continue it would find its own
            // packet in firstPacket and be reported as polled by two.
            if (!here.insert(i).second) {
                warnings.push_back({where, reads[p].name + " lists " + who + " twice; the second changes nothing"});
                continue;
            }
            const auto first = firstPacket.emplace(i, p);
            if (!first.second)
                warnings.push_back({where, who + " is in " + reads[first.first->second].name + " and in packet " +
                                               std::to_string(p) + ": both polls read its register, so it is "
                                               "updated twice per cycle"});
        }
    }
}

// A bit address only shapes a "B" point's value; any other type takes the whole register.
void bitAddressOutsideB(const DeviceConfig& d, size_t channel, size_t device, std::vector<PollFinding>& warnings) {
    for (size_t i = 0; i < d.items.size(); ++i) {
        const ItemConfig& item = d.items[i];
        const std::string type = param(item, "数据类型");
        // A point without "数据类型" is warned about as well, since an empty type is not "B".
        if (param(item, "位地址").empty() || type == "B") continue;
        warnings.push_back({itemPath(channel, device, i) + "/params/位地址",
                            "item " + q(item.name) + ": \"位地址\" " + q(param(item, "位地址")) +
                                " is read for data type \"B\" only; this " + q(type) +
                                " point takes the whole register"});
    }
}

bool checkDevice(const DeviceConfig& d, size_t channel, size_t device, PollFinding& refusal,
                 std::vector<PollFinding>& warnings) {
    // A device with neither items nor packets passes: the loops below have nothing to visit, so a
    // station can be configured without any points.
    if (!d.items.empty() && d.packets.empty()) {
        refusal = {devicePath(channel, device) + "/packets",
                   "device " + q(d.name) + " has " + std::to_string(d.items.size()) +
                       (d.items.size() == 1 ? " item" : " items") +
                       " but no packet, so it is never polled: list them in \"packets\", or leave \"packets\" "
                       "out to poll them all in one"};
        return false;
    }
    const std::vector<PacketRead> reads = packetReads(d, channel, device);
    // Has to come before the search for unreached points, which looks at ranges and identifiers
    // and takes it for granted that each request goes out.
    for (size_t p = 0; p < reads.size(); ++p) {
        if (sent(reads[p])) continue;
        const size_t first = d.packets[p].front();
        const ItemConfig& item = d.items[first];
        refusal = {d.packetsGiven ? reads[p].where + "/0" : itemPath(channel, device, first) + "/params",
                   reads[p].name + ": its first point " + q(item.name) + " has " + named(item, "功能码") +
                       " (function code " + std::to_string(functionOf(reads[p].code)) +
                       "), not a read code, so the plug-in builds no read request and the packet is never sent; "
                       "put a point whose \"功能码\" reads, such as \"30000\", first"};
        return false;
    }
    for (size_t i = 0; i < d.items.size(); ++i) {
        PollFinding f = unreached(d, channel, device, i, reads);
        if (!f.what.empty()) warnings.push_back(f);
    }
    listedTwice(d, reads, warnings);
    bitAddressOutsideB(d, channel, device, warnings);
    return true;
}

}  // namespace

uint32_t pointId(const ItemConfig& item, int32_t station) {
    // Built to be comparable with PacketRead::requestId: for station 2, code 0x30000 and address
    // 0x15 it is 0x30015 | 0x100000 = 0x130015, five above a request starting at 0x10.
    return (uint32_t(hexParam(item.params, "写功能码")) + uint32_t(hexParam(item.params, "起始地址"))) |
           uint32_t(station) << kStationShift;
}

// After a refusal, `warnings` still holds the findings of the devices before the refused one, but
// none for that device, because checkDevice returns before it looks for them.
bool checkPolls(const HostConfig& config, PollFinding& refusal, std::vector<PollFinding>& warnings) {
    for (size_t c = 0; c < config.channels.size(); ++c)
        for (size_t d = 0; d < config.channels[c].devices.size(); ++d)
            if (!checkDevice(config.channels[c].devices[d], c, d, refusal, warnings)) return false;
    return true;
}

std::string readSizeProblem(const HostConfig& config, int most, const std::string& reason) {
    for (size_t c = 0; c < config.channels.size(); ++c) {
        for (size_t d = 0; d < config.channels[c].devices.size(); ++d) {
            const DeviceConfig& device = config.channels[c].devices[d];
            for (const PacketRead& r : packetReads(device, c, d)) {
                if (r.count() <= most && r.count() <= kCountLimit) continue;
                const std::string head = config.path + ": " + r.where + ": " + r.name + " reads registers " +
                                         hex(r.low) + " to " + hex(r.high) + ", " + std::to_string(r.count()) +
                                         " of them";
                // Told ahead of the `most` limit, since past 16 bits the request would carry a
                // different count, not just a large one.
                if (r.count() > kCountLimit)
                    return head + ", more than the 16 bits of a read request's count hold, so it would ask for " +
                           std::to_string(r.count() & kCountLimit) + "; split it into packets of at most " +
                           std::to_string(most) + " registers";
                return head + "; " + reason + ": split it into packets of at most " + std::to_string(most) +
                       " registers";
            }
        }
    }
    return std::string();
}

std::string simulatedAllocationProblem(const HostConfig& config) {
    std::set<int32_t> stations;
    for (const ChannelConfig& c : config.channels)
        for (const DeviceConfig& d : c.devices) stations.insert(hexParam(d.params, "站地址"));
    // Checked in the order of allocation, so a configuration lacking both stations is told about
    // station 1 first.
    for (int32_t station : {1, 2}) {
        if (stations.count(station)) continue;
        return config.path + ": /channels: no device has \"站地址\" \"" + std::to_string(station) +
               "\": the plug-in polls nothing before station 1 and then station 2 have answered its "
               "allocation, and the simulated stations are the configuration's devices; add a device for "
               "station " + std::to_string(station) + " (it needs no items)";
    }
    return std::string();
}

}  // namespace tools
