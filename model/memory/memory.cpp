/*
 * Books the trace's allocation records into counters per id, per colour, per process and for the
 * whole trace set. It also keeps each id's live allocations, so that a free or realloc can be
 * matched to the record that made it. Every book_ method resolves the id through find, updates
 * rec.stats, the colour, the process memory and global in turn, and returns global.records.count
 * as the record's number. A matched free or realloc also writes a freemem row linking the two
 * record numbers. last_freed_ carries the latest matched free over to the next MALLOC_WF, so a
 * one-step move can find its source after that source has already left the table.
 */
#include "model/memory/memory.h"

#include <iostream>

#include "events/events.h"
#include "model/memory/process_memory.h"
#include "model/model.h"

namespace kel {

namespace {

// Addresses in messages: lower-case hexadecimal of the 64-bit pattern.
struct Hex {
    // Kept signed, as addresses are stored; only the printing reinterprets the bits.
    std::int64_t v;
};
std::ostream& operator<<(std::ostream& os, Hex h) {
    // A value of -1 prints as ffffffffffffffff; the stream is put back to decimal so later numbers
    // in the same message are not hex.
    return os << std::hex << static_cast<std::uint64_t>(h.v) << std::dec;
}

KelProcessMemory& process_of(KelModel& model, const KelMeasurement& e) {
    // The event's snapshot pid must name a process the model knows, with memory attached: the
    // result is dereferenced without a check.
    return *model.processes->find_process(e.snapshot.pid).memory;
}

void write_freemem_row(KelModel& rp, std::uint64_t alloc_record, std::uint64_t free_record,
                       char kind) {
    rows::CellRow row;
    // Cells in order: the allocating record, the record that ended or replaced it, and the kind
    // ('f' from book_free, 'r' from book_realloc).
    row.add(alloc_record, free_record, kind);
    rp.sink->row(rows::TableId::freemem, row.cells());
}

}  // namespace

// default_ supplies the text that location_text returns for any location never added.
KelHashLoc_db::KelHashLoc_db() : default_(std::make_unique<KelHashLoc>()) {}
KelHashLoc_db::~KelHashLoc_db() = default;

bool KelHashLoc_db::add(std::unique_ptr<KelHashLoc> loc) {
    const std::int64_t where = loc->location;
    // try_emplace leaves loc untouched when the key exists, so the first entry stays and the
    // duplicate is destroyed on return.
    if (locs_.try_emplace(where, std::move(loc)).second) return true;
    std::cout << "Error hashloc " << where << " already found! \n";
    return false;
}

std::string_view KelHashLoc_db::location_text(std::int64_t address) const {
    const auto it = locs_.find(address);
    return it != locs_.end() ? it->second->source_line : default_->source_line;
}

KelMallocId_db::KelMallocId_db()
    : unknown_(std::make_unique<KelReserveId>(99999999u, "Unknown Malloc ID")) {}
KelMallocId_db::~KelMallocId_db() = default;

KelReserveId* KelMallocId_db::add(std::unique_ptr<KelReserveId> id) {
    const std::uint32_t key = id->id;
    // The slot is emplaced empty and filled only once it is known to be new; a duplicate id keeps
    // the stored record, and the new one is dropped.
    auto [it, inserted] = ids_.try_emplace(key);
    if (!inserted) {
        std::cout << "Error mal_id " << key << " already found! \n";
        return nullptr;
    }
    it->second = std::move(id);
    current_ = it->second.get();
    cached_ = nullptr;
    return current_;
}

KelReserveId* KelMallocId_db::look_up(std::uint32_t id) {
    const auto it = ids_.find(id);
    return it != ids_.end() ? it->second.get() : unknown_.get();
}

namespace {

// A malloc with free of (s, t) at the id record, its colour, the process and globally.
void book_wf(KelMallocId_db& db, KelReserveId& rec, KelProcessMemory& p, std::uint32_t id,
             std::uint32_t c, std::uint64_t s, std::uint64_t t) {
    // One booking is applied at four levels, so the id, colour, process and global totals stay in
    // step.
    rec.stats.book_malloc_wf(s, t);
    rec.color_stats(c).book_malloc_wf(s, t);
    p.book_malloc_wf(id, rec.nr_colors, c, s, t);
    db.global.book_malloc_wf(s, t);
}

}  // namespace

std::uint64_t KelMallocId_db::book_malloc_wf(KelModel& model, KelMallocWF& e) {
    KelReserveId& rec = *find(e.id);
    if (e.addr_realloc != 0) {
        // A move recorded as one step has freed its source just before; older traces free it
        // after.
        if (const KelLiveAlloc* old = rec.with_free.find(e.addr_realloc))
            e.realloc_record_nr = old->record_nr;
        else if (last_freed_.addr == static_cast<std::uint64_t>(e.addr_realloc) &&
                 last_freed_.id == e.id && last_freed_.record_nr != 0)
            e.realloc_record_nr = last_freed_.record_nr;
        else
            std::cout << "Error in MALLOC_WF cannot find addr_realloed " << Hex{e.addr_realloc}
                      << '\n';
    }
    // Cleared on every MALLOC_WF, matched or not, so only a free directly before this malloc can
    // supply a realloc source.
    last_freed_ = {};
    book_wf(*this, rec, process_of(model, e), e.id, e.color, e.size, e.tot_size);
    // The global count after booking is this malloc's record number.
    return global.records.count;
}

std::uint64_t KelMallocId_db::book_malloc_nf(KelModel& model, KelMallocNF& e) {
    KelReserveId& rec = *find(e.id);
    rec.stats.book_malloc_nf(e.size, e.tot_size);
    rec.color_stats(e.color).book_malloc_nf(e.size, e.tot_size);
    process_of(model, e).book_malloc_nf(e.id, rec.nr_colors, e.color, e.size, e.tot_size);
    global.book_malloc_nf(e.size, e.tot_size);
    return global.records.count;
}

std::uint64_t KelMallocId_db::book_free(KelModel& model, KelFree& e) {
    KelReserveId& rec = *find(e.id);
    std::uint32_t colour = e.color;
    // For a matched free, size, tot_size and colour come from the live record rather than the
    // event, so the free undoes exactly what the malloc booked.
    const KelLiveAlloc* alloc = rec.with_free.find(e.addr);
    if (alloc) {
        e.size = alloc->size;
        e.tot_size = alloc->tot_size;
        e.alloc_record_nr = alloc->record_nr;
        colour = alloc->color;
        rec.stats.book_free(e.size, e.tot_size, true);
        rec.color_stats(colour).book_free(e.size, e.tot_size, false);
        rec.with_free.remove(e.addr);
        // Remembered for the next MALLOC_WF of the same id and address.
        last_freed_ = {e.id, static_cast<std::uint64_t>(e.addr), e.alloc_record_nr};
    } else {
        std::cout << "Error in FREE: illegal address " << Hex{e.addr} << '\n';
    }
    // An illegal free still lowers the live count of the process and of the trace set.
    process_of(model, e).book_free(e.id, rec.nr_colors, colour, e.size, e.tot_size);
    global.book_free(e.size, e.tot_size, true);
    // Only a matched free has an allocating record to link, so only it gets a row.
    if (alloc) write_freemem_row(model, e.alloc_record_nr, global.records.count, 'f');
    return global.records.count;
}

std::uint64_t KelMallocId_db::book_realloc(KelModel& model, KelFreeRealloc& e) {
    KelReserveId& rec = *find(e.id);
    KelLiveAlloc* alloc = rec.with_free.find(e.addr);
    if (!alloc) {
        std::cout << "Error in FREE REALLOC: illegal address " << Hex{e.addr} << '\n';
        // An unmatched realloc books nothing and returns 0 instead of a record number.
        return 0;
    }
    const std::uint32_t o = alloc->size, p = alloc->tot_size, n = e.size, m = e.tot_size;
    KelProcessMemory& proc = process_of(model, e);
    // Differences are taken modulo 2^64, so a tot_size that moves against the size still adds
    // up right in every counter width.
    if (o < n) {
        // Growth is booked as a malloc of the difference: a size going from 100 to 150 books 50.
        book_wf(*this, rec, proc, e.id, e.color, std::uint64_t{n} - o, std::uint64_t{m} - p);
    } else {
        // Shrinking frees the difference: with p = 10 and m = 20, t wraps to 2^64 - 10, and
        // subtracting it adds 10 back modulo 2^64.
        const std::uint64_t d = std::uint64_t{o} - n, t = std::uint64_t{p} - m;
        rec.stats.book_free(d, t, false);
        rec.color_stats(e.color).book_free(d, t, false);
        proc.book_free(e.id, rec.nr_colors, e.color, d, t);
        global.book_free(d, t, true);
    }
    const std::uint64_t record = global.records.count;
    e.size_change = std::int64_t{n} - o;
    // m - p is taken in 32 bits, then reinterpreted: p = 20 and m = 10 give 0xFFFFFFF6, which
    // becomes -10.
    e.tot_size_change = static_cast<std::int32_t>(m - p);
    e.prev_record_nr = alloc->record_nr;
    alloc->size = n;
    alloc->tot_size = m;
    // The live record now names the realloc, so a later free or realloc links to it rather than to
    // the first malloc.
    alloc->record_nr = record;
    write_freemem_row(model, e.prev_record_nr, record, 'r');
    return record;
}

void KelMallocId_db::free_id(KelModel& rp, const KelFreeId& e, std::string_view time_text, bool reset) {
    KelReserveId& rec = *find(e.id);
    // Copied before release, because reset_all or free_all may clear these stats.
    const KelStatSize<std::uint64_t> cur = rec.stats.current, nf = rec.stats.nofree;

    // The recorder sends its sums cut to 32 bits: compare with the low half of ours, so that an
    // id holding 4 GiB or more is not reported.
    bool inconsistent = false;
    // Example: our tot_size of 0x100000010 has a low half of 0x10, which matches a recorder value
    // of 0x10, so nothing is reported.
    if (e.tot_size_wf != static_cast<std::uint32_t>(cur.tot_size)) {
        std::cout << "free_mem inconsistency WF in malid " << e.id << " tot_size_wf "
                  << e.tot_size_wf << " vs actual " << cur.tot_size << '\n';
        inconsistent = true;
    }
    if (e.tot_size_nf != static_cast<std::uint32_t>(nf.tot_size)) {
        std::cout << "free_mem inconsistency NF in malid " << e.id << " tot_size_nf "
                  << e.tot_size_nf << " vs actual " << nf.tot_size << '\n';
        inconsistent = true;
    }

    // The process comes from the model's current pid, not from an event snapshot.
    KelProcessMemory& proc = *rp.processes->find_process(rp.current_pid).memory;
    proc.release_id_wf(e.id, rec.nr_colors, cur.size, cur.tot_size);
    proc.release_id_nf(e.id, rec.nr_colors, nf.size, nf.tot_size);

    global.current.sub(cur.size, cur.tot_size, 0);
    global.nofree.sub(nf.size, nf.tot_size, 0);
    // in_use drops by both kinds together, since both were live until this release.
    global.in_use.sub(cur.size + nf.size, cur.tot_size + nf.tot_size);

    if (reset)
        rec.reset_all(rp, inconsistent, e, time_text);
    else
        rec.free_all(rp, inconsistent, e, time_text);
}

}  // namespace kel
