// Linked into every benchmark program: the machine's load average goes into
// the context Google Benchmark prints before the first figure, and is
// printed again when the program ends, so every sitting's figures stand
// beside the load they were measured under.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

std::string loadAverages()
{
    double load[3] = {-1, -1, -1};
    if (getloadavg(load, 3) != 3)
        return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f (%u CPUs)", load[0], load[1], load[2],
                  std::thread::hardware_concurrency());
    return text;
}

const bool kLoadNoted = [] {
    benchmark::AddCustomContext("load_average_at_start", loadAverages());
    std::atexit([] { std::printf("load average at the end: %s\n", loadAverages().c_str()); });
    return true;
}();

} // namespace
