// A deferred line that the deferred path cannot reproduce byte for byte must not compile,
// and the compiler's message must say to use elog_output. Compiled (never linked) once per
// case by tests/CMakeLists.txt: REFUSED_CASE 0 is a format that does compile.
#include <cwchar>

#include "util/easylogger/inc/elog.h"

void refused() {
    int n = 0;
    (void)n;
#if REFUSED_CASE == 0
    ELOG_OUTPUT_DEFERRED(ELOG_LVL_INFO, "can_tulk", "%.4s %s %d %*d", "abcd", "x", 1, 2, 3);
#elif REFUSED_CASE == 1
    ELOG_OUTPUT_DEFERRED(ELOG_LVL_INFO, "can_tulk", "failed: %m");
#elif REFUSED_CASE == 2
    ELOG_OUTPUT_DEFERRED(ELOG_LVL_INFO, "can_tulk", "%d%n", 1, &n);
#elif REFUSED_CASE == 3
    ELOG_OUTPUT_DEFERRED(ELOG_LVL_INFO, "can_tulk", "%2$s %1$d", 1, "x");
#elif REFUSED_CASE == 4
    ELOG_OUTPUT_DEFERRED(ELOG_LVL_INFO, "can_tulk", "%ls", L"wide");
#elif REFUSED_CASE == 5
    ELOG_OUTPUT_DEFERRED(ELOG_LVL_INFO, "can_tulk", "%600s", "text");
#elif REFUSED_CASE == 6
    ELOG_OUTPUT_DEFERRED(ELOG_LVL_INFO, "can_tulk", "%*s", 600, "text");
#endif
}
