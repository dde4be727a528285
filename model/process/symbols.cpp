/*
 * Keeps each process's 3GL symbols and renders them as text. symbol_new creates one record per
 * handle; symbol_alloc then fills in flags, size, name and the current flow step and attaches the
 * symbol to the function on top of the stack; symbol_dd_name sets its domain name. Allocation and
 * domain records only reach a symbol that symbol_new created first. write_symbols turns each
 * record into a row built from category() and write_declaration().
 */
#include "model/process/symbols.h"

#include <iostream>

#include "events/events.h"
#include "model/process/process.h"
#include "model/model.h"

namespace kel {

namespace {

std::string_view type_word(std::uint32_t flags) {
    // Only the bits in 0x18007 choose the word, and combinations not listed give none: flags 0x3
    // gives an empty word, so the declaration goes straight on to the name.
    switch (flags & 0x18007u) {
        case 0x1:
            return "long ";
        case 0x2:
            return "double ";
        case 0x4:
            return "string ";
        case 0x8001:
            return "table ";
        case 0x10001:
            return "boolean ";
        default:
            return {};
    }
}

}  // namespace

void KelSymbol::set_dims(const KelSymbolDims& e) { set_dims(e.nrdims, e.dims); }

void KelSymbol::set_dims(std::uint32_t count, const std::uint32_t (&values)[4]) {
    nrdims = count;
    // All four values are copied whatever the count says, while nrdims keeps the stated count.
    for (std::size_t i = 0; i < dims.size(); ++i) dims[i] = values[i];
}

void KelSymbol::set_alloc(const KelSymbolAlloc& e, std::uint32_t step) {
    set_alloc(e.flags, e.size, e.name, step);
}

void KelSymbol::set_alloc(std::uint32_t new_flags, std::uint32_t new_size,
                          std::string_view new_name, std::uint32_t step) {
    flags = new_flags;
    size = new_size;
    flow_step = step;
    name = new_name;
    // A name from the record wins. Otherwise the name is built from sym_type and symnr: type 2
    // with number 5 gives "arg<5>", type 4 gives "dynamic" with no number, and other types leave
    // the name empty.
    if (!name.empty()) return;
    if (symnr < 0) {
        name = "<no_symnr:cannot happen>";
        return;
    }
    const char* word = nullptr;
    switch (sym_type) {
        case 1:
            word = "local";
            break;
        case 2:
            word = "arg";
            break;
        case 3:
            word = "global";
            break;
        case 4:
            name = "dynamic";
            return;
        default:
            return;
    }
    name = std::string(word) + "<" + std::to_string(symnr) + ">";
}

void KelSymbol::write_declaration(std::string& out) const {
    // When both bits are set, "common" is written and "extern" is not.
    if (flags & 0x400u)
        out += "common ";
    else if (flags & 0x100u)
        out += "extern ";
    if (flags & 0x800u) out += "combined ";
    // A domain symbol shows dd_name instead of a type word; until symbol_dd_name sets it, the text
    // holds two spaces there.
    if (flags & 0x40u) {
        out += "domain ";
        out += dd_name;
        out += ' ';
    } else {
        out += type_word(flags);
    }
    out += name;
    if (nrdims == 0) {
        out += ' ';
    } else {
        out += '(';
        // With a count above four, empty parentheses "() " are written; nrdims 2 with dims {3,7}
        // gives "(3,7) ".
        if (nrdims <= 4) {
            for (std::uint32_t i = 0; i < nrdims; ++i) {
                if (i > 0) out += ',';
                out += std::to_string(dims[i]);
            }
        }
        out += ") ";
    }
    if (flags & 0x200u) out += "based ";
    if (flags & 0x20u) out += "fixed ";
    if (flags & 0x4000u) out += "mb ";
}

std::string KelSymbol::declaration() const {
    std::string s;
    write_declaration(s);
    return s;
}

std::string_view KelSymbol::category() const {
    switch (sym_type) {
        case 1:
            return "loc ";
        case 2:
            return "arg ";
        case 3:
            // Type 3 splits on bit 0x100000 into "glob" and "ext ".
            return (flags & 0x100000u) ? "glob" : "ext ";
        case 4:
            return "dyn ";
        default:
            return {};
    }
}

// ---- the symbols of a process

KelSymbol* KelProcess::find_symbol(std::int64_t sym) {
    const auto it = symbols.find(sym);
    return it != symbols.end() ? it->second.get() : nullptr;
}

void KelProcess::symbol_new(const KelSymbolNew& e) {
    // A second creation record for a handle is reported and dropped, so the first record and what
    // it has gathered are kept.
    auto [it, fresh] = symbols.try_emplace(e.sym);
    if (!fresh) {
        std::cerr << "cannot happen KelProcess::symbol_new\n";
        return;
    }
    it->second = std::make_unique<KelSymbol>(e.sym, e.symnr, e.sym_type);
}

void KelProcess::symbol_alloc(const KelSymbolAlloc& e) {
    KelSymbol* s = find_symbol(e.sym);
    if (!s) {
        std::cerr << "can't find sym\n";
        return;
    }
    // The symbol is stamped with the flow step current at allocation, and the symbols row shows
    // that step.
    s->set_alloc(e, flow_step);
    // Every frame may have been popped (more returns than calls): then no function runs.
    const KelFrame* top = stack_ready ? top_frame() : nullptr;
    if (top && top->function) top->function->add_symbol(*s);
}

void KelProcess::symbol_dd_name(const KelSymbolDdName& e) {
    if (KelSymbol* s = find_symbol(e.sym)) s->dd_name = e.dd_name;
}

void KelProcess::write_symbols(rows::RowSink& sink) const {
    // Row numbers run 0, 1, 2 in signed handle order and restart for every process.
    std::int32_t nr = 0;
    std::string decl;
    for (const auto& [sym, s] : symbols) {
        decl.clear();
        s->write_declaration(decl);
        rows::CellRow row;
        row.add(pid, s->flow_step, nr++, s->sym, s->size, std::string_view(s->category()),
                static_cast<std::int32_t>(s->flags), std::string_view(decl));
        sink.row(rows::TableId::symbols, row.cells());
    }
}

}  // namespace kel
