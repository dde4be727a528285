// Functions and the call graph of a process: the definition of a function (shared by every
// process that links its object), the per-process function record with its outgoing arcs and
// the symbols allocated while it ran, and the arc between two function records.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

namespace kel {

class CsvRow;
class KelArc;
class KelProcess;
class KelReplay;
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
    const std::string& object_name(KelReplay& replay) const;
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

// The arc index of each caller and callee pair of a process: open addressing, linear probing,
// in one array, as a process makes an arc for most of its first calls and a node each would
// cost more than the arc.
class KelArcIndex {
public:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    // The index stored for the pair, kNone for a pair entered just now; stays valid until the
    // next call.
    std::uint32_t& slot(const KelFunction* caller, const KelFunction* callee);
    void clear();

private:
    struct Entry {
        const KelFunction* caller = nullptr;
        const KelFunction* callee = nullptr;
        std::uint32_t index = kNone;
    };
    void grow();

    std::vector<Entry> entries_;
    std::size_t used_ = 0;
    // 64 less the log2 of the table size.
    unsigned shift_ = 64;
};

class KelArc {
public:
    KelArc(KelReplay& r, KelFunction& from, KelFunction& to, std::uint32_t i)
        : replay(r), caller(from), callee(to), index(i) {}

    // The eight arc columns: object name, owner, number and name of caller, then of callee.
    void write_arc(CsvRow& row) const;

    KelReplay& replay;
    KelFunction& caller;
    KelFunction& callee;
    std::uint32_t index;
};

}  // namespace kel
