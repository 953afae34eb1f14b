// The component: one object per CreateInstance, holding all protocol state that outlives a
// call (allocation state machine, per-channel item index, write cache). The host calls one
// object from one thread at a time, so nothing here is locked.
//
// Where to find what:
//   ProtocolImpl.cpp   factory, interface query, reference counting, the four operations'
//                      results when memory runs out inside them (EntryGuard.h)
//   Frame.h/.cpp       frame layout: identifiers, frame bytes, reply lengths, commState codes
//   Params.cpp         item parameters and the register range of a packet
//   Allocation.cpp     GPIO pulse and station address allocation (onRead states 0-2)
//   ReadRequest.cpp    read request and item index (onRead state 3)
//   Reply.cpp          reply acceptance and routing (isResponseOK, onResponse)
//   DataSet.h/.cpp     reply bytes -> register values
//   Distribution.cpp   register values -> items
//   Conversion.cpp     one register value -> one item value (setData)
//   Codec.cpp          data types and byte orders: register -> value text, value -> frame bytes
//   ItemValue.cpp      the item value update (the plug-in's copy of Item::setValue)
//   Write.cpp          write frames (onWrite)
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "Codec.h"
#include "DataSet.h"
#include "Log.h"
#include "NumberText.h"
#include "interface/ProtocolI.h"

class ProtocolImpl : public ProtocolI {
public:
    // The two data bytes of the last write frame per function-code text.
    struct candata {
        uint8_t byte4 = 0;
        uint8_t byte5 = 0;
    };

    // Composed CAN identifier -> 16-bit register value (0..0xFFFF), ascending signed keys.
    using DataSet = ::DataSet;
    // Composed CAN identifier -> items of one channel; equal keys keep insertion order.
    using ItemIndex = std::multimap<int32_t, Item*>;

    static bool hasInit;

    ProtocolImpl() = default;
    ~ProtocolImpl() override = default;

    // IUnknown
    int32_t queryInterface(const _GUID& iid, void** out) override;
    int32_t addRef() override;
    int32_t release() override;
    int32_t getVersion() override;

    // ProtocolI. No exception leaves them: when memory runs out inside one, it logs an error
    // line and returns 1 (ProtocolImpl.cpp says what each leaves behind).
    int onRead(Device* device, Packet* packet, Item* item, uint8_t* buf, int32_t& len) override;
    int onWrite(Device* device, Packet* packet, Item* item, uint8_t* buf, int32_t& len,
                std::string value, uint32_t flags) override;
    int isResponseOK(Device* device, Packet* packet, Item* item, uint8_t* buf,
                     int32_t len) override;
    int onResponse(Device* device, Packet* packet, Item* item, uint8_t* buf, int32_t len,
                   int& result) override;

    // The bodies of the four operations, which may throw std::bad_alloc.
    int nextRequest(Device* device, Packet* packet, Item* item, uint8_t* buf, int32_t& len);
    int writeFrame(Device* device, Packet* packet, Item* item, uint8_t* buf, int32_t& len,
                   const std::string& value);
    int replyComplete(Device* device, Packet* packet, Item* item, int32_t len);
    int takeReply(Device* device, Packet* packet, Item* item, uint8_t* buf, int32_t len);

    // Frame layout
    uint8_t retBigEndian(uint32_t value, int shift);
    uint32_t getRealFrame(const uint8_t* buf, int pos);
    int32_t getRealValidLen(int32_t regCount);

    // Item parameters and register range
    std::string sGetItemParaConfig(Item* item, const std::string& key);
    int32_t iGetItemParaConfig(Item* item, const std::string& key);
    // The same for a text already found (a point's parameters read in one walk), with the
    // same lines; the text is not copied.
    static const std::string& sGetItemParaConfig(const std::string& key,
                                                 const std::string& value);
    static int32_t iGetItemParaConfig(const std::string& key, const std::string& text);
    int32_t getRegAddrMax(Packet* packet, Item* item);
    int32_t getRegAddrMin(Packet* packet, Item* item);
    struct RegRange {
        int32_t max;
        int32_t min;
        // Registers the range spans, max - min + 1, wrapping like the controller's 32-bit
        // arithmetic even for an absurd range.
        int32_t count() const {
            return static_cast<int32_t>(static_cast<uint32_t>(max) - static_cast<uint32_t>(min) +
                                        1u);
        }
    };
    // getRegAddrMax and getRegAddrMin in one pass, with their lines: the one computation of
    // the packet's register range for the read request, the length check and the data set.
    RegRange regRange(Packet* packet, Item* item);

    // Station address allocation
    int set_gpio_value(const std::string& path, const std::string& value);
    void initIO();
    void sendAllocFrame(uint8_t* buf, int station, int32_t& len);
    void ioResponse(Packet* packet, Item* item, uint8_t* buf, int32_t len);
    DataSet retIoDataSet(Packet* packet, Item* item, uint8_t* buf, int32_t len);
    DataSet handleIoData(uint8_t* buf);
    void proceessReplyFrame(int id, int datas);

    // Read poll after allocation (onRead state 3)
    int readRequest(Device* device, Packet* packet, Item* item, uint8_t* buf, int32_t& len,
                    const UuidText& channelKey);
    int buildItemIndex(Device* device);
    int buildItemIndex(Device* device, const UuidText& channelKey);
    // The channel's entry in m_tmpItems, or its end.
    std::map<std::string, ItemIndex>::iterator findItemIndex(const UuidText& channelKey);

    // Reply acceptance
    int retStateResponse(Packet* packet, Item* item, int32_t len);

    // Data set extraction
    // One "addrFrame" line per entry, in key order: the one form in which an allocation reply
    // and a read reply show their registers in the log.
    static void logDataSet(const DataSet& set);
    DataSet retDataSet(Packet* packet, Item* item, uint8_t* buf, int32_t len);
    DataSet handleDataLess(const uint8_t* buf, int32_t len, int32_t regCount, int32_t validLen);
    DataSet handleDataGreater(const uint8_t* buf, int32_t len, int32_t regCount,
                              int32_t validLen);

    // Distribution and conversion
    int normalDatasResponse(Device* device, Packet* packet, Item* item, uint8_t* buf,
                            int32_t len);
    bool offerValue(int32_t station, const ItemIndex& index, int32_t lookupKey, int32_t id,
                    int32_t value, UpdateClock& clock);
    void setData(Item* item, int16_t value, int32_t receiveData, int32_t paraData,
                 std::string dataType, std::string byteOrder, std::string bitAddress);
    // The same with the point's data type and byte order already parsed into their codec, and
    // the clock of the call's updates.
    void setData(Item* item, int16_t value, int32_t receiveData, int32_t paraData,
                 const Codec& codec, const std::string& bitAddress, UpdateClock& clock);
    // The same, its own lines written only with kLines (the conversion's lines are the
    // codec's and follow the level as ever).
    template <bool kLines>
    static void setDataLines(Item* item, int16_t value, int32_t receiveData, int32_t paraData,
                             const Codec& codec, const std::string& bitAddress,
                             UpdateClock& clock);

    // Decimal text of a register for byte order "BA" (as it stood in the frame) or "AB"
    // (its two bytes exchanged); empty text for any other byte order. The second form gives
    // the number the text shows. Inline here, so its log lines name merge16 and this header.
    static inline std::string merge16(int16_t value, std::string byteOrder) {
        const RegisterValue word = merge16(value, byteOrderOf(byteOrder));
        return word.stored ? registerText(word.number).str() : std::string();
    }
    static inline RegisterValue merge16(int16_t value, ByteOrder order) {
        if (order == ByteOrder::kBA) {
            CT_LOG_I("BA-merge16 t_str= %s", registerText(value).text);
            return registerValue(value);
        }
        if (order == ByteOrder::kAB) {
            const uint16_t raw = static_cast<uint16_t>(value);
            const int16_t swapped =
                static_cast<int16_t>(static_cast<uint16_t>((raw << 8) | (raw >> 8)));
            CT_LOG_I("AB-merge16 t_str= %s", registerText(swapped).text);
            return registerValue(swapped);
        }
        return RegisterValue();
    }

    // Members, in this order; the destructor releases them in reverse.
    int32_t m_refCount = 0;
    std::map<std::string, candata> m_canData;
    std::map<std::string, ItemIndex> m_tmpItems;
    int32_t m_version = 100;
    int32_t m_allocDone = 0;
    int32_t m_lastReplyId = 0;
    int32_t m_currentId = 1;
    int32_t m_maxId = 0;
    int32_t m_allocDir = 0;
    int32_t m_allocParam = 0;
    int32_t m_waitCount = 0;
    std::string m_gpioValuePath = "/sys/class/gpio/gpio436/value";
    std::string m_gpioOne = "1";
    std::string m_gpioZero = "0";
    int32_t m_ioStep = 0;
    int32_t m_state = 0;
};
