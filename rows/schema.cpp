#include "rows/schema.h"

namespace kel::rows {
namespace {

Column i(std::string name, std::string doc) { return {std::move(name), Kind::integer, std::move(doc)}; }
Column t(std::string name, std::string doc) { return {std::move(name), Kind::text, std::move(doc)}; }
Column label(std::string text, std::string doc) { return {std::move(text), Kind::label, std::move(doc)}; }
Column pair(std::string name, std::string doc) {
    return {std::move(name), Kind::pair_first, std::move(doc)};
}

using Cols = std::vector<Column>;

void add(Cols& to, const Cols& more) { to.insert(to.end(), more.begin(), more.end()); }

Cols lead(const char* third_name = nullptr, const char* third_doc = nullptr) {
    Cols c{t("run_id", "run id of the trace set (equals the run id of the import line)"),
           i("trace_pid", "process id of the recorded program (identifies the trace set within the run)")};
    if (third_name) c.push_back(t(third_name, third_doc));
    return c;
}

// The ten context columns of a measured event; caller and callee take two columns each.
Cols context() {
    return {i("pid", "3GL process the event belongs to (0: default process)"),
            i("arc", "call arc active when the event was read (0: the process's init arc)"),
            i("flow_step", "the process's flow step when the row was written"),
            i("depth", "the process's call stack depth when the row was written"),
            pair("caller_owner", "caller of the arc: owner (object id, or pid for process functions)"),
            i("caller_funnr", "caller of the arc: function number"),
            pair("callee_owner", "callee of the arc: owner"),
            i("callee_funnr", "callee of the arc: function number"),
            t("hshell_function", "hshell function running (empty outside one)"),
            i("hshell_sym", "its sym value (0 outside one)"),
            t("hshell_args", "its argument text (empty outside one)"),
            i("sql_op", "number of the SQL operation in progress (queryevents.query_nr), 0 when none")};
}

Cols size_triple(const std::string& p, const std::string& what) {
    return {i(p + "_size", what + ": bytes requested"), i(p + "_tot_size", what + ": bytes booked"),
            i(p + "_count", what + ": allocations")};
}
Cols size_pair(const std::string& p, const std::string& what) {
    return {i(p + "_size", what + ": bytes requested"), i(p + "_tot_size", what + ": bytes booked")};
}
Cols records(const std::string& p, const std::string& div) {
    return {i(p + "_records", "memory records booked"),
            i(p + "_records_div", "the same divided by " + div)};
}

Table memory_table() {
    Cols c = lead("time", "time of the record loop when the row was written");
    add(c, {t("tag", "a malloc with free, n malloc without free, f free, r in-place realloc, "
                     "F free id, Z reset id"),
            i("rec", "memory record count of the trace set after this event: the event's record "
                     "number (for an illegal free or realloc, the count unchanged)"),
            i("rec_div", "rec divided by 1000")});
    add(c, context());
    add(c, {i("location", "source location value (hashloc.location)"),
            i("malid", "memory id (for F and Z the id freed or reset)"), i("color", "colour within the memory id"),
            i("address", "address of the allocation (0 for F and Z)"),
            i("size_change", "change of bytes requested: +size for a and n, -size for f, "
                             "new minus old for r, -(live bytes of the id) for F and Z"),
            i("tot_size_change", "the same in bytes booked"),
            i("size", "bytes requested (for r the new size; for F and Z the id's live bytes)"),
            i("tot_size", "bytes booked (the same cases)"),
            i("extra_address", "a: address this malloc reallocates (0 if none); r: the address freed"),
            i("linked_rec", "a and r: record number of the allocation it continues; f: record "
                            "number of the allocation freed (0 for an illegal free)")});
    c.push_back(label("color", "start of the colour section"));
    add(c, size_triple("color_live", "colour's live allocations with free (for n rows: without free)"));
    add(c, size_pair("color_peak", "colour's peak of live bytes (for n rows: total without free)"));
    add(c, size_pair("color_in_use", "colour's live bytes with and without free"));
    add(c, records("color", "10"));
    c.push_back(label("malid", "start of the memory id section"));
    add(c, size_triple("malid_live", "memory id's live allocations with free"));
    add(c, size_pair("malid_peak", "memory id's peak of live bytes"));
    add(c, size_pair("malid_in_use", "memory id's live bytes with and without free"));
    add(c, records("malid", "100"));
    add(c, size_triple("malid_alloc", "memory id's allocations with free so far"));
    c.push_back(label("process", "start of the process section"));
    add(c, size_triple("proc_live", "process's live allocations with free"));
    add(c, size_pair("proc_peak", "process's peak of live bytes"));
    add(c, size_pair("proc_in_use", "process's live bytes with and without free"));
    add(c, records("proc", "100"));
    add(c, size_triple("proc_alloc", "process's allocations with free so far"));
    c.push_back(label("process m", "start of the process-and-memory-id section"));
    add(c, size_triple("procid_live", "process's live allocations with free of this memory id"));
    add(c, size_pair("procid_in_use", "process's live bytes of this memory id"));
    add(c, records("procid", "100"));
    c.push_back(label("process c", "start of the process-memory-id-and-colour section"));
    add(c, size_triple("proccol_live", "process's live allocations with free of this colour"));
    add(c, size_pair("proccol_in_use", "process's live bytes of this colour"));
    add(c, records("proccol", "10"));
    c.push_back(label("global", "start of the trace set section"));
    add(c, size_triple("global_live", "trace set's live allocations with free"));
    add(c, size_pair("global_peak", "trace set's peak of live bytes"));
    add(c, size_triple("global_nofree", "trace set's live allocations without free"));
    c.push_back(label("sbrk", "start of the heap growth section"));
    add(c, {i("growth_bytes", "heap growth so far: bytes"), i("growth_count", "heap growth so far: requests"),
            i("gap_bytes", "gaps between heap regions so far: bytes"),
            i("gap_count", "gaps between heap regions so far: number")});
    return {"memory",
            "One row per memory event (malloc, free, realloc, free id, reset id) with the counters "
            "it touched, as they stand after the event.",
            false, false, c,
            {{{"run_id", "trace_pid", "rec"}, ""},
             // free id and reset id rows, which the analyses look up per memory id
             {{"run_id", "trace_pid", "malid", "rec"}, "tag IN ('F', 'Z')"}}};
}

Table heap_table() {
    Cols c = lead("time", "time of the record loop");
    add(c, {i("mem_event", "memory event counter of the run"), t("tag", "S heap growth, G gap"),
            i("heap_row", "heap row number of the run"), i("mem_event_again", "memory event counter (repeated)")});
    add(c, context());
    add(c, {i("addr", "S: address of the new region; G: end of the previous region"),
            i("size", "S: bytes; G: bytes between the regions"),
            i("growth_bytes", "heap growth so far: bytes"), i("growth_count", "heap growth so far: requests"),
            i("gap_bytes", "gaps so far: bytes"), i("gap_count", "gaps so far: number")});
    return {"sbrk", "Heap growth (S) and gaps between heap regions (G).", false, false, c, {}};
}

}  // namespace

std::vector<const Column*> Table::stored() const {
    std::vector<const Column*> out;
    for (const auto& c : columns)
        if (c.kind != Kind::label) out.push_back(&c);
    return out;
}

// Counted, not built from stored(): a sink asks for every row.
std::size_t Table::cell_count() const {
    std::size_t n = 0;
    for (const auto& c : columns)
        if (c.kind != Kind::label) ++n;
    return n;
}

std::size_t Table::field_count(bool same_separators) const {
    std::size_t n = columns.size();
    if (!same_separators)
        for (const auto& c : columns)
            if (c.kind == Kind::pair_first) --n;
    return n;
}

const std::vector<Table>& tables() {
    static const std::vector<Table> all = [] {
        std::vector<Table> v;
        v.push_back(memory_table());
        v.push_back(heap_table());
        {
            Cols c = lead();
            add(c, {i("query_nr", "number of the SQL operation within the trace set"),
                    t("time", "time of the operation's end"),
                    i("qid", "query id of the statement (queries.qid)"), i("linked_qid", "linked query id"),
                    t("type", "operation type: p prepare, b, c, e, f, s"),
                    i("heap_row_start", "heap row number at the start (0 with the end when equal)"),
                    i("heap_row_end", "heap row number at the end"),
                    i("rec_start", "memory record count at the start (0 with the end when equal)"),
                    i("rec_end", "memory record count at the end")});
            add(c, context());
            v.push_back({"queryevents", "One row per completed SQL operation.", false, false, c,
                         {{{"run_id", "trace_pid", "query_nr"}, ""}}});
        }
        {
            Cols c = lead();
            add(c, {i("marker_nr", "marker number of the run"),
                    i("rec", "memory record count of the trace set now"),
                    i("prev_rec", "memory record count at the previous marker row"),
                    t("time", "time of the record loop"), t("name", "Record, Malid, MalId, Process or Marker"),
                    t("kind", "Begin, End, Cut off, recs, Reserve, Free, Reset, Start, End or empty"),
                    t("text", "marker text (for Cut off: why the trace was cut off)")});
            v.push_back({"marker", "Marker rows: measurement begin and end, a trace cut off, every 1000 "
                                   "memory records, memory id and process events, user markers.",
                         false, true, c, {}});
        }
        {
            Cols c = lead();
            add(c, {i("alloc_rec", "record number of the allocation released"),
                    i("free_rec", "record number of the event that released it"),
                    t("kind", "f free, r in-place realloc, F free id, Z reset id")});
            v.push_back({"freemem", "Links each allocation to the event that released or reallocated it.",
                         false, false, c,
                         {{{"run_id", "trace_pid", "alloc_rec"}, ""}}});
        }
        {
            Cols c = lead("time", "time of the record loop");
            add(c, {i("mem_event", "memory event counter of the run"), i("info_nr", "native info number of the run")});
            add(c, context());
            add(c, {i("arena", "native allocator: arena bytes"), i("used", "native allocator: bytes used"),
                    i("freed", "native allocator: bytes free")});
            v.push_back({"arena", "Native allocator figures.", false, false, c, {}});
        }
        {
            Cols c = lead();
            add(c, {i("pid", "3GL process"), i("arc", "arc index"),
                    t("caller_object", "caller's object name"), i("caller_owner", "caller's owner"),
                    i("caller_funnr", "caller's function number"), t("caller_name", "caller's function name"),
                    t("callee_object", "callee's object name"), i("callee_owner", "callee's owner"),
                    i("callee_funnr", "callee's function number"), t("callee_name", "callee's function name")});
            v.push_back({"arcs", "The call arcs of each 3GL process.", false, false, c, {}});
        }
        {
            Cols c = lead();
            add(c, {i("pid", "3GL process"), i("flow_step", "flow step of the symbol's allocation"),
                    i("row_nr", "row number within the process"), i("sym", "symbol handle"),
                    i("size", "bytes"), t("category", "symbol category"), i("flags", "flags"),
                    t("declaration", "declaration text")});
            v.push_back({"symbols", "Symbols of each ended 3GL process.", false, true, c, {}});
        }
        {
            Cols c = lead();
            add(c, {i("pid", "3GL process"), i("flow_step", "flow step"),
                    i("group_nr", "group number within the process"),
                    i("tot_size", "bytes of all symbols of the step"),
                    i("sym_count", "symbols of the step"),
                    t("symbols", "the group's symbols, one \"category:declaration\" per line")});
            v.push_back({"flowdata", "Symbols of each ended 3GL process grouped by flow step.", true, true, c, {}});
        }
        {
            Cols c = lead();
            add(c, {i("pid", "3GL process"), i("flow_step", "flow step after the call or return"),
                    i("depth", "call stack depth"), i("mem_event", "memory event counter of the run plus 1"),
                    i("arc", "arc of the call"), t("direction", "> call, < return")});
            v.push_back({"flow", "One row per 3GL call and return.", false, false, c, {}});
        }
        {
            Cols c = lead();
            add(c, {i("pid", "3GL process (0: default process)"), t("session_name", "session name"),
                    i("proc_id", "memory id of the process (0 if none)"),
                    i("xml_id", "XML memory id of the process (0 if none)"), i("parent", "parent pid"),
                    t("start_time", "start time"), t("end_time", "end time"),
                    i("start_rec", "memory event counter at the start"),
                    i("end_rec", "memory event counter at the end")});
            v.push_back({"process", "3GL processes.", false, false, c, {}});
        }
        {
            Cols c = lead();
            add(c, {i("location", "source location value"), t("source", "source text")});
            v.push_back({"hashloc", "Source locations.", false, true, c,
                         {{{"run_id", "trace_pid", "location"}, ""}}});
        }
        {
            Cols c = lead();
            add(c, {i("malid", "memory id"), i("location", "location of the reserve"),
                    t("reserve_type", "reserve type text"), t("category", "category (from the reserve type)"),
                    t("detail1", "detail 1"), t("detail2", "detail 2"), i("default_size", "default size"),
                    t("reserve_time", "reserve time"), t("free_time", "free time (end of trace if never freed)"),
                    i("reserve_event", "memory event counter at the reserve"),
                    i("free_event", "memory event counter at the free (end if never freed)")});
            v.push_back({"malid", "Memory ids.", false, false, c, {}});
        }
        {
            Cols c = lead();
            add(c, {i("malid", "memory id"), i("color", "colour"), t("color_name", "colour name")});
            v.push_back({"color", "Colours of each memory id.", false, true, c, {}});
        }
        {
            Cols c = lead();
            add(c, {i("pid", "3GL process that prepared it"), i("qid", "query id"),
                    i("linked_qid", "linked query id"), t("prepare_time", "prepare time"),
                    t("b_time", "time of the last b operation"), t("c_time", "time of the last c operation"),
                    t("text", "statement text (may span lines)")});
            v.push_back({"queries", "Prepared SQL statements.", true, true, c,
                         {{{"run_id", "trace_pid", "qid"}, ""}}});
        }
        {
            Cols c = lead();
            add(c, {t("start_time", "start of the trace (empty when unknown)"),
                    t("end_time", "end of the trace; of a trace cut off, its last time stamp (empty when unknown)"),
                    t("progname", "program name"), t("kvr", "installation root"),
                    t("pacc", "package combination"), t("hostname", "host name"),
                    t("user_name", "user name"), t("description", "run description (kel -T)"),
                    i("m_entry_size", "allocator entry header size"),
                    i("mem_block_size", "allocator block header size"),
                    i("m_group_size", "allocator group record size")});
            v.push_back({"runs", "One row per trace set.", false, false, c, {}});
        }
        {
            Cols c = lead();
            add(c, {i("object_id", "object id (0: no object)"), t("object_name", "object name")});
            v.push_back({"objects", "3GL objects.", false, true, c, {}});
        }
        {
            Cols c = lead();
            add(c, {t("object_name", "object name"), i("object_id", "object id"),
                    i("funnr", "function number"), t("function_name", "function name")});
            v.push_back({"functions", "Functions of the 3GL objects.", false, true, c, {}});
        }
        return v;
    }();
    return all;
}

const std::vector<Table>& side_tables() {
    static const std::vector<Table> all = [] {
        std::vector<Table> v;
        Cols c = lead();
        add(c, {i("address", "address of the block (memory.address of its allocation)"),
                i("size", "bytes asked for"),
                t("state", "R reachable from the program's globals, stacks or registers through a "
                           "pointer to its start; P only through pointers into its middle (possibly "
                           "lost); I referred to only by blocks not reachable (indirectly lost); "
                           "D referred to by nothing (definitely lost)")});
        v.push_back({"scan",
                     "What the program still referred to at the end of a kel-run trace: one row per "
                     "block live then, from the scan of the program's memory the preload library "
                     "makes as the trace ends (kel.<pid>.kelscan beside the header, loaded by "
                     "kel-db load). Not a CSV category of kel; a trace set without the file has no "
                     "rows. Its line is the line of that file.",
                     false, false, c, {{{"run_id", "trace_pid", "address"}, ""}}});
        return v;
    }();
    return all;
}

const std::vector<Table>& summary_tables() {
    static const std::vector<Table> all = [] {
        const Cols run{t("run_id", "run id")};
        const auto with = [&](Cols more) {
            Cols c = run;
            add(c, more);
            return c;
        };
        const auto bytes = [](const std::string& p, const std::string& what) {
            return Cols{i(p + "_count", what + ": allocations"), i(p + "_size", what + ": bytes requested"),
                        i(p + "_tot_size", what + ": bytes booked")};
        };
        std::vector<Table> v;
        {
            Cols c = with({t("program", "program name (of the first trace set that names one)"),
                           t("user_name", "user name"), t("hostname", "host name"),
                           t("description", "run description"), t("start_time", "earliest start of its trace sets"),
                           t("end_time", "latest end of its trace sets"),
                           i("memory_records", "memory rows of the run")});
            add(c, bytes("allocated", "allocations (with and without free)"));
            add(c, bytes("with_free", "allocations with free"));
            add(c, bytes("without_free", "allocations without free"));
            add(c, bytes("freed", "frees that found their allocation"));
            add(c, {i("frees", "free rows"), i("illegal_frees", "frees of nothing allocated"),
                    i("reallocs", "in-place reallocs"), i("id_releases", "free id and reset id rows"),
                    i("has_peak", "1 when a trace set has memory rows"),
                    i("peak_size", "the highest peak of its trace sets: bytes requested live"),
                    i("peak_tot_size", "bytes booked live then"), i("peak_trace_pid", "its trace set"),
                    i("peak_rec", "its memory record"), t("peak_time", "its time")});
            add(c, bytes("live", "allocations with free live at the end"));
            add(c, {i("ended", "1 when every trace set ended normally"),
                    t("cut_off", "else why, per trace set that was cut off"),
                    i("scanned", "1 when a trace set has a scan at its end"),
                    i("chart_columns", "pixel columns the chart series were reduced to")});
            v.push_back({"summary_run", "Per run: its description, totals and peak, as the report gives them.", false,
                         false, c, {}});
        }
        {
            Cols c = with({i("trace_pid", "process id of the recorded program"), t("start_time", "start"),
                           t("end_time", "end"), i("ended", "1 when its trace ended normally"),
                           t("cut_off", "else why"), i("memory_records", "memory rows"),
                           i("has_peak", "1 when it has memory rows"), i("peak_rec", "memory record of its peak"),
                           t("peak_time", "time of its peak"), i("peak_size", "bytes requested live at its peak"),
                           i("peak_tot_size", "bytes booked live then")});
            add(c, bytes("live", "allocations with free live at its end"));
            add(c, {i("first_rec", "first memory record of its charts"),
                    i("last_rec", "last memory record of its charts")});
            v.push_back({"summary_trace_set", "Per trace set of a run: its end, peak and what was live at its end.",
                         false, false, c, {}});
        }
        {
            Cols c = with({t("list", "peak_by_malid, peak_by_color, peak_by_location (per trace set, live at its "
                                     "peak), leaks (live at the end by location), leaks_detail (by location, "
                                     "memory id and colour, process; per reach), reach (totals per reach)"),
                           i("trace_pid", "the trace set (0 for leaks)"),
                           i("reach", "for leaks_detail and reach: 0 definitely lost, 1 indirectly lost, 2 "
                                      "possibly lost, 3 still reachable, 4 not scanned"),
                           t("name", "location, memory id or colour"),
                           t("detail", "its description; for leaks_detail the memory id and colour"),
                           t("session", "leaks_detail: the 3GL process, \"pid name\"")});
            add(c, bytes("live", "what is live"));
            v.push_back({"summary_live", "Lists of what was live at the peak and at the end, each in report order.",
                         false, false, c, {}});
        }
        v.push_back({"summary_site", "Per allocation site (location text), across trace sets.", false, false,
                     with({t("location", "location text"), i("calls", "mallocs"), i("size", "bytes requested"),
                           i("tot_size", "bytes booked"), i("temp_calls", "temporary allocations"),
                           i("temp_size", "their bytes")}),
                     {}});
        v.push_back({"summary_statement", "Per SQL statement text.", false, false,
                     with({t("text", "statement text"), i("operations", "operations"),
                           i("allocations", "mallocs while they ran"), i("size", "bytes requested"),
                           i("tot_size", "bytes booked")}),
                     {}});
        v.push_back({"summary_memory_id", "Per memory id (color -1) and per memory id and colour.", false, false,
                     with({i("trace_pid", "trace set"), i("malid", "memory id"),
                           i("color", "colour; -1: the memory id itself"),
                           t("name", "reserve type, or colour name"), t("category", "category, or reserve type"),
                           i("allocations", "mallocs"), i("size", "bytes requested"),
                           i("live_allocations", "allocations with free live at the end"),
                           i("live_size", "their bytes")}),
                     {}});
        v.push_back({"summary_session", "Per 3GL process (session).", false, false,
                     with({i("trace_pid", "trace set"), i("pid", "3GL process"), t("name", "session name"),
                           t("start_time", "start"), t("end_time", "end"), i("allocations", "mallocs"),
                           i("size", "bytes requested"), i("live_allocations", "allocations with free live at the end"),
                           i("live_size", "their bytes")}),
                     {}});
        v.push_back({"summary_chart_layer", "The charts of memory in use over time: their stacked layers.", false,
                     false,
                     with({i("trace_pid", "trace set"),
                           i("chart", "0 in use, 1 by memory id, 2 by colour, 3 by session"),
                           t("title", "the chart's title"), i("layer", "layer number; -1: the chart has none"),
                           t("name", "the layer's name")}),
                     {}});
        v.push_back({"summary_chart_point", "The charts' series, reduced to one or two points per pixel column.",
                     false, false,
                     with({i("trace_pid", "trace set"), i("chart", "chart number"), i("rec", "memory record"),
                           t("time", "its time"), t("layer_values", "bytes of each layer, separated by spaces")}),
                     {}});
        v.push_back({"summary_marker", "Markers of the charts.", false, false,
                     with({i("trace_pid", "trace set"), i("rec", "memory record"), t("time", "time"),
                           t("text", "marker text")}),
                     {}});
        v.push_back({"summary_stack", "Per call stack of a run traced with stacks, trace sets joined by text.",
                     false, false,
                     with({t("stack", "folded call stack, outermost frame first, frames separated by ;"),
                           i("bytes", "bytes requested"), i("allocations", "mallocs"),
                           i("leaked", "bytes live at the end"), i("leaked_blocks", "blocks live at the end"),
                           i("peak", "bytes live at the peak of its trace set"),
                           i("peak_blocks", "blocks live then")}),
                     {}});
        return v;
    }();
    return all;
}

std::size_t table_slots() { return tables().size() + side_tables().size() + summary_tables().size(); }

std::size_t table_slot(const Table& table) {
    std::size_t base = 0;
    for (const auto* group : {&tables(), &side_tables(), &summary_tables()}) {
        if (&table >= group->data() && &table < group->data() + group->size())
            return base + static_cast<std::size_t>(&table - group->data());
        base += group->size();
    }
    return table_slots();
}

const Table& table_in_slot(std::size_t slot) {
    for (const auto* group : {&tables(), &side_tables(), &summary_tables()}) {
        if (slot < group->size()) return (*group)[slot];
        slot -= group->size();
    }
    return summary_tables().at(slot);
}

const Table& table(TableId id) { return tables()[static_cast<std::size_t>(id)]; }

const Table* find_table(std::string_view category) {
    for (const auto& t : tables())
        if (t.category == category) return &t;
    return nullptr;
}

namespace {

std::vector<Table> all_tables() {
    std::vector<Table> v = tables();
    v.insert(v.end(), side_tables().begin(), side_tables().end());
    v.insert(v.end(), summary_tables().begin(), summary_tables().end());
    return v;
}

}  // namespace

std::vector<std::string> table_ddl(Engine engine) {
    std::vector<std::string> out;
    const char* int_type = engine == Engine::sqlite ? "INTEGER" : "BIGINT";
    for (const auto& t : all_tables()) {
        std::string s = "CREATE TABLE IF NOT EXISTS " + t.category + " (\n";
        bool first = true;
        for (const Column* c : t.stored()) {
            if (!first) s += ",\n";
            first = false;
            s += "  " + c->name + " " + (c->kind == Kind::text ? "TEXT" : int_type) + " NOT NULL";
        }
        s += ",\n  part INTEGER NOT NULL,\n  line INTEGER NOT NULL\n)";
        out.push_back(s);
    }
    // SQLite's instr, so that one text of a view (the frames of a call stack) serves both.
    if (engine == Engine::postgres)
        out.push_back("CREATE OR REPLACE FUNCTION instr(text, text) RETURNS integer LANGUAGE sql IMMUTABLE "
                      "AS 'SELECT strpos($1, $2)'");
    return out;
}

std::vector<std::string> index_ddl() {
    std::vector<std::string> out;
    for (const auto& t : all_tables()) {
        int n = 0;
        for (const auto& index : t.indexes) {
            std::string cols;
            for (const auto& c : index.columns) cols += (cols.empty() ? "" : ", ") + c;
            out.push_back("CREATE INDEX IF NOT EXISTS " + t.category + "_i" + std::to_string(++n) +
                          " ON " + t.category + " (" + cols + ")" +
                          (index.where.empty() ? "" : " WHERE " + index.where));
        }
    }
    return out;
}

std::vector<std::string> ddl(Engine engine) {
    auto out = table_ddl(engine);
    for (auto& s : index_ddl()) out.push_back(std::move(s));
    return out;
}

std::string columns_markdown() {
    std::string md =
        "# Columns of kel's CSV files and of the reporting database\n\n"
        "Generated by `kel-db schema --markdown`; do not edit by hand.\n\n"
        "kel writes one header-less CSV file per category (`kel.<run>.<category>.<part>.csv`); "
        "`kel-db load` puts each into the table of the same name. Fields are separated by the "
        "field separator (`-sd`, default `;`). Texts are written unquoted. Columns marked *pair* "
        "share one field with the column after them, joined by the object/function separator "
        "(`-sf`, default `;`); when both separators are the same character they are two fields, "
        "so a memory row has " + std::to_string(table(TableId::memory).field_count(false)) +
        " fields when they differ and " + std::to_string(table(TableId::memory).field_count(true)) +
        " when they are the same. "
        "Labels are constant texts that start a section of the row; they are checked by the "
        "loader and not stored. Every table also has the columns `part` and `line`: the CSV part "
        "and line a row came from.\n\n"
        "Integers are signed 64-bit in the database: an unsigned figure above 2^63-1 (a counter "
        "that went below zero) is stored as its two's complement, that is as a negative number.\n";
    const auto& summaries = summary_tables();
    for (const auto& t : all_tables()) {
        if (t.category == summaries.front().category)
            md += "\n# Summaries\n\n"
                  "`kel-db load` also stores the report's figures of each run it loads in the tables below, "
                  "every list whole (a report cuts them to its `--top`), so that `kel-db report` reads a "
                  "few thousand rows instead of every memory row. Their `part` is 0 and `line` the row's "
                  "place in its list. The analysis views stay for questions of your own.\n";
        md += "\n## " + t.category + "\n\n" + t.doc + "\n";
        if (t.multi_line)
            md += "\nEach row ends with `<<>>`; rows may span several lines.\n";
        if (t.free_text_last)
            md += "\nSeparators inside the last field belong to its text.\n";
        md += "\n| field | column | type | meaning |\n|---|---|---|---|\n";
        int field = 0;
        bool in_pair = false;
        for (const auto& c : t.columns) {
            std::string nr;
            if (in_pair) {
                nr = std::to_string(field) + " (after -sf)";
                in_pair = false;
            } else {
                nr = std::to_string(++field);
                in_pair = c.kind == Kind::pair_first;
            }
            const char* type = c.kind == Kind::text    ? "text"
                               : c.kind == Kind::label ? "label"
                               : c.kind == Kind::integer ? "integer"
                                                         : "integer, pair";
            const std::string name = c.kind == Kind::label ? "\"" + c.name + "\"" : "`" + c.name + "`";
            md += "| " + nr + " | " + name + " | " + type + " | " + c.doc + " |\n";
        }
    }
    return md;
}

}  // namespace kel::rows
