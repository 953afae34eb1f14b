// A decode (--decode TRACE, --listen IFACE): the frames of another host's polls, from a trace
// or a live interface, through the plug-in in its sandbox, into the values that host got;
// nothing is sent.
//
//   open the source  the trace, read through once when it is a file, or the interface;
//                    recorded with --record
//   start            the session (Session.h) and the Decoder (Decoder.h)
//   the loop         frame by frame until the source ends or a signal comes
//   the finish       the trace and the log copy, the summary, and the exit status
#pragma once

#include "Model.h"
#include "Options.h"

namespace tools {

// The decode of `opt` into the checked configuration's model; its exit status
// (ExitStatus.h).
int decodeRun(const Options& opt, Model& model);

}  // namespace tools
