// Reply bytes -> register values, frame by frame in the slot layout of Frame.h. Bit 31 of a
// frame identifier is kept in the keys, so flagged frames sort first (keys compare as signed
// numbers).
#include <algorithm>
#include <cstdint>

#include "Frame.h"
#include "ProtocolImpl.h"

namespace {

using frame::kIdLen;
using frame::kRegsPerFrame;
using frame::kSlotLen;
using frame::registerAt;
using frame::registerKey;

constexpr int32_t kMissingRegister = 0xFFFF;

// Whether bytes [pos, pos + n) lie within the len bytes received. Wide arithmetic, so that no
// count or position can wrap into a false yes.
bool within(int64_t pos, int64_t n, int32_t len) { return pos >= 0 && pos + n <= len; }

// The set as decoded so far, settled first; a set nobody logs settles once, at the end.
void logSoFar(ProtocolImpl::DataSet& set) {
    if (!CT_LOG_ENABLED(ELOG_LVL_INFO)) return;
    set.settle();
    ProtocolImpl::logDataSet(set);
}

}  // namespace

void ProtocolImpl::logDataSet(const DataSet& set) {
    if (!CT_LOG_ENABLED(ELOG_LVL_INFO)) return;
    for (const auto& entry : set)
        CT_LOG_I("addrFrame = 0x%x, value = 0x%x", static_cast<unsigned>(entry.first),
                 static_cast<unsigned>(entry.second));
}

ProtocolImpl::DataSet ProtocolImpl::retDataSet(Packet* packet, Item* item, uint8_t* buf,
                                               int32_t len) {
    const int32_t count = regRange(packet, item).count();
    const int32_t valid = getRealValidLen(count);
    CT_LOG_I("regNum:%d,dataLen:%d", count, valid);
    if (valid > kSlotLen) return handleDataGreater(buf, len, count, valid);
    return handleDataLess(buf, len, count, valid);
}

// One frame: registers the reply is too short for read as 0xFFFF, so the items see that the
// station answered short. Without the frame identifier there is no key to store them under.
// A frame holds four registers at most; only a wrapped count from an absurd address range
// asks for more, and it would otherwise fill the set with millions of defaults.
ProtocolImpl::DataSet ProtocolImpl::handleDataLess(const uint8_t* buf, int32_t len,
                                                   int32_t regCount, int32_t /*validLen*/) {
    DataSet set;
    if (!within(0, kIdLen, len)) {
        CT_LOG_I("handleDataLess");
        return set;
    }
    const uint32_t id = getRealFrame(buf, 0);
    CT_LOG_I("handleDataLess");
    set.reserve(kRegsPerFrame);
    for (int64_t i = 0; i < regCount && i < kRegsPerFrame; ++i) {
        const int32_t key = registerKey(id, i);
        if (within(kIdLen + 2 * i, 2, len)) {
            set.add(key, registerAt(buf, kIdLen + 2 * i));
        } else {
            CT_LOG_I("Data insufficient for regNum %d, setting default value 0xFFFF",
                     static_cast<int>(i));
            set.add(key, kMissingRegister);
            CT_LOG_I("Added to dataSet: addrFrame=0x%x, value=0x%x", key, kMissingRegister);
        }
    }
    logSoFar(set);
    set.settle();
    return set;
}

// Several frames, each keyed from its own identifier; a later frame with the same or an
// overlapping identifier overwrites. A host may hand over a short last frame as the bytes it
// really carries (18 bytes for 5 registers), so every frame whose identifier was received
// gives the registers whose two bytes were received, up to the packet's count.
ProtocolImpl::DataSet ProtocolImpl::handleDataGreater(const uint8_t* buf, int32_t len,
                                                      int32_t regCount, int32_t /*validLen*/) {
    DataSet set;
    if (len > 0 && regCount > 0) {  // room for what the reply can carry, at once
        const int64_t frames = (static_cast<int64_t>(len) + kSlotLen - 1) / kSlotLen;
        set.reserve(static_cast<size_t>(std::min<int64_t>(regCount, frames * kRegsPerFrame)));
    }
    int32_t remaining = regCount;
    for (int64_t offset = 0; within(offset, kIdLen, len); offset += kSlotLen) {
        const uint32_t id = getRealFrame(buf, static_cast<int>(offset));
        for (int64_t k = 0; k < kRegsPerFrame && remaining > 0; ++k) {
            const int64_t pos = offset + kIdLen + 2 * k;
            if (!within(pos, 2, len)) break;
            set.add(registerKey(id, k), registerAt(buf, pos));
            --remaining;
        }
        logSoFar(set);
    }
    set.settle();
    return set;
}
