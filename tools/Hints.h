// What the host says on standard error when a run ends without a single value updated (exit
// status 3): what it saw come back (nothing, answers naming the wrong station, short
// replies...) and, where that is all it can tell, where to look. A dead bus looks like
// success otherwise: every poll goes out, and nothing comes back.
#pragma once

#include <string>
#include <vector>

#include "Decoder.h"
#include "Host.h"
#include "Model.h"
#include "Stations.h"

namespace tools {

struct HintFacts {
    const HostCounters* counters = nullptr;
    const SimFaults* faults = nullptr;  // null unless the stations were simulated
    bool replay = false;
    bool deliverShortReplies = false;
    std::string pluginStdout;  // where the plug-in's lines went
};

// "no value was updated in 20 cycles: every reply was dropped (--drop-rate 1)".
std::string noValueHint(const HintFacts& facts, long cycles);

// The same for a --decode or --listen that updated no value: what the frames held.
std::string noDecodedValueHint(const Decoder& decoder, bool deliverShortReplies, long timeoutMs);

// The points that never received a value while others did, for one warning line; empty
// when every point received one.
std::vector<std::string> pointsNeverUpdated(const PointValues& values, const Model& model);

}  // namespace tools
