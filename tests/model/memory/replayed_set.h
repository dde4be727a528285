// A trace set written by kelwrite from a scenario and replayed inside the test process, so that a
// test can read the model the replay built as well as its rows and messages.
#pragma once

#include <expat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "replay/replay.h"
#include "replay/trace_fixture.h"
#include "tracefmt/settings.h"

namespace kel::test {

class ReplayedSet {
public:
    explicit ReplayedSet(const std::string& scenario, Form form = Form::binary) {
        EXPECT_EQ(write_trace(top_.path(), "run", form, scenario), 0) << scenario;
        std::string header;
        for (const auto& f : std::filesystem::directory_iterator(top_ / "run"))
            if (f.path().extension() == ".kelhdr") header = f.path().string();
        // The counters that outlive a trace set start afresh, as in a new run of the tool.
        run_counters = KelRunCounters{};
        // Another character than the field separator keeps caller and callee one column each.
        const char objfun = objfun_separator;
        objfun_separator = ':';
        // The header names its data files relative to the parent of the trace directory.
        const auto cwd = std::filesystem::current_path();
        std::filesystem::current_path(top_.path());
        parser_ = create_header_parser();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        replay = std::make_unique<KelReplay>(parser_, names_, script_, top_ / "run", header, "",
                                             true, std::int64_t{1} << 30);
        replay->replay_records();
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        std::filesystem::current_path(cwd);
        objfun_separator = objfun;
    }
    ~ReplayedSet() {
        replay.reset();
        XML_ParserFree(parser_);
    }
    ReplayedSet(const ReplayedSet&) = delete;
    ReplayedSet& operator=(const ReplayedSet&) = delete;

    std::vector<std::string> rows(const std::string& category) const {
        flush_all_outputs();  // rows wait in their files' buffers while the replay runs
        return test::rows(top_ / ("run/kel.run." + category + ".1.csv"));
    }
    // The rows of a category whose column `column` is `value`.
    std::vector<std::vector<std::string>> rows_where(const std::string& category,
                                                     std::size_t column,
                                                     const std::string& value) const {
        std::vector<std::vector<std::string>> out_rows;
        for (const auto& r : rows(category)) {
            auto f = fields(r);
            if (f.size() > column && f[column] == value) out_rows.push_back(std::move(f));
        }
        return out_rows;
    }
    KelMallocId_db& ids() const { return *replay->malloc_ids; }

    std::unique_ptr<KelReplay> replay;
    std::string out, err;

private:
    TempDir top_;
    XML_Parser parser_ = nullptr;
    csv_file_names names_;
    sql_script script_;
};

// n columns after the column holding `label`, joined by ';'.
inline std::string section(const std::vector<std::string>& row, const std::string& label,
                           std::size_t n) {
    std::size_t i = 0;
    while (i < row.size() && row[i] != label) ++i;
    std::string s;
    for (std::size_t k = i + 1; k <= i + n && k < row.size(); ++k)
        s += (k > i + 1 ? ";" : "") + row[k];
    return s;
}

// A counter as the memory rows print it, for comparing model state in one line.
template <typename T>
std::string sizes(const KelStatSize<T>& s) {
    return std::to_string(s.size) + ";" + std::to_string(s.tot_size) + ";" +
           std::to_string(s.count);
}
template <typename T>
std::string sizes(const KelStatPeak<T>& s) {
    return std::to_string(s.size) + ";" + std::to_string(s.tot_size);
}

}  // namespace kel::test
