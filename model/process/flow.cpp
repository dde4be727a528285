// Call flow of a process: function records, arcs, the call stack, and the arcs and flowdata
// rows written when the process ends.
#include <iostream>

#include "events/events.h"
#include "model/process/process.h"
#include "model/model.h"
#include "tracefmt/settings.h"

namespace kel {

// ---- functions and arcs

const std::string& KelFunctionDef::object_name(KelModel& model) const {
    if (funnr <= 0) return model.processes->find_process(owner).internal_name;
    return model.objects->find_object(owner).object_name;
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

void add_end(rows::CellRow& row, KelModel& model, const KelFunctionDef& def) {
    row.add(std::string_view(def.object_name(model)), def.owner, def.funnr, std::string_view(def.name));
}

}  // namespace

void KelArc::add_cells(rows::CellRow& row) const {
    add_end(row, model, caller.def);
    add_end(row, model, callee.def);
}

// ---- arcs and call stack of a process

std::uint32_t KelProcess::new_arc(KelFunction& caller, KelFunction& callee) {
    const std::uint32_t index = arc_count++;
    arcs.emplace_back(model, caller, callee, index);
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

void KelProcess::write_arcs(rows::RowSink& sink) const {
    for (std::uint32_t i = 0; i < arcs.size(); ++i) {
        rows::CellRow row;
        row.add(pid, i);
        arcs[i].add_cells(row);
        sink.row(rows::TableId::arcs, row.cells());
    }
}

void KelProcess::write_flowdata(rows::RowSink& sink) const {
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
    // The group's symbols, one "category:declaration" line each, are its last column.
    bool open = false;
    std::uint32_t last_step = 0;
    std::int32_t group = 0;
    std::string lines, decl;
    const auto end_group = [&] {
        const Totals& t = totals[last_step];
        rows::CellRow row;
        row.add(pid, last_step, group++, t.size, t.count, std::string_view(lines));
        sink.row(rows::TableId::flowdata, row.cells());
        lines.clear();
    };
    for (const auto& [sym, s] : symbols) {
        if (open && s->flow_step != last_step) end_group();
        open = true;
        last_step = s->flow_step;
        decl.clear();
        s->write_declaration(decl);
        lines.append(s->category()).append(1, ':').append(decl).append(1, '\n');
    }
    if (open)
        end_group();
    else
        sink.row(rows::TableId::flowdata, {});
}

}  // namespace kel
