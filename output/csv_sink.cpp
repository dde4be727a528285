#include "output/csv_sink.h"

#include <cstring>

#include "tracefmt/settings.h"

namespace kel {

using rows::Cell;

CsvSink::CsvSink() {
    for (std::size_t t = 0; t < rows::kTableCount; ++t) plans_[t].multi_line = rows::tables()[t].multi_line;
}

// The separators are settings that a run may change before its first row, so the runs are laid
// out at a table's first row and again whenever they change.
void CsvSink::lay_out(std::size_t t) {
    const rows::Table& table = rows::tables()[t];
    Plan& plan = plans_[t];
    plan.sd = field_separator;
    plan.sf = objfun_separator;
    plan.runs.clear();
    plan.label_bytes = 0;
    // After run_id and trace_pid, one separator in.
    int separators = 1;
    std::uint32_t cell = 0;
    std::size_t stored = 0;
    const rows::Column* pending_label = nullptr;
    bool pair_second = false;
    for (const rows::Column& c : table.columns) {
        if (c.kind == rows::Kind::label) {
            pending_label = &c;
            continue;
        }
        // The lead columns come from begin_run.
        if (stored++ < rows::kLeadColumns) continue;
        std::string prefix;
        const bool second = pair_second;
        if (pair_second) {
            // The second of a pair shares the field of the first; a label there is not written.
            prefix = std::string(1, plan.sf);
            pair_second = false;
        } else {
            if (pending_label) {
                prefix += plan.sd;
                prefix += pending_label->name;
                ++separators;
                plan.label_bytes += 1 + pending_label->name.size();
            }
            prefix += plan.sd;
            ++separators;
            pair_second = c.kind == rows::Kind::pair_first;
        }
        pending_label = nullptr;
        // The second of a pair starts a run of its own: its separator is not a field's.
        if (!second && prefix.size() == 1 && prefix[0] == plan.sd && !plan.runs.empty() &&
            plan.runs.back().end == cell) {
            ++plan.runs.back().end;  // one more plain cell of the run
        } else {
            Run run;
            std::memset(run.prefix, 0, kPrefixBytes);
            prefix.resize(std::min(prefix.size(), kPrefixBytes));  // no label comes near
            std::memcpy(run.prefix, prefix.data(), prefix.size());
            run.prefix_size = static_cast<std::uint8_t>(prefix.size());
            run.first = cell;
            run.end = cell + 1;
            run.separators = separators;
            plan.runs.push_back(run);
        }
        ++cell;
    }
}

void CsvSink::begin_run(const rows::RunInfo& run) {
    run_id_ = run.run_id;
    trace_pid_ = run.trace_pid;
    lead_sd_ = 0;
}

void CsvSink::lay_out_lead() {
    lead_sd_ = field_separator;
    lead_has_separator_ = run_id_.find(lead_sd_) != std::string::npos;
    lead_ = run_id_;
    lead_ += lead_sd_;
    char digits[24];
    char* const end = csv_detail::write_decimal(digits, static_cast<std::int64_t>(trace_pid_));
    lead_.append(digits, end);
    lead_blanked_ = lead_;
    csv_detail::blank_line_breaks(lead_blanked_.data(), run_id_.size());
}

namespace {

// A separator and the longest number, "-9223372036854775808" or twenty digits.
constexpr std::size_t kNumberRoom = 1 + 20;
// What the fixed-size copy of a run's prefix may store past its end.
constexpr std::size_t kCopySlack = 32;

}  // namespace

// The whole row goes into room reserved once: the memory rows have about a hundred cells, and
// one bound check costs less than a hundred.
void CsvSink::row(rows::TableId table, std::span<const Cell> cells) {
    csv_file* const file = files_[index(table)];
    if (!file) return;
    Plan& plan = plans_[index(table)];
    CsvRow& row = file->row();
    if (cells.empty() && table == rows::TableId::flowdata) {
        row.append("<<>>").end();
        return;
    }
    const char sd = field_separator;
    if (plan.sd != sd || plan.sf != objfun_separator) lay_out(index(table));
    if (lead_sd_ != sd) lay_out_lead();
    const std::size_t n = cells.size();
    const bool multi_line = file->multi_line_;
    const std::string& lead = multi_line ? lead_ : lead_blanked_;
    // Room for the numbers and labels; a text asks for its own as it comes.
    const std::size_t room = lead.size() + (n + 1) * kNumberRoom + plan.label_bytes + kCopySlack;
    char* at = row.room(room);
    int separator_text = lead_has_separator_ ? 0 : -1;
    const auto text = [&](std::string_view t, int separators) {
        if (t.empty()) return;
        if (separator_text < 0 && std::memchr(t.data(), sd, t.size())) separator_text = separators;
        // Room from here for the rest of the row and this text; the buffer may move.
        const std::size_t used = static_cast<std::size_t>(at - file->buf_.get()) - file->len_;
        file->len_ += used;
        at = row.room(room + t.size());
        file->len_ -= used;
        std::memcpy(at, t.data(), t.size());
        if (!multi_line) csv_detail::blank_line_breaks(at, t.size());
        at += t.size();
    };
    const auto cell = [&](const Cell& c, int separators) {
        const Cell::Type type = c.type();
        if (type == Cell::Type::unsigned_integer)
            at = csv_detail::write_decimal(at, c.as_unsigned());
        else if (type == Cell::Type::signed_integer)
            at = csv_detail::write_decimal(at, c.as_signed());
        else
            text(c.text(), separators);
    };
    std::memcpy(at, lead.data(), lead.size());
    at += lead.size();
    int separators = 1;
    for (const Run& run : plan.runs) {
        if (run.first >= n) break;
        std::memcpy(at, run.prefix, kPrefixBytes);
        at += run.prefix_size;
        separators = run.separators;
        cell(cells[run.first], separators);
        const std::size_t end = std::min<std::size_t>(run.end, n);
        for (std::size_t i = run.first + 1; i < end; ++i) {
            *at++ = sd;
            cell(cells[i], ++separators);
        }
    }
    if (plan.multi_line) {
        std::memcpy(at, "<<>>", 4);
        at += 4;
    }
    file->len_ = static_cast<std::size_t>(at - file->buf_.get());
    file->row_separators_ = separators;
    file->separator_text_field_ = separator_text;
    row.first_ = false;
    row.end();
}

}  // namespace kel
