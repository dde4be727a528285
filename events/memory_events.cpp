// Memory, heap and memory id events: reading, printing and their CSV parts. The bookings and
// the memory id operations are the memory model's (model/memory).
#include <algorithm>
#include <iomanip>
#include <iostream>

#include "events/events.h"
#include "model/memory/process_memory.h"
#include "replay/replay.h"
#include "tracefmt/settings.h"

namespace kel {

namespace {

// The columns of a "memory" row from the memory id to the linked record, as each kind fills them.
struct MemoryColumns {
    std::uint32_t id, color;
    std::int64_t addr;
    std::int64_t size_change, tot_size_change;
    std::uint64_t size, tot_size;
    std::int64_t extra_addr;
    std::uint64_t linked_record;
};

// Which figures of the colour sets the row shows: the live ones, the no-free ones, or zeros (a
// whole id has no colour).
enum class ColorPart { live, nofree, zero };

void add_heap_totals(const KelMallocId_db& db, rows::CellRow& row) {
    row.add(db.growth_bytes, db.growth_count, db.gap_bytes, db.gap_count);
}

template <typename T>
void put(rows::CellRow& n, const KelStatSize<T>& s) {
    n.add(s.size, s.tot_size, s.count);
}
template <typename T>
void put(rows::CellRow& n, const KelStatPeak<T>& s) {
    n.add(s.size, s.tot_size);
}
template <typename T>
void put(rows::CellRow& n, const KelStatRec<T>& s) {
    n.add(s.count, s.scaled());
}

template <typename T>
void put_live(rows::CellRow& n, const KelMemStats<T>& s) {
    put(n, s.current);
    put(n, s.peak);
    put(n, s.in_use);
    put(n, s.records);
}

// The event part of a "memory" row, after its time.
void add_memory_part(const KelMemory& e, rows::CellRow& n, const MemoryColumns& c, ColorPart part) {
    KelReplay& rp = *e.replay;
    KelMallocId_db& db = *rp.malloc_ids;
    KelReserveId& rec = *db.find(c.id);
    KelProcessMemory& proc = *rp.processes->find_process(e.snapshot.pid).memory;
    KelProcessIdStats& proc_id = proc.id_stats(c.id, rec.nr_colors);

    n.add(static_cast<char>(e.tag), db.global.records.count, db.global.records.scaled());
    e.add_context(n);
    n.add(e.location, c.id, c.color, c.addr, c.size_change, c.tot_size_change, c.size, c.tot_size,
          c.extra_addr, c.linked_record);

    // color
    if (part == ColorPart::zero) {
        static const KelMemStats<unsigned> zero;
        put_live(n, zero);
    } else if (part == ColorPart::live) {
        put_live(n, rec.color_stats(c.color));
    } else {
        const KelMemStats<std::uint64_t>& s = rec.color_stats(c.color);
        put(n, s.nofree);
        put(n, s.nofree_total);
        put(n, s.in_use);
        put(n, s.records);
    }

    // malid
    put_live(n, rec.stats);
    put(n, rec.stats.allocated);

    // process
    put_live(n, proc.mem_stats);
    put(n, proc.mem_stats.allocated);

    // process m
    put(n, proc_id.stats.current);
    put(n, proc_id.stats.in_use);
    put(n, proc_id.stats.records);

    // process c
    static const KelMemStats<int> zero_int;
    const KelMemStats<int>& pc = part == ColorPart::zero ? zero_int : proc_id.color(c.color);
    put(n, pc.current);
    put(n, pc.in_use);
    put(n, pc.records);

    // global
    put(n, db.global.current);
    put(n, db.global.peak);
    put(n, db.global.nofree);

    // sbrk
    add_heap_totals(db, n);
}

}  // namespace

// ---- memory events

KelMallocWF::KelMallocWF(KelReplay& r) : KelMemory('a', r) {
    read();
    record_nr = apply();
}
std::uint64_t KelMallocWF::apply() { return replay->malloc_ids->book_malloc_wf(*this); }
void KelMallocWF::add_cells(rows::CellRow& row) const {
    add_memory_part(
        *this, row,
        {id, color, addr, size, tot_size, size, tot_size, addr_realloc, realloc_record_nr},
        ColorPart::live);
}
void KelMallocWF::read() {
    read_uint(id);
    read_uint(color);
    read_number(addr);
    read_number(addr_realloc);
    read_uint(size);
    read_uint(tot_size);
    read_location(location_text, location);
}
void KelMallocWF::print_form(std::ostream& os) const {
    os << " id: " << id << " color: " << color << " addr: " << addr;
}

KelMallocNF::KelMallocNF(KelReplay& r) : KelMemory('n', r) {
    read();
    record_nr = apply();
}
std::uint64_t KelMallocNF::apply() { return replay->malloc_ids->book_malloc_nf(*this); }
void KelMallocNF::add_cells(rows::CellRow& row) const {
    add_memory_part(*this, row, {id, color, addr, size, tot_size, size, tot_size, 0, 0},
                      ColorPart::nofree);
}
void KelMallocNF::read() {
    read_uint(id);
    read_uint(color);
    read_number(addr);
    read_uint(size);
    read_uint(tot_size);
    read_location(location_text, location);
}
void KelMallocNF::print_form(std::ostream& os) const {
    os << " id: " << id << " color: " << color << " addr: " << addr;
}

KelFree::KelFree(KelReplay& r) : KelMemory('f', r) {
    read();
    record_nr = apply();
}
std::uint64_t KelFree::apply() { return replay->malloc_ids->book_free(*this); }
void KelFree::add_cells(rows::CellRow& row) const {
    add_memory_part(*this, row,
                      {id, color, addr, -std::int64_t{size}, -std::int64_t{tot_size}, size,
                       tot_size, 0, alloc_record_nr},
                      ColorPart::live);
}
void KelFree::read() {
    read_uint(id);
    read_uint(color);
    read_number(addr);
    read_location(location_text, location);
}
void KelFree::print_form(std::ostream& os) const {
    os << " id: " << id << " color: " << color << " addr: " << addr;
}

KelFreeRealloc::KelFreeRealloc(KelReplay& r) : KelMemory('r', r) {
    read();
    record_nr = apply();
}
std::uint64_t KelFreeRealloc::apply() { return replay->malloc_ids->book_realloc(*this); }
void KelFreeRealloc::add_cells(rows::CellRow& row) const {
    add_memory_part(
        *this, row,
        {id, color, addr, size_change, tot_size_change, size, tot_size, addr_free, prev_record_nr},
        ColorPart::live);
}
void KelFreeRealloc::read() {
    read_uint(id);
    read_uint(color);
    read_number(addr);
    read_number(addr_free);
    read_uint(size);
    read_uint(tot_size);
    read_location(location_text, location);
}
void KelFreeRealloc::print_form(std::ostream& os) const {
    os << " id: " << id << " color: " << color << " addr: " << addr;
}

KelFRID::KelFRID(int t, std::uint32_t freed_id, KelReplay& r) : KelMemory(t, r), id(freed_id) {}
// Written before the id's maps are emptied and its counters cleared: it shows what was released.
void KelFRID::add_cells(rows::CellRow& row) const {
    const KelReserveId& rec = *replay->malloc_ids->find(id);
    const std::uint64_t size = rec.stats.current.size + rec.stats.nofree.size;
    const std::uint64_t tot_size = rec.stats.current.tot_size + rec.stats.nofree.tot_size;
    add_memory_part(*this, row,
                      {id, 0, 0, static_cast<std::int64_t>(0 - size),
                       static_cast<std::int64_t>(0 - tot_size), size, tot_size, 0, 0},
                      ColorPart::zero);
}
void KelFRID::print_form(std::ostream& os) const { os << " id: " << id; }

// ---- heap figures

KelSbrk::KelSbrk(KelReplay& r) : KelMemInfo('S', r) { read(); }
void KelSbrk::read() {
    read_number(addr);
    read_uint(size);
}
void KelSbrk::add_cells(rows::CellRow& row) const {
    row.add('S', run_counters.heap_row, run_counters.memory_events);
    add_context(row);
    row.add(addr, size);
    add_heap_totals(*replay->malloc_ids, row);
}
void KelSbrk::print_form(std::ostream& os) const {
    os << " addr: " << std::hex << addr << std::dec << " size: " << size;
}

KelSbrkGap::KelSbrkGap(KelReplay& r) : KelMemInfo('G', r) { read(); }
void KelSbrkGap::read() {
    read_number(l_sbrk);
    read_number(c_sbrk);
}
void KelSbrkGap::add_cells(rows::CellRow& row) const {
    row.add('G', run_counters.heap_row, run_counters.memory_events);
    add_context(row);
    row.add(l_sbrk, gap());
    add_heap_totals(*replay->malloc_ids, row);
}
// Modulo 2^64: addresses from a damaged record must not overflow.
std::int64_t KelSbrkGap::gap() const {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(c_sbrk) -
                                     static_cast<std::uint64_t>(l_sbrk));
}
void KelSbrkGap::print_form(std::ostream& os) const {
    os << " l_sbrk: " << l_sbrk << " c_sbrk: " << c_sbrk;
}

KelMallInfo::KelMallInfo(KelReplay& r) : KelMemInfo('M', r) { read(); }
void KelMallInfo::read() {
    read_uint(arena);
    read_uint(used);
    read_uint(freed);
}
void KelMallInfo::add_cells(rows::CellRow& row) const {
    row.add(run_counters.native_info);
    add_context(row);
    row.add(arena, used, freed);
}
void KelMallInfo::print_form(std::ostream& os) const {
    os << " arena: " << arena << " used: " << used << " freed: " << freed;
}

// ---- memory ids

KelReserveId::KelReserveId(KelReplay& r) : KelContext('R', &r) {
    read();
    const auto n = static_cast<std::size_t>(nr_colors);
    color_names.resize(n);
    colors.resize(n);
    color_slots = nr_colors;
}
KelReserveId::KelReserveId(std::uint32_t placeholder_id, std::string type)
    : KelContext('R', nullptr),
      id(placeholder_id),
      nr_colors(1),
      reserve_type(std::move(type)),
      color_names{"default_color"},
      active(false),
      category() {}
KelReserveId::~KelReserveId() = default;
void KelReserveId::read() {
    read_uint(id);
    read_uint(default_size);
    read_location(location_text, location);
    std::uint32_t count = 0;
    read_uint(count);
    // The count sizes vectors and rows: a damaged record must not make it huge or negative.
    const auto signed_count = static_cast<std::int32_t>(count);
    nr_colors = std::clamp(signed_count, 0, kMaxColors);
    if (nr_colors != signed_count)
        std::cout << "Error mal_id " << id << " nr_colors " << signed_count << " clamped to "
                  << nr_colors << '\n';
    read_string(reserve_type);
}
void KelReserveId::print_form(std::ostream& os) const {
    os << " id: " << id << " nr_colors: " << nr_colors << " reserve type: " << reserve_type
       << " location: " << location_text;
}

KelReserveIdColors::KelReserveIdColors(KelReplay& r) : KelContext('c', &r) { read(); }
void KelReserveIdColors::read() {
    read_uint(color);
    read_string(colorname);
}
void KelReserveIdColors::print_form(std::ostream& os) const {
    os << " color: " << color << " color name: " << colorname;
}

KelFreeId::KelFreeId(KelReplay& r, int t) : KelContext(t, &r) { read(); }
void KelFreeId::read() {
    read_uint(id);
    read_location(location_text, location);
    read_uint(tot_size_wf);
    read_uint(tot_size_nf);
}
void KelFreeId::print_form(std::ostream& os) const {
    os << " id: " << id << " location: " << location_text;
}

}  // namespace kel
