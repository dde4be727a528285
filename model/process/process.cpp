#include "model/process/process.h"

#include <iostream>

#include "events/events.h"
#include "model/memory/process_memory.h"
#include "model/model.h"
#include "tracefmt/header.h"

namespace kel {

KelProcess::KelProcess(KelModel& r)
    : session_name("defaultproc"), model(r), memory(std::make_unique<KelProcessMemory>()) {}

KelProcess::KelProcess(const KelProcessStart& start, KelModel& r)
    : pid(start.pid),
      parent(start.parent),
      session_name(start.session_name),
      model(r),
      memory(std::make_unique<KelProcessMemory>()) {
    init_def = std::make_unique<KelFunctionDef>();
    init_def->owner = pid;
    init_def->funnr = 0;
    init_def->name = pid != 0 ? "3gl process init+term" : " process init+term";
    init_function = std::make_unique<KelFunction>(*init_def);
    // Arc 0 is the process's own; it is kept out of the init function's callees.
    arcs.emplace_back(model, *init_function, *init_function, 0);
    arc_count = 1;
    arc_table_ = true;
    rows::CellRow row;
    row.add(pid, std::uint32_t{0}, std::uint32_t{2}, run_counters.memory_events + 1, std::uint32_t{0}, '>');
    model.sink->row(rows::TableId::flow, row.cells());
}

KelProcess::~KelProcess() = default;

void KelProcess::write_process_row(rows::RowSink& sink) const {
    rows::CellRow row;
    row.add(pid, std::string_view(session_name), proc_id, xml_id, parent, std::string_view(start_time),
            std::string_view(end_time), start_record, end_record);
    sink.row(rows::TableId::process, row.cells());
}

void KelProcess::release() {
    // Frames and arcs point into the function records freed here; they go first.
    call_stack.clear();
    stack_ready = false;
    arcs.clear();
    arcs.shrink_to_fit();
    arc_count = 0;
    arc_index_.clear();
    arc_table_ = false;
    for (auto& [nr, s] : specials) s.function->clear();
    if (init_function) init_function->clear();
    replaced_on_arcs_.clear();
    replaced_in_frames_.clear();
    unresolved_.clear();
    unresolved_index_.clear();
    for (auto& [id, obj] : objects) obj->release();
    objects.clear();
    symbols.clear();
    alive = false;
    // An ended process is found no more, except under pid 0, where the lookup falls back to it.
    if (pid != 0 && memory) memory->drop_id_stats();
    if (model.processes) model.processes->forget_cached();
}

// ---- objects and functions

void KelProcess::link_object(std::uint32_t id_of_obj) {
    auto& slot = objects[id_of_obj];
    if (!slot) slot = std::make_unique<KelProcessObject>(model.objects->find_object(id_of_obj));
}

void KelProcess::special_load(std::int32_t funnr, std::string name) {
    Special s;
    s.def = std::make_unique<KelFunctionDef>();
    s.def->owner = pid;
    s.def->funnr = funnr;
    s.def->name = std::move(name);
    s.function = std::make_unique<KelFunction>(*s.def);
    auto [it, fresh] = specials.try_emplace(static_cast<std::uint32_t>(funnr));
    if (!fresh) {
        // Specials are replaced again and again in long traces: keep only what is named.
        std::erase_if(replaced_in_frames_, [this](Special& r) {
            if (!r.function->on_arcs()) return r.function->frames == 0;
            replaced_on_arcs_.push_back(std::move(r));
            return true;
        });
        if (it->second.function->on_arcs())
            replaced_on_arcs_.push_back(std::move(it->second));
        else if (it->second.function->frames > 0)
            replaced_in_frames_.push_back(std::move(it->second));
    }
    it->second = std::move(s);
}

KelFunction* KelProcess::lookup_function(std::uint32_t id_of_obj, std::int32_t funnr) {
    if (!stack_ready) {
        const auto bottom = specials.find(0);
        push_frame(bottom != specials.end() ? bottom->second.function.get() : nullptr, 0);
        stack_ready = true;
    }
    if (funnr > 0) {
        const auto it = objects.find(id_of_obj);
        return it != objects.end() ? it->second->find_function(funnr, false) : nullptr;
    }
    // Number 0 always means the process's special function 0, never an object's top level.
    const auto it = specials.find(static_cast<std::uint32_t>(funnr));
    return it != specials.end() ? it->second.function.get() : nullptr;
}

KelFunction* KelProcess::hshell_lookup(std::uint32_t id_of_obj, std::int32_t funnr) {
    const auto it = objects.find(id_of_obj);
    return it != objects.end() ? it->second->find_function(funnr, true) : nullptr;
}

KelFunction& KelProcess::unresolved_function(std::uint32_t id_of_obj, std::int32_t funnr) {
    // Numbers 0 and below name the process's own functions, so the process is their owner.
    const std::uint32_t owner = funnr > 0 ? id_of_obj : pid;
    std::uint32_t& at = unresolved_index_.slot(owner, static_cast<std::uint32_t>(funnr));
    if (at == KelPairIndex::kNone) {
        at = static_cast<std::uint32_t>(unresolved_.size());
        unresolved_.emplace_back(owner, funnr);
    }
    return unresolved_[at].function;
}

// ---- the process table

KelProcess_db::KelProcess_db() = default;
KelProcess_db::~KelProcess_db() = default;

void KelProcess_db::add_process(KelProcess* p) {
    // A replaced process stays owned (memory statistics and the like may still refer to it);
    // the default process is the model's and is never owned here.
    if (p != default_process_) owned_.emplace_back(p);
    processes_[p->pid] = p;
    forget_cached();
}

KelProcess& KelProcess_db::look_up(std::uint32_t pid) {
    const auto it = processes_.find(pid);
    if (it == processes_.end()) return *default_process_;
    if (it->second->alive) return *it->second;
    const auto zero = processes_.find(0);
    return zero != processes_.end() ? *zero->second : *default_process_;
}

std::int32_t reserve_type_number(std::string_view type, std::size_t offset) {
    const std::size_t colon = type.find(':');
    // Without a colon, count as if one stood just before the text.
    const std::size_t pos = colon != std::string_view::npos ? colon + offset : offset - 1;
    if (pos >= type.size()) return 0;
    return kel_atoi(std::string(type.substr(pos)).c_str());
}

KelProcess* KelProcess_db::process_named(const KelReserveId& r, std::size_t offset) {
    const std::int32_t number = reserve_type_number(r.reserve_type, offset);
    const auto it = processes_.find(static_cast<std::uint32_t>(number));
    if (it == processes_.end()) {
        std::cout << "cannot happen: process id " << number << " is not on KelProcess_db \n";
        return nullptr;
    }
    return it->second;
}

void KelProcess_db::set_proc_id(const KelReserveId& r) {
    if (KelProcess* p = process_named(r, 1)) p->proc_id = r.id;
}

void KelProcess_db::set_xml_id(const KelReserveId& r) {
    if (KelProcess* p = process_named(r, 6)) p->xml_id = r.id;
}

void KelProcess_db::close_alive(std::string_view end_time, std::uint64_t end_record) {
    for (auto& [pid, p] : processes_) {
        if (!p->alive) continue;
        p->end_time = end_time;
        p->end_record = end_record;
    }
}

}  // namespace kel
