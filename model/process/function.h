// Functions and the call graph of a process: the definition of a function (shared by every
// process that links its object), the per-process function record with its outgoing arcs and
// the symbols allocated while it ran, and the arc between two function records.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

#include "rows/sink.h"

namespace kel {

class KelArc;
class KelProcess;
class KelModel;
class KelSymbol;

// Name shown for every function record that the trace never defined: a gap in an object's
// function numbers, or a call naming an object, number or special function that is not there.
inline constexpr const char* kNoFunction = "(no function)";

class KelFunctionDef {
public:
    // The object's id for object functions, the pid for a process's own functions.
    std::uint32_t owner = 0;
    std::int32_t funnr = 0;
    std::string name;
    bool hshell = false;

    // The owner's name as rows show it.
    const std::string& object_name(KelModel& model) const;
};

class KelFunction {
public:
    // The definition belongs to the object or the process, never to the function record.
    explicit KelFunction(const KelFunctionDef& d) : def(d) {}
    KelFunction(const KelFunction&) = delete;
    KelFunction& operator=(const KelFunction&) = delete;

    // Index of the arc from this function to callee in process's arc table, made on first use;
    // 0 in a process without arc table.
    std::uint32_t call_to(KelFunction& callee, KelProcess& process);
    // Checks the category of a symbol allocated while the function ran: a symbol without one is
    // reported. No row lists a function's symbols, so none are kept here.
    void add_symbol(const KelSymbol& symbol);
    // Forgets its arcs and frames, which the process frees when it ends (with its arc index).
    void clear();
    // Whether an arc starts or ends here.
    bool on_arcs() const { return callee_count > 0 || arcs_in > 0; }

    const KelFunctionDef& def;
    int callee_count = 0;
    // Arcs that end here, and frames of the process's call stack that run this function.
    std::uint32_t arcs_in = 0;
    std::size_t frames = 0;
};

// An index by a pair of 64-bit keys, such as the arc of each caller and callee pair of a
// process: open addressing, linear probing, in one array, as a process makes an entry for most
// of its first calls and a node each would cost more than what it finds.
class KelPairIndex {
public:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    // The index stored for the pair, kNone for a pair entered just now; stays valid until the
    // next call.
    std::uint32_t& slot(std::uint64_t a, std::uint64_t b);
    void clear();

private:
    struct Entry {
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        std::uint32_t index = kNone;
        bool used = false;
    };
    void grow();

    std::vector<Entry> entries_;
    std::size_t used_ = 0;
    // 64 less the log2 of the table size.
    unsigned shift_ = 64;
};

class KelArc {
public:
    KelArc(KelModel& r, KelFunction& from, KelFunction& to, std::uint32_t i)
        : model(r), caller(from), callee(to), index(i) {}

    // The eight arc columns: object name, owner, number and name of caller, then of callee.
    void add_cells(rows::CellRow& row) const;

    KelModel& model;
    KelFunction& caller;
    KelFunction& callee;
    std::uint32_t index;
};

inline std::uint32_t& KelPairIndex::slot(std::uint64_t a, std::uint64_t b) {
    if (!entries_.empty()) {
        // Multiplicative hashing takes the top bits, where both keys have mixed in.
        const std::uint64_t h = ((a * 0x9E3779B97F4A7C15ull) ^ b) * 0xD6E8FEB86659FD93ull;
        const std::size_t mask = entries_.size() - 1;
        for (std::size_t i = static_cast<std::size_t>(h >> shift_);; i = (i + 1) & mask) {
            Entry& e = entries_[i];
            if (!e.used) {
                // At most half full, so probes stay short and always end.
                if (2 * (used_ + 1) > entries_.size()) break;
                e.a = a;
                e.b = b;
                e.used = true;
                used_ += 1;
                return e.index;
            }
            if (e.a == a && e.b == b) return e.index;
        }
    }
    grow();
    return slot(a, b);
}

}  // namespace kel
