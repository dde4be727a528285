// What the record loop does with process, object, call flow and symbol records.
#include <iostream>

#include "events/events.h"
#include "replay/replay.h"
#include "tracefmt/settings.h"

namespace kel {

namespace {

// Names for the level-2 flow lines, which must not touch a missing frame or function.
std::string_view function_name(const KelFunction* f) {
    // A null function reads as kNoFunction, so callers can pass a failed lookup straight in.
    return f ? std::string_view(f->def.name) : std::string_view(kNoFunction);
}
// A null frame gives "(no frame)". A frame whose function is null falls through to function_name's
// placeholder.
std::string_view frame_name(const KelFrame* frame) {
    return frame ? function_name(frame->function) : std::string_view("(no frame)");
}

}  // namespace

// Receives every tag that dispatch does not send to the memory or query handlers, and ignores
// those it does not know. Each case builds its event from the reader, prints it to stderr, then
// updates the process or object tables. debug1 adds process and object lines; debug2 adds
// per-function and flow lines.
void KelReplay::dispatch_process(char tag) {
    auto& err = std::cerr;
    const bool debug1 = debug_level >= 1;
    const bool debug2 = debug_level >= 2;
    switch (tag) {
        case 'P': {
            const KelProcessStart e(*this);
            e.print(err);
            auto* p = new KelProcess(e, *this);
            // The process records the current time and the memory event count at its start.
            // Together with the end values stamped on 'X', these mark the range of memory records
            // it covers.
            p->start_time = current_time_->time_text;
            p->start_record = run_counters.memory_events;
            processes->add_process(p);
            write_marker_row("Process", "Start", current_time_->time_text,
                             "Start: " + p->session_name + " " + std::to_string(p->pid));
            break;
        }
        case 'X': {
            const KelProcessEnd e(*this);
            e.print(err);
            KelProcess& q = processes->find_process(e.pid);
            q.end_time = current_time_->time_text;
            q.end_record = run_counters.memory_events;
            const std::string text = "End: " + q.session_name + " " + std::to_string(q.pid);
            write_marker_row("Process", "End", current_time_->time_text, text);
            if (debug1) err << "End process: " << text << '\n';
            // Arcs, symbols and flow data of the ending process go to the sink before release() is
            // called on it.
            q.write_arcs(*sink);
            q.write_symbols(*sink);
            q.write_flowdata(*sink);
            q.release();
            break;
        }
        case 'B': {
            const KelProcessSpecialLoad e(*this);
            e.print(err);
            processes->find_process(e.pid).special_load(e.funnr, e.funcname);
            if (debug2) err << "  " << e.pid << " " << e.funnr << " " << e.funcname << '\n';
            break;
        }
        case 'L': {
            auto e = std::make_unique<KelObjectLoad>(*this);
            // The object's name comes from malloc_ids before printing, so the printed line already
            // carries it.
            e->name_from(*malloc_ids);
            e->print(err);
            // Function number 0 is always present as "top level" in every loaded object, before
            // any 'l' or 'b' record adds more.
            e->add_function(0, "top level");
            // The table may discard a second load of the id: keep what the debug line shows.
            const std::uint32_t id = e->id_of_obj;
            const std::string name = e->object_name;
            // After release() the unique_ptr is empty, so the debug line below can read only the
            // copies.
            objects->add_object(e.release());
            if (debug1)
                err << "---------------------------------\n Load object: " << id << " " << name
                    << '\n';
            break;
        }
        case 'p': {
            const KelObjectLink e(*this);
            e.print(err);
            if (debug2)
                err << " OIP process id " << e.pid << " links object id " << e.id_of_obj << '\n';
            processes->find_process(e.pid).link_object(e.id_of_obj);
            break;
        }
        case 'l':
        case 'b': {
            const KelObjectFunctionLoad e(*this, tag);
            e.print(err);
            KelObjectLoad& obj = objects->find_object(e.id_of_obj);
            // Both tags share one event type. The tag alone decides whether the function goes to
            // the object's ordinary table or to its hshell table.
            if (tag == 'l')
                obj.add_function(e.funnr, e.funcname);
            else
                obj.add_hshell_function(e.funnr, e.funcname);
            if (debug2) err << "  " << e.id_of_obj << " " << e.funnr << " " << e.funcname << '\n';
            break;
        }
        case 's': {
            const KelSchedule e(*this);
            e.print(err);
            // Both pids are looked up even with debug off.
            const KelProcess& from = processes->find_process(e.curr_pid);
            const KelProcess& to = processes->find_process(e.new_pid);
            if (debug2)
                err << "schedule from " << from.pid << " " << from.session_name << " to " << to.pid
                    << " " << to.session_name << '\n';
            // current_pid chooses the process for every later flow, hshell and symbol record ('I',
            // 'O', 'i', 'o', 'd', 'y', 'D', 'Y') until the next 's'.
            current_pid = to.pid;
            break;
        }
        case 'I': {
            const KelFlowIn e(*this);
            e.print(err);
            KelProcess& p = processes->find_process(current_pid);
            KelFunction* caller = p.lookup_function(e.parent_id, e.parent_funnr);
            KelFunction* callee = p.lookup_function(e.child_id, e.child_funnr);
            // A side the process cannot resolve still takes part in the call, as a record named
            // "(no function)", so the stack stays balanced and the arcs rows show the gap.
            if (!caller) caller = &p.unresolved_function(e.parent_id, e.parent_funnr);
            if (!callee) callee = &p.unresolved_function(e.child_id, e.child_funnr);
            // The new frame holds the callee and whatever the caller's call_to returns for this
            // callee in this process.
            p.push_frame(callee, caller->call_to(*callee, p));
            if (debug2)
                err << "3>" << p.call_stack.size() << " " << caller->def.name << "->"
                    << callee->def.name << '\n';
            // The step counter rises before the row is written, so each '>' or '<' row carries its
            // own step number.
            p.flow_step += 1;
            write_flow_row(p, '>');
            break;
        }
        case 'O': {
            if (debug2) err << '\n';
            KelProcess& p = processes->find_process(current_pid);
            // Copied before the pop ends the frame.
            const std::string left = debug2 ? std::string(frame_name(p.top_frame())) : "";
            p.flow_step += 1;
            // The exit row is written before pop_frame, while the returning frame is still on the
            // stack.
            write_flow_row(p, '<');
            p.pop_frame();
            // After the pop the stack may be empty, which frame_name shows as "(no frame)".
            if (debug2)
                err << "3<" << p.call_stack.size() << " " << frame_name(p.top_frame()) << "<-"
                    << left << '\n';
            break;
        }
        case 'i': {
            const KelHshellFlowIn e(*this);
            e.print(err);
            KelProcess& p = processes->find_process(current_pid);
            // A failed lookup leaves kNoFunction as the hshell name. No frame is pushed for hshell
            // calls.
            const KelFunction* f = p.hshell_lookup(e.id_of_obj, e.funnr);
            p.hshell_function = function_name(f);
            p.hshell_sym = static_cast<std::uint64_t>(e.sym);
            p.hshell_args = e.args;
            if (debug2) err << "b>" << p.call_stack.size() << p.hshell_function << '\n';
            break;
        }
        case 'o': {
            const KelHshellFlowOut e(*this);
            e.print(err);
            KelProcess& p = processes->find_process(current_pid);
            if (debug2) err << "b<" << p.call_stack.size() << frame_name(p.top_frame()) << '\n';
            // The 'o' record clears the name, symbol and args set by 'i', and it leaves the call
            // stack untouched.
            p.hshell_function.clear();
            p.hshell_sym = 0;
            p.hshell_args.clear();
            break;
        }
        case 'd': {
            const KelSymbolNew e(*this);
            e.print(err);
            processes->find_process(current_pid).symbol_new(e);
            break;
        }
        case 'y': {
            KelSymbolAlloc e(*this);
            // The snapshot is attached before print, so the printed line and the model see the
            // same value.
            e.snapshot = snapshot();
            e.print(err);
            processes->find_process(current_pid).symbol_alloc(e);
            break;
        }
        case 'D': {
            const KelSymbolDims e(*this);
            e.print(err);
            // Dimensions for a symbol the process does not know are dropped.
            if (KelSymbol* s = processes->find_process(current_pid).find_symbol(e.sym))
                s->set_dims(e);
            break;
        }
        case 'Y': {
            const KelSymbolDdName e(*this);
            e.print(err);
            processes->find_process(current_pid).symbol_dd_name(e);
            break;
        }
        default:
            break;
    }
}

}  // namespace kel
