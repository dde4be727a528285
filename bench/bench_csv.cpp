// Cost of one "memory"-like CSV row (30 columns of numbers and short texts) through csv_file,
// with the flush after every row and with stdio buffering left alone. Files go to a temporary
// directory and are truncated now and then, so the disk never holds more than one of them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "output/csv.h"

namespace {

namespace fs = std::filesystem;

// Rows written into one csv_file before it is destroyed and built again. 1 << 19 is 524288 rows,
// so row counts 524288, 1048576 and so on trigger a restart.
constexpr std::int64_t kRestartEvery = 1 << 19;

// Owns a directory under the system temp directory, named with a random_device number, for the
// life of the object. The destructor removes the whole tree with the error_code overload, so a
// failed removal is ignored instead of throwing from a destructor.
class BenchDir {
public:
    BenchDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("kel_bench_csv_" + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~BenchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string str() const { return path_.string(); }

private:
    fs::path path_;
};

// Returns the bytes of the row.
std::size_t write_memory_row(kel::csv_file& f, std::uint64_t n) {
    // Steps 48 per row: row 0 gives the base value and row 2 the base plus 96. The same value is
    // written again in hex further on.
    const std::uint64_t addr = 0x7f3a00001000 + n * 48;
    kel::CsvRow& r = f.row();
    r.field(n)
        .field('a')
        .field("2024-05-17 09:41:07.123")
        .field(std::int32_t{4711})
        .field(std::uint32_t{3})
        .field(std::uint32_t{static_cast<std::uint32_t>(n & 15)})
        .field(addr)
        .field(std::uint64_t{0})
        .field(std::uint64_t{48 + (n & 255)})
        .field(std::uint64_t{64 + (n & 255)})
        .field("mem_alloc.c@1287")
        .field(std::uint64_t{1234567 + n})
        .field(std::uint64_t{99887766 + n * 48})
        .field(std::uint64_t{1234000 + n})
        .field(std::uint64_t{51234})
        .field(std::int64_t{250000000})
        .field(std::int64_t{-1})
        .field(std::uint64_t{n & 1023})
        .field("customer_form")
        .field_hex(addr)
        .field(std::int32_t{4711})
        .field(std::uint64_t{17 + (n & 7)})
        .field(std::uint64_t{n & 4095})
        .field(std::uint32_t{6})
        .field("1203;14")
        .field("1203;15")
        .field("")
        .field(std::uint32_t{0})
        .field("SELECT")
        .field(std::uint64_t{n >> 6})
        .end();
    // Length of the finished row's text after end(). It is added up for SetBytesProcessed.
    return r.text().size();
}

// Arg 0 flushes after every row and Arg 1 leaves stdio buffering alone. set_csv_flush is set
// before the file is opened, because the mode is a global setting rather than a per-file one.
void BM_CsvMemoryRow(benchmark::State& state) {
    const bool every_row = state.range(0) == 0;
    state.SetLabel(every_row ? "flush every row" : "stdio buffered");
    kel::set_csv_flush(every_row ? kel::csv_flush::every_row : kel::csv_flush::buffered);
    BenchDir dir;
    kel::sql_script script;
    script.open(dir.str(), "BENCH", 1, true);
    std::optional<kel::csv_file_names> names;
    std::optional<kel::csv_file> file;
    // Resets the file before replacing names, because the csv_file is built from *names and must
    // not outlive the object it was given.
    auto restart = [&] {
        file.reset();
        names.emplace();
        file.emplace(*names, script, "memory", dir.str(), "BENCH", true);
    };
    restart();
    std::uint64_t n = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        bytes += static_cast<std::int64_t>(write_memory_row(*file, n));
        // The restart runs between PauseTiming and ResumeTiming, so closing and reopening the file
        // is not counted in the per-row time.
        if (++n % kRestartEvery == 0) {
            state.PauseTiming();
            restart();
            state.ResumeTiming();
        }
    }
    // Closes the file while the measured flush mode is still set, then puts every_row back.
    file.reset();
    kel::set_csv_flush(kel::csv_flush::every_row);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(bytes);
}
// Uses wall-clock time, because a flush after every row can spend its time outside this process's
// CPU.
BENCHMARK(BM_CsvMemoryRow)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
