// Item parameters stay texts in the host's maps and are read at every use; a missing key is
// empty text and is never added to the map.
#include "NumberText.h"
#include "ProtocolImpl.h"

namespace {
const char* const kStartAddress = "起始地址";
}

std::string ProtocolImpl::sGetItemParaConfig(Item* item, std::string key) {
    const std::string value = paramText(item->params, key);
    CT_LOG_I("%s: %s", key.c_str(), value.c_str());
    return value;
}

int32_t ProtocolImpl::iGetItemParaConfig(Item* item, std::string key) {
    const std::string text = paramText(item->params, key);
    CT_LOG_I("%s: %s", key.c_str(), text.c_str());
    const int32_t value = parseHex32(text);
    CT_LOG_I("retV:0x%x", value);
    return value;
}

int32_t ProtocolImpl::getRegAddrMax(Packet* packet, Item* /*item*/) {
    int32_t result = -1;
    for (Item* it : packet->items) {
        const int32_t addr = parseHex32(paramText(it->params, kStartAddress));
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
    int32_t result = parseHex32(paramText(packet->items[0]->params, kStartAddress));
    CT_LOG_I("Initial minimum register address value: 0x%x", result);
    for (size_t i = 0; i < packet->items.size(); ++i) {
        CT_LOG_I("Processing item %zu", i);
        const int32_t addr = parseHex32(paramText(packet->items[i]->params, kStartAddress));
        if (addr < result) result = addr;
    }
    CT_LOG_I("最小的寄存器起始地址:0x%x", result);
    return result;
}
