#pragma once

#include <benchmark/benchmark.h>

#include <string>

// A benchmark's figure over its baseline's, as a counter, only when the
// baseline did work: over a baseline of nothing (or one that failed) a ratio
// reads as a figure and means none. Otherwise the benchmark is marked with
// an error naming the ratio, and no ratio is printed.
inline bool setRatioCounter(benchmark::State &state, const char *name, double value, double baseline)
{
    if (!(baseline > 0)) {
        const std::string why = std::string(name) + ": the baseline did no work, so there is no ratio";
        if (!state.error_occurred())
            state.SkipWithError(why.c_str());
        return false;
    }
    state.counters[name] = value / baseline;
    return true;
}
