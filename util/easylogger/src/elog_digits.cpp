// The tables of the hot path's digits (elog_digits.h), made by the compiler.
#include "util/easylogger/inc/elog_digits.h"

namespace elog_digits {

constexpr Pairs kPairs{};
constexpr HexPairs kLowerHex{"0123456789abcdef"};
constexpr HexPairs kUpperHex{"0123456789ABCDEF"};
constexpr Triples kTriples{};

}  // namespace elog_digits
