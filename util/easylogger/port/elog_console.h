// Console sink: standard output.
#pragma once

#include "util/easylogger/inc/elog_sink.h"

extern const ElogSink elog_console_sink;
