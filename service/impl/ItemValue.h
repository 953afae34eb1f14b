// The item value update, the one way a value reaches a data point: the plug-in's own copy of
// Item::setValue, with the same steps and bytes, its number texts written without the C
// library's formatting.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "interface/HostModel.h"

// How the update reads the raw text: as a base-10 integer (a fraction is cut off) or as a
// floating-point number. The point's data type decides (Codec.h).
enum class ValueReading : uint8_t { kInteger, kReal };

// The wall clock as the updates of one host call read it: a sample for every update (or the
// sample given), and the local calendar time of a sample's second, worked out once for every
// second the call's updates fall in rather than once per update.
//
// The calendar time of a second is the same for every sample in it as long as the time zone
// stays as it is, and the only thing this relies on is that the zone does not change while one
// host call runs. Nothing of it outlives the call (one lives on the stack of each call), so a
// zone the host sets between two calls (TZ and tzset) shows in the next call's updates, as it
// would without it. A zone another thread sets while a reply is being stored shows from the
// next second or the next call on: without the cache it would show from some update of this
// reply, a race either way. A change of summer time falls on a second's boundary and shows at
// once.
class UpdateClock {
public:
    // Room for "%04d-%02d-%02d %02d:%02d:%02d,": six numbers of up to 11 characters each.
    static constexpr size_t kSecondTextMax = 6 * 12;

    explicit UpdateClock(const struct timeval* sample = nullptr) : given_(sample) {}
    UpdateClock(const UpdateClock&) = delete;
    UpdateClock& operator=(const UpdateClock&) = delete;

    // The wall clock now, or the sample given.
    struct timeval sample() const;

    // "%04d-%02d-%02d %02d:%02d:%02d," of the local time of `seconds` at out (room for
    // kSecondTextMax); returns the end.
    char* putSecond(char* out, time_t seconds);

private:
    const struct timeval* given_;
    bool known_ = false;
    time_t seconds_ = 0;
    size_t size_ = 0;
    char text_[kSecondTextMax] = {};
};

// Stores the raw value text into the point, scaled from the raw into the engineering range,
// and stamps it with the clock sample given (null: the wall clock). An empty text changes
// nothing. The caller must not hold the point's mutex. When memory runs out, throws
// std::bad_alloc with the point unchanged and its mutex free.
void storeValue(Item& item, const std::string& text, ValueReading reading,
                const struct timeval* clock = nullptr);

// The same for a raw value that is a decimal integer, with a sample of the call's clock: its
// text would read as this number whether as an integer or as a double, so the number is
// stored without a text.
void storeValue(Item& item, int32_t raw, UpdateClock& clock);
