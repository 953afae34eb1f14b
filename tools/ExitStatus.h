// The exit statuses of can_tulk_host and can_tulk_stations, as their --help and manual
// pages give them. Scripts tell a dead bus (3) from a broken run (1) and a wrong call (2).
#pragma once

namespace tools {

constexpr int kExitDone = 0;      // the run ended as asked (cycles done, trace ended, a signal)
constexpr int kExitFailed = 1;    // an I/O or run-time failure: output lost, a write not sent
constexpr int kExitUsage = 2;     // a wrong command line or configuration; nothing ran
constexpr int kExitNoValues = 3;  // the run ended without a single value updated

}  // namespace tools
