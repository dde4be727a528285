// The process model: the process table with its default process and pid fallbacks, and per
// process its linked objects and special functions, its call stack, arcs and flow step, its
// hshell context and its symbols. Owned by the model.
//
// Records are never freed while something can still reach them: an ended process is emptied,
// not deleted; a replaced process and a replaced function definition are kept until their owner
// goes, a replaced special function while a frame or an arc names it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/process/function.h"
#include "model/process/objects.h"
#include "model/process/symbols.h"

namespace kel {

class KelModel;
class KelProcessStart;
class KelProcessMemory;
class KelReserveId;
class KelSymbolNew;
class KelSymbolAlloc;
class KelSymbolDdName;

// One frame of a process's 3GL call stack: the function running (none for a bottom frame of a
// process without special function 0) and the arc it was entered through.
struct KelFrame {
    KelFunction* function = nullptr;
    std::uint32_t arc = 0;
};

class KelProcess {
public:
    // The default process: everything recorded outside a known process. It has no arc table.
    explicit KelProcess(KelModel& model);
    // A process started by a process start record: sets up its init arc and writes its first
    // flow row.
    KelProcess(const KelProcessStart& start, KelModel& model);
    ~KelProcess();
    KelProcess(const KelProcess&) = delete;
    KelProcess& operator=(const KelProcess&) = delete;

    // Run id; header pid; pid; session name; proc id; xml id; parent; start and end time and
    // record. The caller ends the row.
    void write_process_row(rows::RowSink& sink) const;
    // Frees arcs, linked objects with their function records and symbols, and marks the
    // process ended. An ended process stays reachable as the pid-0 entry, so it is left with
    // empty tables that later events can fill again: no arc table, no frames, no objects, no
    // symbols; its special functions stay, with their arcs and symbols forgotten.
    void release();

    // ---- objects and functions
    void link_object(std::uint32_t id_of_obj);
    void special_load(std::int32_t funnr, std::string name);
    // The function a 3GL flow names; null when there is none. Pushes the bottom frame first.
    KelFunction* lookup_function(std::uint32_t id_of_obj, std::int32_t funnr);
    // An hshell function of a linked object; null when the object is not linked or the number
    // is out of range.
    KelFunction* hshell_lookup(std::uint32_t id_of_obj, std::int32_t funnr);
    // The record that stands for a function a call names but the process does not have: one per
    // owner and number, defined with the name "(no function)", so that calls to it get arcs of
    // their own which the arcs rows show apart from real functions.
    KelFunction& unresolved_function(std::uint32_t id_of_obj, std::int32_t funnr);

    // ---- call flow
    bool has_arc_table() const { return arc_table_; }
    std::uint32_t new_arc(KelFunction& caller, KelFunction& callee);
    // The arc index of a call from caller to callee, KelPairIndex::kNone while it has no arc.
    std::uint32_t& arc_slot(const KelFunction& caller, const KelFunction& callee);
    // Null when the index holds no arc.
    const KelArc* arc_at(std::uint32_t index) const;
    void push_frame(KelFunction* function, std::uint32_t arc);
    void pop_frame();
    // Null when the stack is empty.
    const KelFrame* top_frame() const;
    void write_arcs(rows::RowSink& sink) const;
    void write_flowdata(rows::RowSink& sink) const;

    // ---- symbols
    void symbol_new(const KelSymbolNew& e);
    void symbol_alloc(const KelSymbolAlloc& e);
    void symbol_dd_name(const KelSymbolDdName& e);
    // Null when the process has no such symbol.
    KelSymbol* find_symbol(std::int64_t sym);
    void write_symbols(rows::RowSink& sink) const;

    std::uint32_t pid = 0;
    std::uint32_t parent = 0;
    std::uint32_t proc_id = 0;
    std::uint32_t xml_id = 0;
    std::string session_name;
    std::string internal_name = "(process internal)";
    std::string start_time, end_time;
    std::uint64_t start_record = 0, end_record = 0;
    KelModel& model;
    bool stack_ready = false;
    bool alive = true;
    // Memory statistics of the process, booked by the memory model.
    std::unique_ptr<KelProcessMemory> memory;

    std::map<std::uint32_t, std::unique_ptr<KelProcessObject>> objects;
    // Keyed by the special function number's 32 bits taken as unsigned.
    struct Special {
        std::unique_ptr<KelFunctionDef> def;
        std::unique_ptr<KelFunction> function;
    };
    std::map<std::uint32_t, Special> specials;

    std::vector<KelFrame> call_stack;
    std::string hshell_function;
    std::uint64_t hshell_sym = 0;
    std::string hshell_args;
    std::uint32_t arc_count = 0;
    std::uint32_t flow_step = 0;
    std::unique_ptr<KelFunctionDef> init_def;
    std::unique_ptr<KelFunction> init_function;
    // Empty for a process without arc table: the default process, and any process once ended.
    // Function records keep arc indexes, not addresses, so the table may move as it grows.
    std::vector<KelArc> arcs;

    // Ordered as signed numbers, so handles with the top bit set come first.
    std::map<std::int64_t, std::unique_ptr<KelSymbol>> symbols;

private:
    // Special functions replaced by a later load that frames or arcs still name; the others
    // are freed. Those on arcs stay until the process ends, as its arcs rows name them; those
    // only in frames wait until their frames are gone.
    std::vector<Special> replaced_on_arcs_;
    std::vector<Special> replaced_in_frames_;
    // Definition and record side by side, in blocks that never move.
    struct Unresolved {
        Unresolved(std::uint32_t owner, std::int32_t funnr)
            : def{owner, funnr, kNoFunction}, function(def) {}
        KelFunctionDef def;
        KelFunction function;
    };
    std::deque<Unresolved> unresolved_;
    // Position in unresolved_ by owner and number.
    KelPairIndex unresolved_index_;
    // Goes with the arcs: keyed by function record addresses, freed when the records are.
    KelPairIndex arc_index_;
    bool arc_table_ = false;
};

class KelProcess_db {
public:
    KelProcess_db();
    ~KelProcess_db();
    KelProcess_db(const KelProcess_db&) = delete;
    KelProcess_db& operator=(const KelProcess_db&) = delete;

    // The table does not own the default process; the model does.
    void set_default(KelProcess& p) { default_process_ = &p; }
    // Takes ownership (except of the default process) and enters the process under its pid,
    // replacing the entry there.
    void add_process(KelProcess* p);
    // Never null: an unknown pid gives the default process, an ended one the process under
    // pid 0.
    KelProcess& find_process(std::uint32_t pid) {
        if (cached_ && cached_pid_ == pid) return *cached_;
        KelProcess& p = look_up(pid);
        cached_pid_ = pid;
        cached_ = &p;
        return p;
    }
    // Called when a process ends: what its pid finds changes.
    void forget_cached() { cached_ = nullptr; }
    KelProcess& default_process() { return *default_process_; }
    const std::map<std::uint32_t, KelProcess*>& processes() const { return processes_; }

    // Attach a memory id reserved as "proc" or "xml" to the process its reserve type names.
    void set_proc_id(const KelReserveId& r);
    void set_xml_id(const KelReserveId& r);
    void close_alive(std::string_view end_time, std::uint64_t end_record);

private:
    // Null, with a message, when no process is entered under the number the type names.
    KelProcess* process_named(const KelReserveId& r, std::size_t offset);

    KelProcess& look_up(std::uint32_t pid);

    std::map<std::uint32_t, KelProcess*> processes_;
    // The last lookup: records of one process come in runs.
    std::uint32_t cached_pid_ = 0;
    KelProcess* cached_ = nullptr;
    // Every process ever added but the default one, replaced ones included: a replaced process
    // leaves the map but is kept until the table goes.
    std::vector<std::unique_ptr<KelProcess>> owned_;
    KelProcess* default_process_ = nullptr;
};

// The process number of a "proc" or "xml" reserve type: the decimal number (atoi style, no
// digits give 0) that starts offset characters after the first colon, counting as if a colon
// stood before the text when it has none.
std::int32_t reserve_type_number(std::string_view type, std::size_t offset);

}  // namespace kel
