/*
 * Keeps the loaded objects and their function definitions, and builds each process's view of an
 * object as tables indexed by function number. Each object has two definition maps, one for
 * ordinary and one for hshell functions. A replaced definition is moved aside rather than
 * destroyed, so references taken to it earlier stay valid. KelProcessObject builds its tables on
 * the first lookup. Each record points at the object's definition or, for a missing number, at a
 * gap definition it owns. release drops the tables, and the next lookup builds them again.
 */
#include "model/process/objects.h"

#include <iostream>

#include "events/events.h"
#include "model/model.h"
#include "tracefmt/header.h"

namespace kel {

// ---- the object record

KelObjectLoad::~KelObjectLoad() = default;

void KelObjectLoad::name_from(KelMallocId_db& ids) {
    const KelReserveId* mid = ids.find(id_of_obj);
    // An id the table does not know takes the type of the unknown entry.
    const std::string& type = mid ? mid->reserve_type : ids.unknown().reserve_type;
    // The first four characters are the kind prefix and its separator.
    object_name = type.size() > 4 ? type.substr(4) : std::string();
    if (object_name == ":0:init") object_name = "init";
}

namespace {

void add_definition(KelObjectLoad::Definitions& map,
                    std::vector<KelObjectLoad::Definitions::node_type>& replaced,
                    std::uint32_t owner, std::int32_t funnr, std::string name, bool hshell) {
    // A redefinition keeps the old node alive in replaced, because function records built earlier
    // hold references into it.
    if (auto old = map.extract(funnr)) replaced.push_back(std::move(old));
    // After the extract this always inserts a fresh default definition, and then every field is
    // set.
    KelFunctionDef& def = map.try_emplace(funnr).first->second;
    def.owner = owner;
    def.funnr = funnr;
    def.name = std::move(name);
    def.hshell = hshell;
}

}  // namespace

void KelObjectLoad::add_function(std::int32_t funnr, std::string name) {
    // The two kinds have separate maps, so one number can be defined in both; they share one
    // replaced list.
    add_definition(functions, replaced_, id_of_obj, funnr, std::move(name), false);
}

void KelObjectLoad::add_hshell_function(std::int32_t funnr, std::string name) {
    add_definition(hshell_functions, replaced_, id_of_obj, funnr, std::move(name), true);
}

void KelObjectLoad::write_functions(rows::RowSink& sink) const {
    for (const auto& [funnr, def] : functions) {
        rows::CellRow row;
        row.add(std::string_view(object_name), def.owner, def.funnr, std::string_view(def.name));
        sink.row(rows::TableId::functions, row.cells());
    }
}

// ---- the object table

KelObject_db::KelObject_db() : placeholder_(std::make_unique<KelObjectLoad>()) {}
KelObject_db::~KelObject_db() = default;

void KelObject_db::add_object(KelObjectLoad* obj) {
    // Ownership is taken first, so a duplicate is deleted on return after its error, and the first
    // object with that id stays.
    std::unique_ptr<KelObjectLoad> owned(obj);
    auto& slot = objects_[obj->id_of_obj];
    if (slot) {
        std::cout << "Error oic_id " << obj->id_of_obj << " already found!\n";
        return;
    }
    slot = std::move(owned);
}

KelObjectLoad& KelObject_db::find_object(std::uint32_t id) {
    const auto it = objects_.find(id);
    // Unknown ids never give null: they share one placeholder object.
    return it != objects_.end() ? *it->second : *placeholder_;
}

void KelObject_db::write_objects(rows::RowSink& sink) const {
    for (const auto& [id, obj] : objects_) {
        rows::CellRow row;
        row.add(id, std::string_view(obj->object_name));
        sink.row(rows::TableId::objects, row.cells());
    }
}

void KelObject_db::write_all_functions(rows::RowSink& sink) const {
    for (const auto& [id, obj] : objects_) obj->write_functions(sink);
}

// ---- an object as one process sees it

namespace {

// Function numbers are positions: an object with definitions 0, 1 and 5 gives three entries,
// the third without definition, and number 5 is not reachable.
void build_table(std::vector<std::unique_ptr<KelFunction>>& table,
                 const KelObjectLoad::Definitions& defs,
                 std::vector<std::unique_ptr<KelFunctionDef>>& gap_defs, std::uint32_t owner,
                 bool hshell) {
    const std::size_t n = defs.size();
    // Cleared first, so a rebuild after release starts from an empty table.
    table.clear();
    table.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto funnr = static_cast<std::int32_t>(i);
        const auto it = defs.find(funnr);
        if (it != defs.end()) {
            table.push_back(std::make_unique<KelFunction>(it->second));
            continue;
        }
        // No object map holds a gap definition, so gap_defs_ owns it for as long as the table
        // refers to it.
        auto gap = std::make_unique<KelFunctionDef>();
        gap->owner = owner;
        gap->funnr = funnr;
        gap->name = kNoFunction;
        gap->hshell = hshell;
        table.push_back(std::make_unique<KelFunction>(*gap));
        gap_defs.push_back(std::move(gap));
    }
}

}  // namespace

void KelProcessObject::build_tables() {
    // Both tables are built together on the first lookup, and built stays true until release.
    if (built) return;
    build_table(functions_3gl, object.functions, gap_defs_, object.id_of_obj, false);
    build_table(functions_hshell, object.hshell_functions, gap_defs_, object.id_of_obj, true);
    built = true;
}

KelFunction* KelProcessObject::find_function(std::int32_t funnr, bool hshell) {
    build_tables();
    auto& table = hshell ? functions_hshell : functions_3gl;
    // Numbers below 0 are rejected before indexing; 0 itself selects the first entry.
    if (funnr < 0) {
        std::cerr << "ERROR find_function funnr <= 0 " << funnr << '\n';
        return nullptr;
    }
    // With definitions 0, 1 and 5 the table has 3 entries: number 2 finds the gap record, and 3 or
    // 5 give null.
    if (static_cast<std::size_t>(funnr) >= table.size()) {
        std::cerr << "ERROR find_function funnr " << funnr << " not found\n";
        return nullptr;
    }
    return table[static_cast<std::size_t>(funnr)].get();
}

void KelProcessObject::release() {
    // The function records go before the gap definitions they refer to.
    functions_3gl.clear();
    functions_hshell.clear();
    gap_defs_.clear();
    built = false;
}

}  // namespace kel
