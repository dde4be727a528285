#include "output/csv_sink.h"

#include <cstring>

#include "tracefmt/settings.h"

namespace kel {

using rows::Cell;

CsvSink::CsvSink() {
    for (std::size_t t = 0; t < rows::kTableCount; ++t) {
        const rows::Table& table = rows::tables()[t];
        Plan& plan = plans_[t];
        plan.multi_line = table.multi_line;
        std::size_t stored = 0;
        const rows::Column* pending_label = nullptr;
        for (const rows::Column& c : table.columns) {
            if (c.kind == rows::Kind::label) {
                pending_label = &c;
                continue;
            }
            // The lead columns come from begin_run.
            if (stored++ < rows::kLeadColumns) continue;
            Step step;
            if (pending_label) {
                step.label = pending_label->name;
                step.has_label = true;
                pending_label = nullptr;
            }
            step.pair_first = c.kind == rows::Kind::pair_first;
            if (step.has_label) plan.label_bytes += 1 + step.label.size();
            plan.steps.push_back(step);
        }
    }
}

void CsvSink::begin_run(const rows::RunInfo& run) {
    run_id_ = run.run_id;
    trace_pid_ = run.trace_pid;
}

namespace {

// A separator and the longest number, "-9223372036854775808" or twenty digits.
constexpr std::size_t kNumberRoom = 1 + 20;

}  // namespace

// The whole row goes into room reserved once: the memory rows have about a hundred cells, and
// one bound check costs less than a hundred.
void CsvSink::row(rows::TableId table, std::span<const Cell> cells) {
    csv_file* const file = files_[index(table)];
    if (!file) return;
    const Plan& plan = plans_[index(table)];
    CsvRow& row = file->row();
    if (cells.empty() && table == rows::TableId::flowdata) {
        row.append("<<>>").end();
        return;
    }
    const std::size_t n = std::min(cells.size(), plan.steps.size());
    // Room for the numbers and labels; a text asks for its own as it comes.
    const std::size_t room = run_id_.size() + (n + 2) * kNumberRoom + plan.label_bytes + 5;
    char* at = row.room(room);
    const char sd = field_separator, sf = objfun_separator;
    const bool multi_line = file->multi_line_;
    int separators = 0, separator_text = -1;
    const auto text = [&](std::string_view t) {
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
    const auto cell = [&](const Cell& c) {
        const Cell::Type type = c.type();
        if (type == Cell::Type::unsigned_integer)
            at = csv_detail::write_decimal(at, c.as_unsigned());
        else if (type == Cell::Type::signed_integer)
            at = csv_detail::write_decimal(at, c.as_signed());
        else
            text(c.text());
    };
    text(run_id_);
    *at++ = sd;
    ++separators;
    at = csv_detail::write_decimal(at, static_cast<std::int64_t>(trace_pid_));
    for (std::size_t i = 0; i < n; ++i) {
        const Step& step = plan.steps[i];
        if (step.has_label) {
            *at++ = sd;
            ++separators;
            std::memcpy(at, step.label.data(), step.label.size());
            at += step.label.size();
        }
        *at++ = sd;
        ++separators;
        cell(cells[i]);
        if (step.pair_first && i + 1 < n) {
            *at++ = sf;
            cell(cells[++i]);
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
