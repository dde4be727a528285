// Cost of the six record-counter quotients a "memory" row prints (trace set, colour, memory id,
// process, process per id, process per colour), each counter one record further per row: as the
// counters compute them, and as a division by the run-time divisor.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "model/memory/stats.h"

namespace {

// The owners' divisors, read through volatile so that neither form sees them as constants.
volatile std::uint64_t kDivisors[] = {1000, 10, 100, 100, 100, 10};

struct RowCounters {
    kel::KelStatRec<std::uint64_t> global{kDivisors[0]}, color{kDivisors[1]}, id{kDivisors[2]};
    kel::KelStatRec<std::int64_t> process{static_cast<std::int64_t>(kDivisors[3])};
    kel::KelStatRec<std::int64_t> process_id{static_cast<std::int64_t>(kDivisors[4])};
    kel::KelStatRec<int> process_color{static_cast<int>(kDivisors[5])};

    void step() {
        global.increment();
        color.increment();
        id.increment();
        process.increment();
        process_id.increment();
        process_color.increment();
    }
};

template <typename T>
T divided(const kel::KelStatRec<T>& r) {
    return r.divisor != 0 ? static_cast<T>(r.count / r.divisor) : T{0};
}

void BM_RowQuotients(benchmark::State& state) {
    RowCounters c;
    for (auto _ : state) {
        c.step();
        benchmark::DoNotOptimize(c.global.scaled());
        benchmark::DoNotOptimize(c.color.scaled());
        benchmark::DoNotOptimize(c.id.scaled());
        benchmark::DoNotOptimize(c.process.scaled());
        benchmark::DoNotOptimize(c.process_id.scaled());
        benchmark::DoNotOptimize(c.process_color.scaled());
    }
}
BENCHMARK(BM_RowQuotients);

void BM_RowQuotientsByDivision(benchmark::State& state) {
    RowCounters c;
    for (auto _ : state) {
        c.step();
        benchmark::DoNotOptimize(divided(c.global));
        benchmark::DoNotOptimize(divided(c.color));
        benchmark::DoNotOptimize(divided(c.id));
        benchmark::DoNotOptimize(divided(c.process));
        benchmark::DoNotOptimize(divided(c.process_id));
        benchmark::DoNotOptimize(divided(c.process_color));
    }
}
BENCHMARK(BM_RowQuotientsByDivision);

}  // namespace

BENCHMARK_MAIN();
