// Process, object, call flow and symbol events.
#include <iomanip>

#include "events/events.h"
#include "tracefmt/settings.h"

namespace kel {

// Fields are read in the constructor, so a built event has already consumed its record's fields
// from the source, in stream order.
KelProcessStart::KelProcessStart(KelFieldSource& r) : KelContext('P', &r) { read(); }
void KelProcessStart::read() {
    read_uint(pid);
    read_uint(parent);
    read_string(session_name);
    // Only the part before the first blank is kept: "job 42" becomes "job"; a name with no blank
    // stays whole.
    if (const auto blank = session_name.find(' '); blank != std::string::npos)
        session_name.resize(blank);
}
void KelProcessStart::print_form(std::ostream& os) const {
    os << " id: " << 0 << " pid: " << pid << " parent: " << parent
       << " session name: " << session_name;
}

KelProcessEnd::KelProcessEnd(KelFieldSource& r) : KelContext('X', &r) { read(); }
// A process end carries only the pid.
void KelProcessEnd::read() { read_uint(pid); }
void KelProcessEnd::print_form(std::ostream& os) const { os << " pid: " << pid; }

KelProcessSpecialLoad::KelProcessSpecialLoad(KelFieldSource& r) : KelContext('B', &r) { read(); }
void KelProcessSpecialLoad::read() {
    read_uint(pid);
    // The number is read signed, unlike the pid before it.
    read_int(funnr);
    read_string(funcname);
}
void KelProcessSpecialLoad::print_form(std::ostream& os) const {
    os << " pid: " << pid << " special id: " << funnr << " special name: " << funcname;
}

KelObjectLoadEvent::KelObjectLoadEvent(KelFieldSource& r) : KelContext('L', &r) { read(); }
// With no field source nothing is read; the name marks the object as not taken from a record.
KelObjectLoadEvent::KelObjectLoadEvent() : KelContext('L', nullptr), object_name("Illegal Object") {}
// Only the object id comes from the record; object_name is not read here.
void KelObjectLoadEvent::read() { read_uint(id_of_obj); }
void KelObjectLoadEvent::print_form(std::ostream& os) const {
    os << " id_of_obj: " << id_of_obj << " object name: " << object_name;
}

// The caller passes the tag, so this one class decodes more than one record kind.
KelObjectFunctionLoad::KelObjectFunctionLoad(KelFieldSource& r, int t) : KelContext(t, &r) { read(); }
void KelObjectFunctionLoad::read() {
    read_uint(id_of_obj);
    read_int(funnr);
    read_string(funcname);
}
void KelObjectFunctionLoad::print_form(std::ostream& os) const {
    os << " id_of_obj: " << id_of_obj << " funnr: " << funnr << " funcname: " << funcname;
}

KelObjectLink::KelObjectLink(KelFieldSource& r) : KelContext('p', &r) { read(); }
// Ties a process to an object id: pid first, then the object.
void KelObjectLink::read() {
    read_uint(pid);
    read_uint(id_of_obj);
}
void KelObjectLink::print_form(std::ostream& os) const {
    os << " pid: " << pid << " object: " << id_of_obj;
}

// ---- change-context events

KelFlowIn::KelFlowIn(KelFieldSource& r) : KelChangeContext('I', &r) { read(); }
// The parent pair is read before the child pair; ids are unsigned, function numbers signed.
void KelFlowIn::read() {
    read_uint(parent_id);
    read_int(parent_funnr);
    read_uint(child_id);
    read_int(child_funnr);
}
void KelFlowIn::print_form(std::ostream& os) const {
    os << " parent id: " << parent_id << " parent funnr: " << parent_funnr
       << " child id: " << child_id << " child funnr: " << child_funnr;
}

// No fields of its own are read.
KelFlowOut::KelFlowOut(KelFieldSource& r) : KelChangeContext('O', &r) {}

KelHshellFlowIn::KelHshellFlowIn(KelFieldSource& r) : KelChangeContext('i', &r) { read(); }
void KelHshellFlowIn::read() {
    read_uint(id_of_obj);
    read_uint(fun3glnr);
    read_int(funnr);
    // sym uses read_number, unlike the uint and int reads around it.
    read_number(sym);
    read_string(args);
}
void KelHshellFlowIn::print_form(std::ostream& os) const {
    os << "id of obj: " << id_of_obj << "fun 3gl nr:" << fun3glnr << "funnr: " << funnr
       << "sym: " << sym << "args: " << args;
}

KelHshellFlowOut::KelHshellFlowOut(KelFieldSource& r) : KelChangeContext('o', &r) { read(); }
// The same layout as the 'i' record without sym.
void KelHshellFlowOut::read() {
    read_uint(id_of_obj);
    read_uint(fun3glnr);
    read_int(funnr);
    read_string(args);
}
void KelHshellFlowOut::print_form(std::ostream& os) const {
    os << "id of obj: " << id_of_obj << "fun 3gl nr:" << fun3glnr << "funnr: " << funnr
       << "args: " << args;
}

KelSchedule::KelSchedule(KelFieldSource& r) : KelChangeContext('s', &r) { read(); }
void KelSchedule::read() {
    // The pid being left is read before the pid taking over.
    read_uint(curr_pid);
    read_uint(new_pid);
}
void KelSchedule::print_form(std::ostream& os) const {
    os << " curr_pid: " << curr_pid << " new_pid: " << new_pid;
}

// ---- symbols

KelSymbolAlloc::KelSymbolAlloc(KelFieldSource& r) : KelMeasurement('y', &r) { read(); }
void KelSymbolAlloc::read() {
    read_number(sym);
    read_uint(flags);
    read_uint(size);
    read_string(name);
}
void KelSymbolAlloc::print_form(std::ostream& os) const {
    // Flags print in octal (8 shows as 10); std::dec after each manipulated field keeps later
    // numbers and later output decimal.
    os << " sym: " << std::hex << sym << std::dec << " flags: " << std::oct << flags << std::dec
       << " name: " << name;
}

KelSymbolNew::KelSymbolNew(KelFieldSource& r) : KelEvent('d', &r) { read(); }
void KelSymbolNew::read() {
    read_number(sym);
    read_int(symnr);
    read_int(sym_type);
}
void KelSymbolNew::print_form(std::ostream& os) const {
    os << " sym: " << std::hex << sym << std::dec << " symnr: " << symnr
       << " sym_type: " << sym_type;
}

KelSymbolDims::KelSymbolDims(KelFieldSource& r) : KelEvent('D', &r) { read(); }
void KelSymbolDims::read() {
    read_number(sym);
    read_uint(nrdims);
    for (auto& d : dims) read_uint(d);  // always four, whatever nrdims says
}
void KelSymbolDims::print_form(std::ostream& os) const {
    // All four dims are printed whatever nrdims holds.
    os << " sym: " << std::hex << sym << std::dec << " nrdims: " << nrdims << " dims: " << dims[0]
       << "," << dims[1] << "," << dims[2] << "," << dims[3];
}

KelSymbolDdName::KelSymbolDdName(KelFieldSource& r) : KelEvent('Y', &r) { read(); }
void KelSymbolDdName::read() {
    // Only the symbol and a name follow the tag.
    read_number(sym);
    read_string(dd_name);
}
void KelSymbolDdName::print_form(std::ostream& os) const {
    os << " sym: " << std::hex << sym << std::dec << " dd_name: " << dd_name;
}

}  // namespace kel
