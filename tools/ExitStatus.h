// The exit statuses of can_tulk_host and can_tulk_stations, as their --help and manual
// pages give them. Scripts tell a dead bus (3) from a broken run (1) and a wrong call (2).
//
// Where several apply to one run of the host, the first of these wins:
//   1  the run's own output is not whole (report, trace, log copy), or a replay broke off
//   3  not a single value was updated, by a run that ended as asked; a --write it kept
//      back is named too, since the dead bus is the cause of both
//   1  a --write was not sent (also after a signal: a script must not take it for done)
//   0  otherwise, a run ended by SIGINT, SIGTERM or SIGHUP included: it was cut short, so
//      its values are not judged
#pragma once

namespace tools {

constexpr int kExitDone = 0;      // the run ended as asked (cycles done, trace ended, a signal)
constexpr int kExitFailed = 1;    // an I/O or run-time failure: output lost, a write not sent
constexpr int kExitUsage = 2;     // a wrong command line or configuration; nothing ran
constexpr int kExitNoValues = 3;  // the run ended without a single value updated

}  // namespace tools
