// 3GL objects and their functions, as loaded by the traced program, and the view one process
// has of an object it links. Objects are shared by all processes and live as long as the model;
// the object record extends the load event with the object's function definitions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "events/events.h"
#include "model/process/function.h"

namespace kel {

class KelMallocId_db;

// An object: its load event with the object's function definitions.
class KelObjectLoad : public KelObjectLoadEvent {
public:
    using KelObjectLoadEvent::KelObjectLoadEvent;
    ~KelObjectLoad() override;
    // The object name from the reserve type of the memory id the object was loaded under.
    void name_from(KelMallocId_db& ids);
    // A later definition of the same number takes the place of the earlier one.
    void add_function(std::int32_t funnr, std::string name);
    void add_hshell_function(std::int32_t funnr, std::string name);
    // One row per 3GL function, in signed number order.
    void write_functions(rows::RowSink& sink) const;

    using Definitions = std::map<std::int32_t, KelFunctionDef>;
    Definitions functions, hshell_functions;

private:
    // Replaced definitions stay alive in their own nodes: processes that built their tables
    // still point at them.
    std::vector<Definitions::node_type> replaced_;
};

class KelObject_db {
public:
    KelObject_db();
    ~KelObject_db();
    KelObject_db(const KelObject_db&) = delete;
    KelObject_db& operator=(const KelObject_db&) = delete;

    // Takes ownership. A second load of an id is reported and discarded: processes may already
    // hold the first object's functions.
    void add_object(KelObjectLoad* obj);
    // Never null: ids never loaded give the placeholder object.
    KelObjectLoad& find_object(std::uint32_t id);

    // One row per object, then one per 3GL function of every object, in id order.
    void write_objects(rows::RowSink& sink) const;
    void write_all_functions(rows::RowSink& sink) const;

private:
    std::map<std::uint32_t, std::unique_ptr<KelObjectLoad>> objects_;
    std::unique_ptr<KelObjectLoad> placeholder_;
};

// A linked object as one process sees it: function records indexed by function number, built
// from the object's definitions at the process's first use and not updated after that.
class KelProcessObject {
public:
    explicit KelProcessObject(KelObjectLoad& obj) : object(obj) {}
    KelProcessObject(const KelProcessObject&) = delete;
    KelProcessObject& operator=(const KelProcessObject&) = delete;

    void build_tables();
    // Null, with a message on standard error, when the number is negative or beyond the table.
    KelFunction* find_function(std::int32_t funnr, bool hshell);
    void release();

    KelObjectLoad& object;
    bool built = false;
    std::vector<std::unique_ptr<KelFunction>> functions_3gl, functions_hshell;

private:
    // Definitions for the gaps in the object's numbers; the object's own map stays untouched.
    std::vector<std::unique_ptr<KelFunctionDef>> gap_defs_;
};

}  // namespace kel
