// Allocate/free pairs of mixed sizes (16 to 512 bytes) over a sliding window of 1024 live
// blocks: mal_allocater with free in group zero, with the trace off and with a binary trace
// on, against glibc malloc/free. One iteration is one free and one allocation. Besides, groups
// filled and released, whose blocks go round through the global free memory.
//
// The recorder starts once per process, at the first allocation, so main() asks for a binary
// trace before anything is allocated. The untraced runs hold kel_trace_level at 0 for their
// duration, which is the state of a process started without KEL_TRACE: the allocator reads
// nothing else to decide whether to record.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "alloc/kel_alloc.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kWindow = 1024;
constexpr std::size_t kSizes = 1 << 16;
constexpr unsigned kClearEvery = 1u << 14;
const char kLocation[] = "bench_alloc.c@1";

fs::path bench_dir;

const std::vector<long>& sizes() {
    static const std::vector<long> s = [] {
        std::mt19937 rng(42);
        std::uniform_int_distribution<long> d(16, 512);
        std::vector<long> v(kSizes);
        for (long& n : v) n = d(rng);
        return v;
    }();
    return s;
}

void remove_data_files() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(bench_dir / "bench", ec))
        if (e.path().extension() == ".keldat") fs::remove(e.path(), ec);
}

struct Mal {
    static void* allocate(long n) {
        return mal_allocater(n, kLocation, MAL_GROUP_ZERO | MAL_WITH_FREE, 0, nullptr);
    }
    static void release(void* p) { mal_free_loc(p, kLocation); }
};

struct Glibc {
    static void* allocate(long n) { return std::malloc(static_cast<std::size_t>(n)); }
    static void release(void* p) { std::free(p); }
};

template <class A>
void run_window(benchmark::State& state, bool traced) {
    const std::vector<long>& s = sizes();
    std::vector<void*> window(kWindow);
    for (std::size_t i = 0; i < kWindow; ++i) window[i] = A::allocate(s[i]);
    std::size_t next = kWindow;
    unsigned since_clear = 0;
    for (auto _ : state) {
        void*& slot = window[next % kWindow];
        A::release(slot);
        slot = A::allocate(s[next % kSizes]);
        benchmark::DoNotOptimize(slot);
        ++next;
        if (traced && ++since_clear == kClearEvery) {
            since_clear = 0;
            state.PauseTiming();
            remove_data_files();
            state.ResumeTiming();
        }
    }
    for (void* p : window) A::release(p);
    state.SetItemsProcessed(state.iterations());
}

// Holds the trace off for one benchmark.
class TraceOff {
  public:
    TraceOff() : saved_(kel_trace_level) { kel_trace_level = 0; }
    ~TraceOff() { kel_trace_level = saved_; }
    TraceOff(const TraceOff&) = delete;
    TraceOff& operator=(const TraceOff&) = delete;

  private:
    int saved_;
};

void BM_MalAllocFree(benchmark::State& state) {
    TraceOff off;
    run_window<Mal>(state, false);
}
BENCHMARK(BM_MalAllocFree);

void BM_GlibcMallocFree(benchmark::State& state) {
    TraceOff off;
    run_window<Glibc>(state, false);
}
BENCHMARK(BM_GlibcMallocFree);

// A group reserved, filled over several blocks with allocations without free, and released:
// from the second round on its blocks come back from the global free memory, without commits.
void BM_GroupFillRelease(benchmark::State& state) {
    TraceOff off;
    const std::vector<long>& s = sizes();
    const auto per_group = static_cast<std::size_t>(state.range(0));
    std::size_t next = 0;
    for (auto _ : state) {
        const unsigned id = mal_reserve_id(0, 16384, nullptr, "bench");
        for (std::size_t i = 0; i < per_group; ++i, ++next)
            benchmark::DoNotOptimize(
                mal_allocater(s[next % kSizes], kLocation, MAL_ID_GROUP, id, nullptr));
        mem_free_id(id);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(per_group));
}
BENCHMARK(BM_GroupFillRelease)->Arg(64)->Arg(1024);

void BM_MalAllocFreeBinaryTrace(benchmark::State& state) {
    if (kel_trace_level != 1) {
        state.SkipWithError("the binary trace did not start");
        return;
    }
    run_window<Mal>(state, true);
}
BENCHMARK(BM_MalAllocFreeBinaryTrace);

}  // namespace

int main(int argc, char** argv) {
    std::random_device rd;
    bench_dir = fs::temp_directory_path() / ("kel_bench_alloc_" + std::to_string(rd()));
    fs::create_directories(bench_dir);
    // Data files rotate at 1 MB and are removed as the run goes.
    static std::string trace = "KEL_TRACE=b," + bench_dir.string() + ",1024,,bench";
    static char nopid[] = "KEL_NOPID=1";
    kel::platform::put_env(trace.data());
    kel::platform::put_env(nopid);
    // The first allocation starts the recorder and records the built-in groups.
    mal_free_loc(Mal::allocate(16), kLocation);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    kel_trace_end();
    fs::remove_all(bench_dir);
    return 0;
}
