// One register value -> one item value. The value is stored only when the identifier it
// arrived under is the item's own; the codec of the point's data type and byte order
// (Codec.cpp) makes the text.
#include "Codec.h"
#include "ItemValue.h"
#include "ProtocolImpl.h"

void ProtocolImpl::setData(Item* item, int16_t value, int32_t receiveData, int32_t paraData,
                           std::string dataType, std::string byteOrder, std::string bitAddress) {
    UpdateClock clock;
    setData(item, value, receiveData, paraData, codecOf(dataType, byteOrder), bitAddress, clock);
}

// Every text a codec gives is a decimal integer, which reads as the same number whether the
// update takes it as an integer or as a double: the number goes to the update as it is.
void ProtocolImpl::setData(Item* item, int16_t value, int32_t receiveData, int32_t paraData,
                           const Codec& codec, const std::string& bitAddress,
                           UpdateClock& clock) {
    setDataLines<true>(item, value, receiveData, paraData, codec, bitAddress, clock);
}

template <bool kLines>
void ProtocolImpl::setDataLines(Item* item, int16_t value, int32_t receiveData, int32_t paraData,
                                const Codec& codec, const std::string& bitAddress,
                                UpdateClock& clock) {
    CT_LOG_I_IF(kLines, "receiveData:0x%x,paraData:0x%x", receiveData, paraData);
    if (receiveData != paraData) return;
    CT_LOG_I_IF(kLines, "ID匹配，处理数据");
    const RegisterValue raw = codec.decode(value, bitAddress);
    if (raw.stored) storeValue(*item, raw.number, clock);
}

template void ProtocolImpl::setDataLines<true>(Item*, int16_t, int32_t, int32_t, const Codec&,
                                               const std::string&, UpdateClock&);
template void ProtocolImpl::setDataLines<false>(Item*, int16_t, int32_t, int32_t, const Codec&,
                                                const std::string&, UpdateClock&);
