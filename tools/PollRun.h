// A run of can_tulk_host that polls: the plug-in against the simulated stations, a replayed
// trace (--replay) or a SocketCAN interface (--iface), as the host service runs it.
//
//   open the bus     the one the command line names, recorded with --record
//   start            the session (Session.h) and the poll loop of Host.h on the bus
//   the loop         cycles until a signal, --cycles, the end of a replay or a failure;
//                    the --write values go out once the allocation has finished
//   the finish       the trace and the log copy, the summary, and the exit status
#pragma once

#include "Config.h"
#include "Model.h"
#include "Options.h"

namespace tools {

// The run of `opt` on the checked configuration and its model; its exit status
// (ExitStatus.h).
int pollRun(const Options& opt, const HostConfig& config, Model& model);

}  // namespace tools
