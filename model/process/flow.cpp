// Call flow of a process: function records, arcs, the call stack, and the arcs and flowdata
// rows written when the process ends.
#include <iostream>

#include "events/events.h"
#include "model/process/process.h"
#include "output/csv.h"
#include "replay/replay.h"
#include "tracefmt/settings.h"

namespace kel {

// ---- functions and arcs

const std::string& KelFunctionDef::object_name(KelReplay& replay) const {
    if (funnr <= 0) return replay.processes->find_process(owner).internal_name;
    return replay.objects->find_object(owner).object_name;
}

std::uint32_t KelFunction::call_to(KelFunction& callee, KelProcess& process) {
    // Without an arc table every call goes through the process's arc 0.
    if (!process.has_arc_table()) return 0;
    std::uint32_t& slot = process.arc_slot(*this, callee);
    if (slot != KelPairIndex::kNone) return slot;
    const std::uint32_t index = process.new_arc(*this, callee);
    slot = index;
    callee_count += 1;
    callee.arcs_in += 1;
    return index;
}

void KelPairIndex::grow() {
    std::vector<Entry> old = std::move(entries_);
    entries_.assign(old.empty() ? 64 : old.size() * 2, Entry{});
    shift_ = old.empty() ? 58 : shift_ - 1;
    used_ = 0;
    for (const Entry& e : old)
        if (e.used) slot(e.a, e.b) = e.index;
}

void KelPairIndex::clear() {
    entries_.clear();
    entries_.shrink_to_fit();
    used_ = 0;
    shift_ = 64;
}

void KelFunction::add_symbol(const KelSymbol& symbol) {
    if (symbol.sym_type < 1 || symbol.sym_type > 4)
        std::cerr << "sym with no category \"" << symbol.name << "\"\n";
}

void KelFunction::clear() {
    callee_count = 0;
    arcs_in = 0;
    frames = 0;
}

namespace {

void write_end(CsvRow& row, KelReplay& replay, const KelFunctionDef& def) {
    row.field(def.object_name(replay)).field(def.owner).field(def.funnr).field(def.name);
}

}  // namespace

void KelArc::write_arc(CsvRow& row) const {
    write_end(row, replay, caller.def);
    write_end(row, replay, callee.def);
}

// ---- arcs and call stack of a process

std::uint32_t KelProcess::new_arc(KelFunction& caller, KelFunction& callee) {
    const std::uint32_t index = arc_count++;
    arcs.emplace_back(replay, caller, callee, index);
    return index;
}

std::uint32_t& KelProcess::arc_slot(const KelFunction& caller, const KelFunction& callee) {
    return arc_index_.slot(reinterpret_cast<std::uintptr_t>(&caller),
                           reinterpret_cast<std::uintptr_t>(&callee));
}

const KelArc* KelProcess::arc_at(std::uint32_t index) const {
    return index < arcs.size() ? &arcs[index] : nullptr;
}

void KelProcess::push_frame(KelFunction* function, std::uint32_t arc) {
    call_stack.push_back(KelFrame{function, arc});
    if (function) function->frames += 1;
}

void KelProcess::pop_frame() {
    if (call_stack.empty()) return;
    if (KelFunction* f = call_stack.back().function) f->frames -= 1;
    call_stack.pop_back();
}

const KelFrame* KelProcess::top_frame() const {
    return call_stack.empty() ? nullptr : &call_stack.back();
}

void KelProcess::write_arcs(csv_file& out) const {
    for (std::uint32_t i = 0; i < arcs.size(); ++i) {
        CsvRow& row = out.row()
                          .field(replay.header->runid)
                          .field(static_cast<std::int32_t>(replay.header->pid))
                          .field(pid)
                          .field(i);
        arcs[i].write_arc(row);
        row.end();
    }
}

void KelProcess::write_flowdata(csv_file& out) const {
    // Totals per flow step, kept only for steps that have symbols: the final step can be huge.
    struct Totals {
        std::uint64_t size = 0, count = 0;
    };
    std::map<std::uint32_t, Totals> totals;
    for (const auto& [sym, s] : symbols) {
        Totals& t = totals[s->flow_step];
        t.size += s->size;
        t.count += 1;
    }
    // A group is a run of symbols adjacent in sym order with the same step; it is one
    // multi-line row that ends with "<<>>".
    CsvRow* row = nullptr;
    std::uint32_t last_step = 0;
    std::int32_t group = 0;
    std::string decl;
    for (const auto& [sym, s] : symbols) {
        if (!row || s->flow_step != last_step) {
            if (row) row->append("<<>>").end();
            const Totals& t = totals[s->flow_step];
            row = &out.row()
                       .field(replay.header->runid)
                       .field(static_cast<std::int32_t>(replay.header->pid))
                       .field(pid)
                       .field(s->flow_step)
                       .field(group++)
                       .field(t.size)
                       .field(t.count)
                       .field(std::string_view());
            last_step = s->flow_step;
        }
        decl.clear();
        s->write_declaration(decl);
        row->append(s->category()).append(':').append(decl).append('\n');
    }
    if (!row) row = &out.row();
    row->append("<<>>").end();
}

}  // namespace kel
