#include "output/csv_sink.h"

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
            plan.steps.push_back(step);
        }
    }
}

void CsvSink::begin_run(const rows::RunInfo& run) {
    run_id_ = run.run_id;
    trace_pid_ = run.trace_pid;
}

namespace {

inline void put_field(CsvRow& row, const Cell& c) {
    switch (c.type()) {
        case Cell::Type::signed_integer: row.field(c.as_signed()); break;
        case Cell::Type::unsigned_integer: row.field(c.as_unsigned()); break;
        default: row.field(c.text()); break;
    }
}

}  // namespace

void CsvSink::row(rows::TableId table, std::span<const Cell> cells) {
    csv_file* const file = files_[index(table)];
    if (!file) return;
    const Plan& plan = plans_[index(table)];
    CsvRow& row = file->row();
    if (cells.empty() && table == rows::TableId::flowdata) {
        row.append("<<>>").end();
        return;
    }
    row.field(std::string_view(run_id_)).field(trace_pid_);
    const std::size_t n = std::min(cells.size(), plan.steps.size());
    for (std::size_t i = 0; i < n; ++i) {
        const Step& step = plan.steps[i];
        if (step.has_label) row.label(step.label);
        put_field(row, cells[i]);
        if (step.pair_first && i + 1 < n) {
            ++i;
            const Cell& second = cells[i];
            if (second.type() == Cell::Type::signed_integer)
                row.join(objfun_separator, second.as_signed());
            else
                row.join(objfun_separator, second.as_unsigned());
        }
    }
    if (plan.multi_line) row.append("<<>>");
    row.end();
}

}  // namespace kel
