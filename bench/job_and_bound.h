#pragma once
// A job measured beside its bound in the same iterations: the ratio between them is what the
// benchmarks hold the program to.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>

namespace talvo::bench {

// Wall-clock seconds of one call.
inline double seconds_of(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs the job and its bound in every iteration, alternating which goes first so that neither
// always finds the caches warm; the benchmark's time is the job's, the counters give the bound
// and the ratio (`bound_ms`, `ratio_to_bound`). `between` runs untimed after each of the two.
inline void job_and_bound(
    benchmark::State& state, const std::function<void()>& bound, const std::function<void()>& job,
    const std::function<void()>& between = [] {}) {
    double job_total = 0, bound_total = 0;
    bool job_first = false;
    for (auto _ : state) {
        if (!job_first) {
            bound_total += seconds_of(bound);
            between();
        }
        const double t = seconds_of(job);
        between();
        if (job_first) {
            bound_total += seconds_of(bound);
            between();
        }
        job_first = !job_first;
        job_total += t;
        state.SetIterationTime(t);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["bound_ms"] = bound_total / n * 1e3;
    state.counters["ratio_to_bound"] = job_total / bound_total;
}

}  // namespace talvo::bench
