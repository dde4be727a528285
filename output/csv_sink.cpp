#include "output/csv_sink.h"

#include <array>
#include <cstring>

#include "tracefmt/settings.h"

namespace kel {

using rows::Cell;

CsvSink::CsvSink() {
    for (std::size_t t = 0; t < rows::kTableCount; ++t) plans_[t].multi_line = rows::tables()[t].multi_line;
}

// The separators are settings that a run may change before its first row, so the steps are laid
// out at a table's first row and again whenever they change.
void CsvSink::lay_out(std::size_t t) {
    const rows::Table& table = rows::tables()[t];
    Plan& plan = plans_[t];
    plan.sd = field_separator;
    plan.sf = objfun_separator;
    plan.steps.clear();
    plan.prefixes.clear();
    plan.separators.clear();
    plan.prefix_bytes = 0;
    plan.short_prefixes = true;
    // After run_id and trace_pid, one separator in.
    int separators = 1;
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
        if (pair_second) {
            // The second of a pair shares the field of the first; a label there is not written.
            prefix = std::string(1, plan.sf);
            pair_second = false;
        } else {
            if (pending_label) {
                prefix += plan.sd;
                prefix += pending_label->name;
                ++separators;
            }
            prefix += plan.sd;
            ++separators;
            pair_second = c.kind == rows::Kind::pair_first;
        }
        pending_label = nullptr;
        Step step{};
        const std::size_t size = std::min(prefix.size(), kShortPrefix);
        std::memcpy(step.bytes, prefix.data(), size);
        step.bytes[kShortPrefix] = static_cast<char>(size);
        plan.short_prefixes = plan.short_prefixes && prefix.size() <= kShortPrefix;
        plan.prefix_bytes += prefix.size();
        plan.steps.push_back(step);
        plan.prefixes.push_back(std::move(prefix));
        plan.separators.push_back(separators);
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

// The longest number, "-9223372036854775808" or twenty digits.
constexpr std::size_t kNumberRoom = 20;
// What the fixed-size copies of a prefix and of a number's digits may store past their end.
constexpr std::size_t kCopySlack = 16 + 24;
// Room for the texts of a row taken with the rest, enough for the time and the usual names.
constexpr std::size_t kTextRoom = 128;

// Short texts (times, names) are copied and searched a word at a time rather than through
// calls: n <= 32, and the words read overlap where n is no multiple of their size.
inline void copy_short(char* to, const char* from, std::size_t n) {
    const auto two = [&](auto word) {
        constexpr std::size_t w = sizeof word;
        decltype(word) a, b;
        std::memcpy(&a, from, w);
        std::memcpy(&b, from + n - w, w);
        std::memcpy(to, &a, w);
        std::memcpy(to + n - w, &b, w);
    };
    if (n >= 16) {
        two(std::array<std::uint64_t, 2>{});
    } else if (n >= 8) {
        two(std::uint64_t{});
    } else if (n >= 4) {
        two(std::uint32_t{});
    } else {
        for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    }
}

inline bool holds_short(const char* at, std::size_t n, char byte) {
    if (n < 8) return std::memchr(at, byte, n) != nullptr;
    constexpr std::uint64_t kOnes = ~std::uint64_t{0} / 255;
    const std::uint64_t pattern = kOnes * static_cast<unsigned char>(byte);
    const auto has = [&](std::size_t i) {
        std::uint64_t x;
        std::memcpy(&x, at + i, 8);
        x ^= pattern;
        return ((x - kOnes) & ~x & (kOnes * 128)) != 0;
    };
    for (std::size_t i = 0; i + 8 <= n; i += 8)
        if (has(i)) return true;
    return has(n - 8);
}

}  // namespace

// A row's tag: one byte, which the room of a number covers.
inline char* character(CsvSink::Cursor& c, char* at, char ch, int separators) {
    if (ch == c.sd && c.separator_text < 0) c.separator_text = separators;
    if ((ch == '\n' || ch == '\r') && !c.multi_line) ch = ' ';
    *at = ch;
    return at + 1;
}

// Out of line, so that the number loop keeps its position in a register.
char* CsvSink::text(Cursor& c, char* at, std::string_view t, int separators) {
    if (t.size() > c.text_room) {
        // Room from here for the rest of the row and this text; the buffer may move.
        csv_file& file = *c.file;
        const std::size_t used = static_cast<std::size_t>(at - file.buf_.get()) - file.len_;
        file.len_ += used;
        at = c.row->room(c.room + t.size());
        file.len_ -= used;
        c.text_room = t.size();
    }
    c.text_room -= t.size();
    if (t.size() <= 32) {
        copy_short(at, t.data(), t.size());
        if (c.separator_text < 0 && holds_short(at, t.size(), c.sd)) c.separator_text = separators;
    } else {
        std::memcpy(at, t.data(), t.size());
        if (c.separator_text < 0 && std::memchr(at, c.sd, t.size())) c.separator_text = separators;
    }
    if (!c.multi_line) csv_detail::blank_line_breaks(at, t.size());
    return at + t.size();
}

template <bool short_prefixes>
char* CsvSink::write_cells(const Plan& plan, Cursor& cursor, char* at, const Cell* c, std::size_t n) {
    const Step* const steps = plan.steps.data();
    const Step* step = steps;
#pragma GCC unroll 2
    for (const Cell* const end = c + n; c != end; ++c, ++step) {
        if constexpr (short_prefixes) {
            std::memcpy(at, step->bytes, kStepBytes);
            at += static_cast<unsigned char>(step->bytes[kShortPrefix]);
        } else {
            const std::string& prefix = plan.prefixes[static_cast<std::size_t>(step - steps)];
            std::memcpy(at, prefix.data(), prefix.size());
            at += prefix.size();
        }
        const Cell::Type type = c->type();
        if (type == Cell::Type::unsigned_integer) [[likely]]
            at = csv_detail::write_decimal(at, c->as_unsigned());
        else if (type == Cell::Type::signed_integer)
            at = csv_detail::write_decimal(at, c->as_signed());
        else if (type == Cell::Type::character)
            at = character(cursor, at, c->text()[0], plan.separators[static_cast<std::size_t>(step - steps)]);
        else if (const std::string_view t = c->text(); !t.empty())
            at = text(cursor, at, t, plan.separators[static_cast<std::size_t>(step - steps)]);
    }
    return at;
}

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
    const std::size_t n = std::min(cells.size(), plan.steps.size());
    const bool multi_line = file->multi_line_;
    const std::string& lead = multi_line ? lead_ : lead_blanked_;
    Cursor cursor{file,     &row, lead.size() + n * kNumberRoom + plan.prefix_bytes + kCopySlack,
                  kTextRoom, lead_has_separator_ ? 0 : -1, multi_line, sd};
    char* at = row.room(cursor.room + kTextRoom);
    std::memcpy(at, lead.data(), lead.size());
    at += lead.size();
    at = plan.short_prefixes ? write_cells<true>(plan, cursor, at, cells.data(), n)
                             : write_cells<false>(plan, cursor, at, cells.data(), n);
    if (plan.multi_line) {
        std::memcpy(at, "<<>>", 4);
        at += 4;
    }
    file->len_ = static_cast<std::size_t>(at - file->buf_.get());
    file->row_separators_ = n > 0 ? plan.separators[n - 1] : 1;
    file->separator_text_field_ = cursor.separator_text;
    row.first_ = false;
    row.end();
}

}  // namespace kel
