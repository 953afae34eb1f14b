// Console sink: standard output.
#pragma once

#include "elog_sink.h"

extern const ElogSink elog_console_sink;
