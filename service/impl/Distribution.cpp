// Register values -> items. Each register of a reply is offered to the items that the read
// poll indexed under its identifier; setData then stores it only into the items whose own
// identifier (built from the polled device's station) is the register's.
#include <cstdint>
#include <iterator>
#include <string>

#include "Codec.h"
#include "Frame.h"
#include "NumberText.h"
#include "ParamKeys.h"
#include "ProtocolImpl.h"

namespace {

using namespace paramkey;

// The parameters an offer reads, in the order their lines stand in the log.
enum OfferParam { kOfferWriteCode, kOfferStart, kOfferType, kOfferOrder, kOfferBits, kOfferParams };
const ParamKeySet<kOfferParams> kOfferKeys({&kWriteFuncCode, &kStartAddress, &kDataType,
                                            &kByteOrder, &kBitAddress});

// Reply byte i for the log line, or 0 where the reply is shorter.
unsigned replyByte(const uint8_t* buf, int32_t len, int32_t i) { return i < len ? buf[i] : 0u; }

// The whole index, listed for every register; the list only feeds the log. The address goes
// into a 32-bit field: the whole pointer on the controller. Out of line, so that the loop
// has its registers to itself and leaves the reply loop's alone.
[[gnu::noinline]] void logIndex(const ProtocolImpl::ItemIndex& index) {
    for (const auto& indexed : index)
        CT_LOG_I("缓存条目中的缓存地址:0x%x,0x%x", indexed.first,
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(indexed.second)));
}

// Offers one register value to the index entries under lookupKey; made twice, with the lines
// and without them (kLines), so that an offer at a level without info lines tests none.
template <bool kLines>
bool offer(int32_t station, const ProtocolImpl::ItemIndex& index, int32_t lookupKey, int32_t id,
           int32_t value, UpdateClock& clock) {
    const auto range = index.equal_range(lookupKey);
    // The count of entries left only feeds the lines, so it is kept only while they are written.
    size_t left = kLines ? static_cast<size_t>(std::distance(range.first, range.second)) : 0;
    CT_LOG_I_IF(kLines, "Number of items with ID 0x%x: %zu", lookupKey, left);
    for (auto entry = range.first; entry != range.second; ++entry) {
        CT_LOG_I_IF(kLines, "Processing item %zu for ID 0x%x", left, lookupKey);
        if (kLines) --left;
        Item* item = entry->second;
        if (item == nullptr) {
            CT_LOG_I_IF(kLines, "......item== NULL......");
            return false;
        }
        CT_LOG_I_IF(kLines, "Item and Device are valid");
        // Read afresh at every offer, all in one walk of the point's map: the host may change a
        // point's parameters between any two calls.
        const std::string* texts[kOfferParams];
        kOfferKeys.find(item->params, texts);
        const std::string& writeCode = *texts[kOfferWriteCode];
        const std::string& start = *texts[kOfferStart];
        int32_t f, s;
        if (kLines) {  // with the lines the lookups write
            f = ProtocolImpl::iGetItemParaConfig(kWriteFuncCode, writeCode);
            s = ProtocolImpl::iGetItemParaConfig(kStartAddress, start);
            ProtocolImpl::sGetItemParaConfig(kDataType, *texts[kOfferType]);
            ProtocolImpl::sGetItemParaConfig(kByteOrder, *texts[kOfferOrder]);
            ProtocolImpl::sGetItemParaConfig(kBitAddress, *texts[kOfferBits]);
        } else {
            f = parseHex32(writeCode);
            s = parseHex32(start);
        }
        const Codec codec = codecOf(*texts[kOfferType], *texts[kOfferOrder]);
        CT_LOG_I_IF(kLines, "t_iId = 0x%x,t_iaddr =%d,",
                    static_cast<uint32_t>(f) + static_cast<uint32_t>(s), station);
        const int32_t paraData = static_cast<int32_t>(
            frame::registerId(static_cast<uint32_t>(f), static_cast<uint32_t>(s), station));
        const int16_t v = static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFF));
        CT_LOG_I_IF(kLines, "设置的数据buf=%d,paraID = 0x%x", v, paraData);
        ProtocolImpl::setDataLines<kLines>(item, v, id, paraData, codec, *texts[kOfferBits],
                                           clock);
    }
    return true;
}

// Every register of the set offered to the channel's index (null: the channel has none).
template <bool kLines>
int distribute(const ProtocolImpl::DataSet& set, const UuidText& channelId,
               const ProtocolImpl::ItemIndex* index, int32_t station) {
    UpdateClock clock;  // the reply's updates, stamped within microseconds of each other
    for (const auto& entry : set) {
        CT_LOG_I_IF(kLines, "addData.size=%d", static_cast<int>(set.size()));
        const int32_t key = entry.first;
        const int32_t id = frame::withoutFrameType(key);
        CT_LOG_I_IF(kLines, "Processing data pair with ID: 0x%x", id);
        if (index == nullptr) {
            CT_LOG_I_IF(kLines, "m_tmpItems.count(pC->getBase().getObjid().toString()) <0");
            return 1;
        }
        CT_LOG_I_IF(kLines, "Found temporary items for Channel ID: %s", channelId.text);
        if (kLines) logIndex(*index);
        CT_LOG_I_IF(kLines, "Temporary items size: %zu", index->size());

        if (!offer<kLines>(station, *index, id, id, entry.second, clock)) return 1;
        // Items of frame type "1" are indexed with bit 31 set; a register that arrives in a
        // flagged frame reaches them too, after the unflagged items of the same register.
        if (key != id && !offer<kLines>(station, *index, key, id, entry.second, clock)) return 1;
    }
    return 0;
}

}  // namespace

// Returns false when the index holds a null item pointer: the rest of the reply is dropped
// then.
bool ProtocolImpl::offerValue(int32_t station, const ItemIndex& index, int32_t lookupKey,
                              int32_t id, int32_t value, UpdateClock& clock) {
    if (CT_LOG_ENABLED(ELOG_LVL_INFO))
        return offer<true>(station, index, lookupKey, id, value, clock);
    return offer<false>(station, index, lookupKey, id, value, clock);
}

// The channel's index and the polled device's station cannot change during the call (the host
// changes no parameter map during one), so both are looked up once per reply, not per
// register.
int ProtocolImpl::normalDatasResponse(Device* device, Packet* packet, Item* item, uint8_t* buf,
                                      int32_t len) {
    Channel* channel = device->channel;
    if (channel == nullptr) {
        CT_LOG_E("%s, 父通道为空, 无法进行数据解析", device->name.c_str());
        return 1;
    }
    const DataSet set = retDataSet(packet, item, buf, len);
    CT_LOG_I("pbuf[4]= 0x%x,pbuf[5] = 0x%x,pbuf[6] = 0x%x,pbuf[7] = 0x%x", replyByte(buf, len, 4),
             replyByte(buf, len, 5), replyByte(buf, len, 6), replyByte(buf, len, 7));
    if (set.empty()) return 0;
    logDataSet(set);

    const UuidText channelId = uuidText(channel->getBase().getObjid());
    const auto found = findItemIndex(channelId);
    const ItemIndex* index = found == m_tmpItems.end() ? nullptr : &found->second;
    const int32_t station = parseHex32(paramText(device->params, kStationAddress));
    if (CT_LOG_ENABLED(ELOG_LVL_INFO)) return distribute<true>(set, channelId, index, station);
    return distribute<false>(set, channelId, index, station);
}
