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
    CT_LOG_I("receiveData:0x%x,paraData:0x%x", receiveData, paraData);
    if (receiveData != paraData) return;
    CT_LOG_I("ID匹配，处理数据");
    const RegisterValue raw = codec.decode(value, bitAddress);
    if (raw.stored) storeValue(*item, raw.number, clock);
}
