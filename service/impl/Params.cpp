// Item parameters stay texts in the host's maps and are read at every use; a missing key is
// empty text and is never added to the map.
#include "NumberText.h"
#include "ParamKeys.h"
#include "ProtocolImpl.h"

namespace {

// The start address sorts after every other key the plug-in reads, so in a point's usual map
// it is the last entry, which is looked at first. A packet's range reads it from every point
// in every call of a poll, so its key is compared as a literal, in a few words, in the loop
// itself.
[[gnu::always_inline]] inline int32_t startAddress(const Item* item) {
    const ParamMap& params = item->params;
    if (!params.empty()) {
        const auto last = std::prev(params.end());
        if (isText(last->first, paramkey::kStartAddressText)) return parseHex32(last->second);
    }
    return parseHex32(paramText(params, paramkey::kStartAddress));
}

// The lines getRegAddrMin writes around its result; the per-item lines only feed the log, so
// their loop runs only when info lines are written.
void logMinimum(const Packet* packet, int32_t first, int32_t result) {
    CT_LOG_I("Initial minimum register address value: 0x%x", first);
    if (CT_LOG_ENABLED(ELOG_LVL_INFO))
        for (size_t i = 0; i < packet->items.size(); ++i) CT_LOG_I("Processing item %zu", i);
    CT_LOG_I("最小的寄存器起始地址:0x%x", result);
}

}  // namespace

std::string ProtocolImpl::sGetItemParaConfig(Item* item, const std::string& key) {
    return sGetItemParaConfig(key, paramText(item->params, key));
}

int32_t ProtocolImpl::iGetItemParaConfig(Item* item, const std::string& key) {
    return iGetItemParaConfig(key, paramText(item->params, key));
}

const std::string& ProtocolImpl::sGetItemParaConfig(const std::string& key,
                                                    const std::string& value) {
    CT_LOG_I("%s: %s", key.c_str(), value.c_str());
    return value;
}

int32_t ProtocolImpl::iGetItemParaConfig(const std::string& key, const std::string& text) {
    CT_LOG_I("%s: %s", key.c_str(), text.c_str());
    const int32_t value = parseHex32(text);
    CT_LOG_I("retV:0x%x", value);
    return value;
}

int32_t ProtocolImpl::getRegAddrMax(Packet* packet, Item* /*item*/) {
    int32_t result = -1;
    for (const Item* it : packet->items) {
        const int32_t addr = startAddress(it);
        if (addr > result) result = addr;
    }
    CT_LOG_I("最大的起始地址:0x%x", result);
    return result;
}

// A packet without items has no first address; it gives the same -1 as getRegAddrMax, so a
// caller sees an empty range rather than a read outside the list.
int32_t ProtocolImpl::getRegAddrMin(Packet* packet, Item* /*item*/) {
    CT_LOG_I("Items size: %zu", packet->items.size());
    if (packet->items.empty()) {
        CT_LOG_I("最小的寄存器起始地址:0x%x", -1);
        return -1;
    }
    const int32_t first = startAddress(packet->items[0]);
    int32_t result = first;
    for (const Item* it : packet->items) {
        const int32_t addr = startAddress(it);
        if (addr < result) result = addr;
    }
    logMinimum(packet, first, result);
    return result;
}

// getRegAddrMax, then getRegAddrMin, with their lines in that order, reading every start
// address once instead of twice.
ProtocolImpl::RegRange ProtocolImpl::regRange(Packet* packet, Item* /*item*/) {
    RegRange range{-1, -1};
    const std::vector<Item*>& items = packet->items;
    for (size_t i = 0; i < items.size(); ++i) {
        const int32_t addr = startAddress(items[i]);
        if (addr > range.max) range.max = addr;
        if (i == 0 || addr < range.min) range.min = addr;
    }
    CT_LOG_I("最大的起始地址:0x%x", range.max);
    CT_LOG_I("Items size: %zu", items.size());
    if (items.empty()) {
        CT_LOG_I("最小的寄存器起始地址:0x%x", -1);
        return range;
    }
    if (CT_LOG_ENABLED(ELOG_LVL_INFO)) logMinimum(packet, startAddress(items[0]), range.min);
    return range;
}
