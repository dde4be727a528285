// Cost of one allocation record through the recorder's binary and ascii writers, next to a
// plain buffered fwrite of the same bytes into the same kind of file. Everything is written
// into a temporary directory; data files are rotated at 1 MB and removed as the run goes, so
// the disk never holds more than a few of them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "alloc/kel_alloc.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

fs::path bench_dir;
const char kLocation[] = "bench.c@42";
constexpr unsigned kClearEvery = 1u << 14;

void remove_data_files() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(bench_dir / "bench", ec))
        if (e.path().extension() == ".keldat") fs::remove(e.path(), ec);
}

// The same rhythm of buffer, rotation and file removal as the recorder's, without the record
// logic.
class PlainFile {
  public:
    PlainFile() { open(); }
    ~PlainFile() { close(); }
    void write(const void* p, std::size_t n) {
        std::fwrite(p, 1, n, f_);
        if ((written_ += n) > (1u << 20)) {
            close();
            open();
        }
    }

  private:
    void open() {
        path_ = (bench_dir / ("plain." + std::to_string(seq_++) + ".dat")).string();
        f_ = std::fopen(path_.c_str(), "wb");
        std::setvbuf(f_, buf_, _IOFBF, sizeof buf_);
        written_ = 0;
    }
    void close() {
        std::fclose(f_);
        std::remove(path_.c_str());
    }
    std::FILE* f_ = nullptr;
    std::string path_;
    char buf_[4096];
    std::size_t written_ = 0;
    int seq_ = 0;
};

void BM_RecorderBinaryAlloc(benchmark::State& state) {
    const char* fmt = kel_record_format('a');
    std::uintptr_t addr = 0x7f0000001000;
    unsigned i = 0;
    for (auto _ : state) {
        kel_write_binary(fmt, 3u, 1, reinterpret_cast<void*>(addr), static_cast<void*>(nullptr),
                         100u, 128u, kLocation);
        addr += 128;
        if (++i % kClearEvery == 0) {
            state.PauseTiming();
            remove_data_files();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecorderBinaryAlloc);

// A typed record call while tracing is off, the state a traced program runs in almost always:
// one branch on the level. The level is switched off for the loop only.
void BM_TypedQueryTracingOff(benchmark::State& state) {
    const int level = kel_trace_level;
    kel_trace_level = 0;
    int qid = 0;
    for (auto _ : state) benchmark::DoNotOptimize(kel_query_in(++qid, 'e', "SELECT 1"));
    kel_trace_level = level;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TypedQueryTracingOff);

// The same call writing its record, against the variadic writer called by hand.
void BM_TypedQueryBinary(benchmark::State& state) {
    int qid = 0;
    unsigned i = 0;
    for (auto _ : state) {
        kel_query_in(++qid, 'e', "SELECT 1");
        if (++i % kClearEvery == 0) {
            state.PauseTiming();
            remove_data_files();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TypedQueryBinary);

void BM_VariadicQueryBinary(benchmark::State& state) {
    int qid = 0;
    unsigned i = 0;
    for (auto _ : state) {
        if (kel_trace_level > 0) kel_emit(kel_record_format('Q'), ++qid, 'e', "SELECT 1");
        if (++i % kClearEvery == 0) {
            state.PauseTiming();
            remove_data_files();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VariadicQueryBinary);

void BM_RecorderAsciiAlloc(benchmark::State& state) {
    const char* fmt = kel_record_format('a');
    std::uintptr_t addr = 0x7f0000001000;
    unsigned i = 0;
    for (auto _ : state) {
        kel_write_ascii(fmt, 3u, 1, reinterpret_cast<void*>(addr), static_cast<void*>(nullptr),
                        100u, 128u, kLocation);
        addr += 128;
        if (++i % kClearEvery == 0) {
            state.PauseTiming();
            remove_data_files();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecorderAsciiAlloc);

// The bytes of one binary allocation record: 3 header bytes and a 40-byte payload.
void BM_PlainFwriteBinaryAlloc(benchmark::State& state) {
    unsigned char rec[43] = {'a', 40, 0, 3, 0, 0, 0, 1};
    PlainFile f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rec);
        f.write(rec, sizeof rec);
        ++rec[11];
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainFwriteBinaryAlloc);

void BM_PlainFwriteAsciiAlloc(benchmark::State& state) {
    char line[] = "a 3 1 0x7f0000001000 (nil) 100 128 0x4a5b60 \n";
    PlainFile f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(line);
        f.write(line, sizeof line - 1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainFwriteAsciiAlloc);

// For scale: the standard formatted write of the same ascii line.
void BM_PlainFprintfAsciiAlloc(benchmark::State& state) {
    const char* fmt = kel_record_format('a');
    std::uintptr_t addr = 0x7f0000001000;
    std::FILE* f = std::fopen((bench_dir / "printf.dat").c_str(), "wb");
    char buf[4096];
    std::setvbuf(f, buf, _IOFBF, sizeof buf);
    unsigned i = 0;
    for (auto _ : state) {
        std::fprintf(f, fmt, 3u, 1, reinterpret_cast<void*>(addr), static_cast<void*>(nullptr),
                     100u, 128u, static_cast<const void*>(kLocation));
        addr += 128;
        if (++i % kClearEvery == 0) std::rewind(f);
    }
    std::fclose(f);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainFprintfAsciiAlloc);

}  // namespace

int main(int argc, char** argv) {
    std::random_device rd;
    bench_dir = fs::temp_directory_path() / ("kel_bench_" + std::to_string(rd()));
    fs::create_directories(bench_dir);
    static std::string trace = "KEL_TRACE=b," + bench_dir.string() + ",1024,,bench";
    static char nopid[] = "KEL_NOPID=1";
    kel::platform::put_env(trace.data());
    kel::platform::put_env(nopid);
    kel_trace_start();
    if (kel_trace_level != 1) {
        std::fprintf(stderr, "bench_recorder: the recorder did not start\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    kel_trace_end();
    fs::remove_all(bench_dir);
    return 0;
}
