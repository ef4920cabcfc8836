#pragma once

#include <QCoreApplication>

#include <benchmark/benchmark.h>

// The whole of a benchmark program's main without a GUI: the benchmarks the
// command line names, run inside a QCoreApplication (the clients' event loop).
inline int runBenchmarks(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
