// The item value update, the one way a value reaches a data point: the plug-in's own copy of
// Item::setValue, with the same steps and bytes, its number texts written without the C
// library's formatting.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>

#include "HostModel.h"

// How the update reads the raw text: as a base-10 integer (a fraction is cut off) or as a
// floating-point number. The point's data type decides (Codec.h).
enum class ValueReading : uint8_t { kInteger, kReal };

// Stores the raw value text into the point, scaled from the raw into the engineering range,
// and stamps it with the clock sample (null: the wall clock). An empty text changes nothing.
// The caller must not hold the point's mutex. When memory runs out, throws std::bad_alloc
// with the point unchanged and its mutex free.
void storeValue(Item& item, const std::string& text, ValueReading reading,
                const struct timeval* clock = nullptr);
