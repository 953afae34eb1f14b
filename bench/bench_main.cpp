// Entry of the benchmark program: the private environment first (log file and GPIO file on
// tmpfs, own semaphore key, standard output to /dev/null), then one component so that
// logging is set up before any benchmark runs. Results go to standard error, and to
// --benchmark_out when given.
#include <benchmark/benchmark.h>

#include <iostream>

#include "BenchEnv.h"
#include "service/impl/ProtocolImpl.h"

int main(int argc, char** argv) {
    if (benchenv::refuseUnlessIsolated(argv[0])) return 2;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchenv::prepare();

    IUnknown* first = CreateInstance();  // sets logging up for the whole process

    benchmark::ConsoleReporter console;
    console.SetOutputStream(&std::cerr);
    console.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&console);
    benchmark::Shutdown();
    if (first) first->release();
    elog_flush();
    return 0;
}
