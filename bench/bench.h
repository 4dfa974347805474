// Targets for scripts/bench-table, carried in a benchmark's label.
//
//   vs=<name> min=<x>     this benchmark's rate is at least x times the rate
//                         of benchmark <name> of the same binary and run
//   check=<counter>>=<x>  a user counter must reach x (also <=)
//
// The rate of a benchmark is its items_per_second, else its
// bytes_per_second, else the inverse of its time per iteration.
#pragma once

#include <benchmark/benchmark.h>
#include <string>

namespace bench {

inline void ratioTarget(benchmark::State &state, const std::string &baseline, double min,
                        const std::string &extra = std::string())
{
    std::string label = "vs=" + baseline + " min=" + std::to_string(min);
    if (!extra.empty())
        label += " " + extra;
    state.SetLabel(label);
}

inline void counterTarget(benchmark::State &state, const std::string &counter, const char *op, double value)
{
    state.SetLabel("check=" + counter + op + std::to_string(value));
}

} // namespace bench
