// Memory, heap and memory id events: reading and printing. The bookings, the memory id
// operations and the rows are the memory model's (model/memory).
#include <algorithm>
#include <iomanip>
#include <iostream>

#include "events/events.h"
#include "tracefmt/settings.h"

namespace kel {

// ---- memory events

KelMallocWF::KelMallocWF(KelFieldSource& r) : KelMemory('a', &r) {
    // Reading in the constructor leaves every read field set once the event exists; tag 'a' picks
    // the width table row.
    read();
}
// The order is the record layout of tag 'a': each read takes the width of the next position, so
// swapping two reads misreads both.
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

KelMallocNF::KelMallocNF(KelFieldSource& r) : KelMemory('n', &r) {
    read();
}
// The layout of 'n' lacks the realloc address, so size is its fourth field, not its fifth.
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

KelFree::KelFree(KelFieldSource& r) : KelMemory('f', &r) {
    read();
}
// Only id, colour, address and location are in the record; size, tot_size and alloc_record_nr stay
// zero after read.
void KelFree::read() {
    read_uint(id);
    read_uint(color);
    read_number(addr);
    read_location(location_text, location);
}
void KelFree::print_form(std::ostream& os) const {
    os << " id: " << id << " color: " << color << " addr: " << addr;
}

KelFreeRealloc::KelFreeRealloc(KelFieldSource& r) : KelMemory('r', &r) {
    read();
}
// size_change, tot_size_change and prev_record_nr are not in the record and stay zero after read.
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

// No source: KelFRID keeps the base read(), which does nothing, so the null pointer is never
// followed.
KelFRID::KelFRID(int t, std::uint32_t freed_id) : KelMemory(t, nullptr), id(freed_id) {}
void KelFRID::print_form(std::ostream& os) const { os << " id: " << id; }

// ---- heap figures

KelSbrk::KelSbrk(KelFieldSource& r) : KelMemInfo('S', &r) { read(); }
void KelSbrk::read() {
    read_number(addr);
    read_uint(size);
}
void KelSbrk::print_form(std::ostream& os) const {
    os << " addr: " << std::hex << addr << std::dec << " size: " << size;
}

KelSbrkGap::KelSbrkGap(KelFieldSource& r) : KelMemInfo('G', &r) { read(); }
void KelSbrkGap::read() {
    read_number(l_sbrk);
    read_number(c_sbrk);
}
// Modulo 2^64: addresses from a damaged record must not overflow.
std::int64_t KelSbrkGap::gap() const {
    // Example: l_sbrk 0x3000 and c_sbrk 0x1000 wrap to 2^64 - 0x2000, which converts back to
    // -8192.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(c_sbrk) -
                                     static_cast<std::uint64_t>(l_sbrk));
}
void KelSbrkGap::print_form(std::ostream& os) const {
    os << " l_sbrk: " << l_sbrk << " c_sbrk: " << c_sbrk;
}

KelMallInfo::KelMallInfo(KelFieldSource& r) : KelMemInfo('M', &r) { read(); }
void KelMallInfo::read() {
    read_uint(arena);
    read_uint(used);
    read_uint(freed);
}
void KelMallInfo::print_form(std::ostream& os) const {
    os << " arena: " << arena << " used: " << used << " freed: " << freed;
}

// ---- memory ids

KelReserveIdEvent::KelReserveIdEvent(KelFieldSource& r) : KelContext('R', &r) { read(); }
// Placeholder: default_size and location stay 0 and location_text empty; nr_colors is taken as
// given, not clamped.
KelReserveIdEvent::KelReserveIdEvent(std::uint32_t placeholder_id, std::string type, int colors)
    : KelContext('R', nullptr), id(placeholder_id), nr_colors(colors), reserve_type(std::move(type)) {}
void KelReserveIdEvent::read() {
    read_uint(id);
    read_uint(default_size);
    read_location(location_text, location);
    std::uint32_t count = 0;
    read_uint(count);
    // The count sizes vectors and rows: a damaged record must not make it huge or negative.
    const auto signed_count = static_cast<std::int32_t>(count);
    // A count of 0xFFFFFFFF reads as -1 and clamps to 0; 40 clamps to 16; either prints the error
    // line below.
    nr_colors = std::clamp(signed_count, 0, kMaxColors);
    if (nr_colors != signed_count)
        std::cout << "Error mal_id " << id << " nr_colors " << signed_count << " clamped to "
                  << nr_colors << '\n';
    // The type follows the colour count in the record.
    read_string(reserve_type);
}
void KelReserveIdEvent::print_form(std::ostream& os) const {
    os << " id: " << id << " nr_colors: " << nr_colors << " reserve type: " << reserve_type
       << " location: " << location_text;
}

KelReserveIdColors::KelReserveIdColors(KelFieldSource& r) : KelContext('c', &r) { read(); }
void KelReserveIdColors::read() {
    read_uint(color);
    read_string(colorname);
}
void KelReserveIdColors::print_form(std::ostream& os) const {
    os << " color: " << color << " color name: " << colorname;
}

// F and Z records share one layout; the tag only picks the width row.
KelFreeId::KelFreeId(KelFieldSource& r, int t) : KelContext(t, &r) { read(); }
// The location precedes the totals, so its width is the second position.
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
