#include <gtest/gtest.h>

#include "tools/Host.h"

using namespace tools;

// 1700000000 s since the epoch is 2023-11-14 22:13:20 UTC. The plug-in's stamp is local time
// in a zone the host need not know; its second of the minute and milliseconds, with the time
// the host saw it, give the instant.
TEST(HostStamp, LocalStampTextBecomesEpochMilliseconds) {
    struct Case {
        std::string stamp;
        int64_t seenMs;
        int64_t epochMs;
    } cases[] = {
        {"2023-11-14 22:13:20,123.456000", 1700000000500, 1700000000123},
        {"2023-11-15 06:13:20,123.456000", 1700000000500, 1700000000123},  // UTC+8
        {"2023-11-14 16:43:20,5.000000", 1700000000500, 1700000000005},  // UTC-5:30, no leading zeros
        // Seen in the next minute, or the next second.
        {"2023-11-14 22:13:59,900.000000", 1700000040200, 1700000039900},
        {"2023-11-14 22:13:19,999.999000", 1700000000000, 1699999999999},
        {"", 1700000000500, -1},
        {"2023-11-14 22:13:20", 1700000000500, -1},
        {"2023-11-14 22:13:20,1500.000000", 1700000000500, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(stampEpochMs(c.stamp, c.seenMs), c.epochMs) << c.stamp;
}
