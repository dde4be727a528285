// 3GL objects and their functions, as loaded by the traced program, and the view one process
// has of an object it links. Objects are shared by all processes and live as long as the replay
// object; the object record is the load event itself (KelObjectLoad, which holds the function
// definitions).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "model/process/function.h"

namespace kel {

class KelObjectLoad;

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
