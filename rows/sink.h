// Rows as typed values: the one interface between what produces rows (the model, through the
// replay) and what keeps them (the CSV files today, a database or a streaming report next).
//
// Contract:
// - A sink sees, per trace set, begin_run, then any number of row calls, then end_run.
// - row(table, cells) hands one whole row, once. The cells are the table's stored columns in
//   schema order (rows/schema.h, Table::stored()) after the two lead columns run_id and
//   trace_pid, which every row of the run shares and which begin_run gives: cells.size() ==
//   table(id).cell_count() - kLeadColumns. Labels and separators are the CSV writer's business,
//   never the producer's.
// - Cells are typed: integers keep their signedness, a text is its bytes (any byte, separators
//   and line breaks included; the sink decides how to keep them). Nothing is formatted before
//   the sink.
// - A text cell points into the producer's memory and is valid during the call only: a sink that
//   batches rows copies what it keeps.
// - One exception to the column count: a flowdata row with no cells is the group list of a
//   process without symbols. The CSV writer marks it with its terminator alone; a database
//   stores nothing for it.
// - A sink reports its own failures (files, connections); row() does not throw for bad data.
// - A sink that reads only some cells of a table says which (reads()); the producer may then
//   leave the others as they were in its previous row instead of working them out. What a sink
//   reads never changes.
// Depends on rows/schema.h only.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "rows/schema.h"

namespace kel::rows {

// run_id and trace_pid: given once per run, not in the cells.
inline constexpr std::size_t kLeadColumns = 2;

// One typed value.
class Cell {
public:
    enum class Type : std::uint8_t { signed_integer, unsigned_integer, character, text };

    // Uninitialised, so that a row's cells cost nothing until they are added.
    Cell() = default;
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
    Cell(T v) {  // NOLINT: a cell is its value
        if constexpr (std::is_signed_v<T>) {
            type_ = Type::signed_integer;
            i_ = v;
        } else {
            type_ = Type::unsigned_integer;
            u_ = v;
        }
    }
    // A one-character text (a row's tag).
    Cell(char c) : type_(Type::character), c_(c) {}  // NOLINT
    // Texts beyond 4 GiB are cut there: no row of the analyser comes near.
    Cell(std::string_view text)  // NOLINT
        : type_(Type::text),
          size_(static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), UINT32_MAX))),
          text_(text.data()) {}

    Type type() const { return type_; }
    bool is_integer() const { return type_ == Type::signed_integer || type_ == Type::unsigned_integer; }
    std::int64_t as_signed() const { return i_; }
    std::uint64_t as_unsigned() const { return u_; }
    // Of a character or a text cell.
    std::string_view text() const {
        return type_ == Type::character ? std::string_view(&c_, 1) : std::string_view(text_, size_);
    }

private:
    Type type_;
    // The size of a text sits in the padding after the type: a cell is 16 bytes.
    std::uint32_t size_;
    union {
        std::int64_t i_;
        std::uint64_t u_;
        char c_;
        const char* text_;
    };
};

// The most cells a row has (memory has the most, under a hundred).
inline constexpr std::size_t kMaxCells = 128;

// Cells of a table's rows, by their index among the cells.
using CellMask = std::bitset<kMaxCells>;

// What every row of one trace set shares.
struct RunInfo {
    std::string_view run_id;
    std::int32_t trace_pid = 0;
};

class RowSink {
public:
    virtual ~RowSink() = default;
    virtual void begin_run(const RunInfo& run) = 0;
    virtual void row(TableId table, std::span<const Cell> cells) = 0;
    // The trace set is done (whole or cut short); rows of it are all handed.
    virtual void end_run() = 0;
    // The cells of the table's rows this sink reads: every one unless it says otherwise.
    virtual CellMask reads(TableId) const { return CellMask().set(); }
};

// The cells of one row under construction, on the producer's stack: add() in column order, then
// hand cells() to the sink.
class CellRow {
public:
    template <typename... T>
    CellRow& add(const T&... v) {
        // Through a local cursor: a cell's store could alias the count, which would then be
        // loaded and stored again for every cell.
        Cell* at = cells_.data() + n_;
        ((*at++ = Cell(v)), ...);
        n_ = static_cast<std::size_t>(at - cells_.data());
        return *this;
    }
    std::span<const Cell> cells() const { return {cells_.data(), n_}; }
    std::size_t size() const { return n_; }

protected:
    std::array<Cell, kMaxCells> cells_;
    std::size_t n_ = 0;
};

// One row made with zeros and reused for row after row: the cells a sink does not read can be
// skipped, keeping what they held (writing them would cost as much as the values), never
// uninitialised.
class ReusedCellRow : public CellRow {
public:
    ReusedCellRow() { cells_.fill(Cell(std::uint64_t{0})); }
    ReusedCellRow& skip(std::size_t n) {
        n_ += n;
        return *this;
    }
    // Empty again, for the next row.
    void clear() { n_ = 0; }
};

}  // namespace kel::rows
