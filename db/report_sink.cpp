/*
 * Builds a run's memory report from the rows of its trace sets as they are replayed, without
 * querying a database. The first pass (row_first, then end_first at each set's end) counts
 * allocations, frees, sites, statements, memory ids, colours and sessions into a Run, and keeps
 * live blocks in a LiveSet so that one walk gives what was live at the set's peak and at its end.
 * With charts, a second replay must bring the same sets in the same order: it feeds Layers and
 * Reducers and keeps the page's sample of markers. reports() then merges each run's sets, classes
 * leaked blocks by the scan rows that load_scans gives, and builds the RunReport values, while
 * stream drives the replays with ReplayLines filtering their output.
 */
#include "db/report_sink.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <streambuf>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "db/analyses.h"
#include "db/engine.h"
#include "db/load.h"
#include "db/report_series.h"
#include "db/report_text.h"
#include "db/scan_table.h"
#include "driver/options.h"
#include "driver/run.h"
#include "output/progress.h"
#include "platform/platform.h"

namespace kel::db {
namespace {

using rows::Cell;
using rows::TableId;

// A cell's position among a row's cells (after run_id and trace_pid).
std::size_t at(TableId id, std::string_view name) {
    // Searches only past the lead columns and returns the position counted from the first cell
    // after them, which is how the row spans index their cells.
    const auto stored = rows::table(id).stored();
    for (std::size_t i = rows::kLeadColumns; i < stored.size(); ++i)
        if (stored[i]->name == name) return i - rows::kLeadColumns;
    // A missing column throws here, so building Columns fails before any row is read rather than
    // reading wrong cells.
    throw ReportError("no column " + std::string(name) + " in " + rows::table(id).category);
}

// As the database stores an integer: unsigned figures above 2^63-1 as two's complement.
i64 num(std::span<const Cell> cells, std::size_t i) {
    // Out of range positions and text cells read as 0, so an absent figure adds nothing to any
    // sum.
    if (i >= cells.size()) return 0;
    const Cell& c = cells[i];
    if (c.type() == Cell::Type::signed_integer) return c.as_signed();
    // The cast wraps an unsigned value above 2^63-1 to a negative one, matching how the database
    // stores it.
    if (c.type() == Cell::Type::unsigned_integer) return static_cast<i64>(c.as_unsigned());
    return 0;
}

// As the database stores a text (UTF-8), whole: groups and orders go by the whole text.
std::string text(std::span<const Cell> cells, std::size_t i) {
    // The std::string is built before scratch goes out of scope, since the view as_utf8 returns
    // may point into scratch.
    if (i >= cells.size() || cells[i].is_integer()) return {};
    std::string scratch;
    return std::string(as_utf8(cells[i].text(), scratch));
}

// As the report reads a text back: cut where it shows no more of it.
std::string cut(std::string_view s) { return held_text(s); }

// Only a one-character text is a tag; anything else gives 0, which falls through to the switch's
// default in memory_first.
char tag_of(std::span<const Cell> cells, std::size_t i) {
    if (i >= cells.size() || cells[i].is_integer()) return 0;
    const std::string_view t = cells[i].text();
    return t.size() == 1 ? t[0] : 0;
}

// Every position is found once, in the member initialisers, in declaration order; memory_reads is
// declared first so it exists before m() sets bits in it.
struct Columns {
    // The memory cells the report reads, gathered as their positions are found: the model fills
    // no others.
    rows::CellMask memory_reads;
    // Any memory column the report reads must be found through m(), so that its bit is set in
    // memory_reads and reads() asks for it.
    std::size_t m(std::string_view name) {
        const std::size_t i = at(TableId::memory, name);
        memory_reads.set(i);
        return i;
    }
    std::size_t m_time = m("time"), m_tag = m("tag"), m_rec = m("rec"), m_pid = m("pid"), m_sql_op = m("sql_op"),
                m_location = m("location"), m_malid = m("malid"), m_color = m("color"), m_address = m("address"),
                m_size = m("size"), m_tot_size = m("tot_size"), m_linked = m("linked_rec"),
                m_malid_live = m("malid_live_size"), m_color_live = m("color_live_size"),
                m_proc_live = m("proc_live_size"), m_global_live = m("global_live_size"),
                m_global_live_tot = m("global_live_tot_size"), m_global_nofree = m("global_nofree_size");
    std::size_t f_alloc = at(TableId::freemem, "alloc_rec"), f_free = at(TableId::freemem, "free_rec"),
                f_kind = at(TableId::freemem, "kind");
    std::size_t q_nr = at(TableId::queryevents, "query_nr"), q_qid = at(TableId::queryevents, "qid");
    std::size_t k_nr = at(TableId::marker, "marker_nr"), k_rec = at(TableId::marker, "rec"),
                k_time = at(TableId::marker, "time"), k_name = at(TableId::marker, "name"),
                k_kind = at(TableId::marker, "kind"), k_text = at(TableId::marker, "text");
    std::size_t h_location = at(TableId::hashloc, "location"), h_source = at(TableId::hashloc, "source");
    std::size_t d_malid = at(TableId::malid, "malid"), d_type = at(TableId::malid, "reserve_type"),
                d_category = at(TableId::malid, "category");
    std::size_t c_malid = at(TableId::color, "malid"), c_color = at(TableId::color, "color"),
                c_name = at(TableId::color, "color_name");
    std::size_t p_pid = at(TableId::process, "pid"), p_name = at(TableId::process, "session_name"),
                p_start = at(TableId::process, "start_time"), p_end = at(TableId::process, "end_time");
    std::size_t s_qid = at(TableId::queries, "qid"), s_text = at(TableId::queries, "text");
    std::size_t r_start = at(TableId::runs, "start_time"), r_end = at(TableId::runs, "end_time"),
                r_prog = at(TableId::runs, "progname"), r_host = at(TableId::runs, "hostname"),
                r_user = at(TableId::runs, "user_name"), r_desc = at(TableId::runs, "description");
};

// The fields of an 'a' row or a linked 'r' row that LiveSet keeps while the block is live; tag
// tells which one made it.
struct Block {
    i64 rec, location, malid, color, pid, address, size, tot_size;
    char tag;
};

struct Count {
    i64 count = 0, size = 0, tot_size = 0;
    void add(i64 s, i64 t) {
        ++count;
        size += s;
        tot_size += t;
    }
};

// The group of a map a key last found: a map's entries stay where they are, and rows of a trace
// mostly repeat the group of the row before.
template <class K, class V>
struct Last {
    // A null `at` means nothing is cached yet, so the default key never matches by accident.
    K key{};
    V* at = nullptr;
    template <class M>
    V& in(M& m, const K& k) {
        // The cached pointer stays valid because std::map and std::unordered_map keep their
        // elements' addresses across inserts and rehashes, and these maps are never erased from.
        if (at == nullptr || !(key == k)) {
            // operator[] creates the group with value-initialised figures on first sight.
            at = &m[k];
            key = k;
        }
        return *at;
    }
};

// Live blocks of one group (memory id, colour or location) now, and the change since the
// latest peak: a new peak drops that change by starting a new epoch, at no cost per group, so
// that one pass gives what was live at the peak as now less the change.
struct PeakCount {
    // now holds every live block of the group; since holds only changes made after the latest peak
    // record, and counts only while epoch equals PeakGroups' epoch.
    Count now, since;
    std::uint64_t epoch = 0;
};

struct PairHash {
    std::size_t operator()(const std::pair<i64, i64>& k) const {
        // Mixes both halves of the key so that colours of one memory id do not all land in one
        // bucket.
        return std::hash<i64>()(k.first * 0x9e3779b97f4a7c15LL + k.second);
    }
};

class PeakGroups {
public:
    // The groups of a block now live; `at` keeps where they are for its release.
    void add(const Block& b, PeakCount** at) {
        // Slot 0 is the memory id, 1 the (id, colour) pair and 2 the location; release later
        // passes the same three pointers back so no lookup is repeated.
        at[0] = &id_.in(ids_, b.malid);
        at[1] = &color_.in(colors_, {b.malid, b.color});
        at[2] = &location_.in(locations_, b.location);
        change(at, b, 1, b.rec);
    }
    // rec is the record that frees the block, compared with the peak record to decide whether the
    // release belongs to the peak.
    void release(const Block& b, PeakCount* const* at, i64 rec) { change(at, b, -1, rec); }
    // Record rec is a new peak: what changed up to it is part of it.
    void peak(i64 rec) {
        // Bumping the epoch makes every group's since stale at once; change resets a group's since
        // lazily, the first time it is touched afterwards.
        ++epoch_;
        rec_ = rec;
    }
    // What was live at the peak, by group, groups without a block left out.
    template <class K, class M, class F>
    void at_peak(const M& m, F f) const {
        for (const auto& [k, p] : m) {
            Count n = p.now;
            if (p.epoch == epoch_) {
                n.count -= p.since.count;
                n.size -= p.since.size;
                n.tot_size -= p.since.tot_size;
            }
            // Groups empty at the peak are not passed to f.
            if (n.count > 0) f(static_cast<const K&>(k), n);
        }
    }
    const std::unordered_map<i64, PeakCount>& ids() const { return ids_; }
    const std::unordered_map<std::pair<i64, i64>, PeakCount, PairHash>& colors() const { return colors_; }
    const std::unordered_map<i64, PeakCount>& locations() const { return locations_; }

private:
    // Each of the three groups gets the same signed change; sign is +1 for an allocation and -1
    // for a release.
    void change(PeakCount* const* at, const Block& b, i64 sign, i64 rec) {
        for (int i = 0; i < 3; ++i) {
            PeakCount& p = *at[i];
            p.now.count += sign;
            p.now.size += sign * b.size;
            p.now.tot_size += sign * b.tot_size;
            // A change at or before the peak record is already part of the peak; since
            // LiveSet::peak runs before the peak row's own change, that row's change also counts
            // in it.
            if (rec <= rec_) continue;
            // A group untouched since the last peak still holds the previous epoch's since, which
            // is dropped here.
            if (p.epoch != epoch_) {
                p.since = {};
                p.epoch = epoch_;
            }
            p.since.count += sign;
            p.since.size += sign * b.size;
            p.since.tot_size += sign * b.tot_size;
        }
    }
    std::unordered_map<i64, PeakCount> ids_, locations_;
    std::unordered_map<std::pair<i64, i64>, PeakCount, PairHash> colors_;
    Last<i64, PeakCount> id_, location_;
    Last<std::pair<i64, i64>, PeakCount> color_;
    // Starts above a new PeakCount's epoch of 0, so each group's since is reset before its first
    // use.
    std::uint64_t epoch_ = 1;
    // Until the first peak every change counts as after it; memory_first calls peak on a set's
    // first memory row, so this lasts at most until then.
    i64 rec_ = std::numeric_limits<i64>::min();
};

// Record number to a small index, by open addressing: one probe sequence in a flat array
// where the node-based map cost a heap node and a cache miss per block.
class RecIndex {
public:
    // Marks an empty slot and a failed find; LiveSet also uses it as the null link of its chains
    // and as the cap on its entry count.
    static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t find(i64 rec) const {
        if (slots_.empty()) return none;
        // Linear probing that wraps through mask_; it ends because insert keeps at least a quarter
        // of the slots empty.
        for (std::size_t i = home(rec);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.value == none) return none;
            if (s.key == rec) return s.value;
        }
    }
    // Adds rec, unless it is there: then false.
    bool insert(i64 rec, std::uint32_t value) {
        // Grows before the load passes three quarters: with 64 slots, 48 entries fit and the 49th
        // grows the table, since 49*4 = 196 > 192; an empty table grows to 64 first.
        if ((used_ + 1) * 4 > slots_.size() * 3) grow();
        std::size_t i = home(rec);
        // A record already present returns false without changing its value, which LiveSet uses to
        // drop a repeated record.
        for (; slots_[i].value != none; i = (i + 1) & mask_)
            if (slots_[i].key == rec) return false;
        slots_[i] = {rec, value};
        ++used_;
        return true;
    }
    // Deletion shifts later entries of the run back, so that no tombstone slows the probes.
    void erase(i64 rec) {
        // Finds the entry first; a record not in the table leaves it unchanged.
        if (slots_.empty()) return;
        std::size_t i = home(rec);
        for (;; i = (i + 1) & mask_) {
            if (slots_[i].value == none) return;
            if (slots_[i].key == rec) break;
        }
        // Walks the rest of the probe run, moving back any entry the hole would otherwise cut off
        // from its home slot.
        for (std::size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
            if (slots_[j].value == none) break;
            const std::size_t h = home(slots_[j].key);
            // Entry j may move to the hole at i when its home is not within (i, j].
            if (((j - h) & mask_) >= ((j - i) & mask_)) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        // After the shifts the last vacated slot becomes the empty one that ends the run.
        slots_[i].value = none;
        --used_;
    }

private:
    struct Slot {
        i64 key = 0;
        std::uint32_t value = none;
    };
    std::size_t home(i64 rec) const {
        // Multiplies by a 64-bit odd constant and keeps the top bits, shift_ choosing how many; it
        // only runs once slots_ holds slots, so shift_ is never 64 here.
        return static_cast<std::size_t>((static_cast<std::uint64_t>(rec) * 0x9e3779b97f4a7c15ULL) >> shift_) & mask_;
    }
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        // Doubles from 64, so the size stays a power of two and mask_ = n - 1 works as a modulus.
        const std::size_t n = old.empty() ? 64 : old.size() * 2;
        slots_.assign(n, Slot{});
        mask_ = n - 1;
        // Example: 64 slots give countr_zero 6, shift 58, so the top 6 bits of the product pick
        // the slot.
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(n));
        used_ = 0;
        // Reinserting counts used_ again; this cannot grow a second time since the entries fill at
        // most three eighths of the new table.
        for (const Slot& s : old)
            if (s.value != none) insert(s.key, s.value);
    }
    std::vector<Slot> slots_;
    std::size_t mask_ = 0, used_ = 0;
    unsigned shift_ = 64;
};

// Allocations with free live, as the views live_at_end and live_at_peak define them: an 'a' row
// or an in-place realloc that found its allocation, until a freemem row names its record or a
// free id or reset id of its memory id follows it. Rows come in the order of the trace set, so
// the record numbers rise, and the groups of what is live seen at a peak are those at its record.
// Each memory id chains its live blocks, so that a free id visits only its own.
class LiveSet {
public:
    void add(const Block& b) {
        // The entry slot is taken first so its index can go into the record index in one step.
        const std::uint32_t e = take();
        // A record already live keeps its first block; the slot just taken goes back to the free
        // list.
        if (!index_.insert(b.rec, e)) {
            free_.push_back(e);
            return;
        }
        Entry& n = entries_[e];
        n.block = b;
        groups_.add(b, n.groups);
        Id& id = id_of(b.malid);
        n.id = &id;
        n.prev = id.tail;
        n.next = RecIndex::none;
        // Appends to the end of the id's chain; rows come with rising record numbers, so each
        // chain is in record order.
        if (id.tail == RecIndex::none) id.head = e;
        else entries_[id.tail].next = e;
        id.tail = e;
        ++live_;
    }
    const Block* find(i64 rec) const {
        const std::uint32_t e = index_.find(rec);
        return e == RecIndex::none ? nullptr : &entries_[e].block;
    }
    // A record that is not live, never kept or already dropped by a free id, is ignored; free_rec
    // tells the groups whether the release falls after the peak.
    void release(i64 alloc_rec, i64 free_rec) {
        const std::uint32_t e = index_.find(alloc_rec);
        if (e != RecIndex::none) drop(e, free_rec);
    }
    // A free id or reset id at record rec: every block of the id made before it.
    void release_id(i64 malid, i64 rec) {
        // An id with no chain has no live blocks to release.
        const auto id = ids_.find(malid);
        if (id == ids_.end()) return;
        for (std::uint32_t e = id->second.head; e != RecIndex::none;) {
            // next is read before drop, which unlinks the entry and returns its slot to the free
            // list.
            const std::uint32_t next = entries_[e].next;
            // Only blocks made before the free id or reset id row go; the row itself is never a
            // block.
            if (entries_[e].block.rec < rec) drop(e, rec);
            e = next;
        }
    }
    // Record rec is a new peak, before its own change.
    void peak(i64 rec) { groups_.peak(rec); }
    // PeakGroups' figures for the peak's lists, read in end_first.
    const PeakGroups& groups() const { return groups_; }
    template <class F>
    void each(F f) const {
        // Visits blocks chain by chain; the order of ids follows the unordered map, so callers
        // sort what they build from it.
        for (const auto& [malid, id] : ids_)
            for (std::uint32_t e = id.head; e != RecIndex::none; e = entries_[e].next) f(entries_[e].block);
    }
    std::size_t size() const { return live_; }

private:
    // head and tail are entry indices; RecIndex::none means the id has no live block.
    struct Id {
        std::uint32_t head = RecIndex::none, tail = RecIndex::none;
    };
    struct Entry {
        Block block;
        // Pointers into PeakGroups' maps, which stay valid because those maps are never erased
        // from.
        PeakCount* groups[3];
        // Points into ids_, whose elements keep their address across rehashes and are never
        // erased.
        Id* id;
        std::uint32_t prev, next;
    };
    // Freed slots are reused first so entries_ grows only with the largest number of blocks live
    // at once.
    std::uint32_t take() {
        if (!free_.empty()) {
            const std::uint32_t e = free_.back();
            free_.pop_back();
            return e;
        }
        // Indices are 32 bits and RecIndex::none is reserved, which caps entries_ below 2^32-1.
        if (entries_.size() >= RecIndex::none) throw ReportError("too many live allocations for the report");
        entries_.emplace_back();
        return static_cast<std::uint32_t>(entries_.size() - 1);
    }
    // Same one-key cache as Last: consecutive rows mostly share a memory id.
    Id& id_of(i64 malid) {
        if (last_id_ == nullptr || last_malid_ != malid) {
            last_id_ = &ids_[malid];
            last_malid_ = malid;
        }
        return *last_id_;
    }
    // Takes the block off the groups with the freeing record, unlinks it from its id's doubly
    // linked chain, removes its record from the index and recycles the slot.
    void drop(std::uint32_t e, i64 rec) {
        Entry& n = entries_[e];
        groups_.release(n.block, n.groups, rec);
        Id& id = *n.id;
        if (n.prev == RecIndex::none) id.head = n.next;
        else entries_[n.prev].next = n.next;
        if (n.next == RecIndex::none) id.tail = n.prev;
        else entries_[n.next].prev = n.prev;
        index_.erase(n.block.rec);
        free_.push_back(e);
        --live_;
    }
    RecIndex index_;
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> free_;
    std::unordered_map<i64, Id> ids_;
    i64 last_malid_ = 0;
    Id* last_id_ = nullptr;
    std::size_t live_ = 0;
    PeakGroups groups_;
};

// temp_calls and temp_size count 'a' blocks freed within temporary_records records of their
// allocation, found in freemem_first.
struct SiteCount {
    i64 calls = 0, size = 0, tot_size = 0, temp_calls = 0, temp_size = 0;
};

struct StatementCount {
    i64 operations = 0, allocations = 0, size = 0, tot_size = 0;
};

struct MarkerRow {
    i64 nr, rec;
    std::string time, text;
};

// What was live at the end, one entry per block, its texts those of the report's groups.
struct EndBlock {
    // src, what and session are indices into Run::strings, so each distinct text is stored once
    // however many blocks share it.
    i64 trace_pid, address, size, tot_size;
    std::uint32_t src, what, session;
};

// One trace set's figures, filled by the first pass and kept until reports(); sets stay in
// Impl::sets in the order begin_run saw them.
struct Set {
    std::string run_id;
    i64 pid = 0;
    // the runs row
    bool has_runs_row = false;
    std::string start, end, program, user, host, description;
    bool description_default = false;
    // a Record / Cut off marker
    bool cut_marker = false;
    i64 cut_marker_nr = 0;
    std::string cut_text;
    i64 memory_records = 0;
    bool has_peak = false;
    i64 peak_rec = 0, peak_size = 0, peak_tot_size = 0;
    std::string peak_time;
    Bytes live_at_end;
    std::vector<Named> peak_by_malid, peak_by_color, peak_by_location;
    // What was live at the peak by location text, for the stacks (known only when every set of
    // the run has been read).
    std::map<std::string, Count> peak_by_source;
    // charts
    i64 first_rec = 0, last_rec = 0;
    // The largest live size seen per key in the first pass; Layers::choose gives the largest of
    // them a chart layer each.
    std::map<i64, i64> id_max, pid_max;
    std::map<std::pair<i64, i64>, i64> color_max;
    // the user markers the page shows: counted in the first pass, the page's sample of them
    // kept in the second (all of them should they come out of their order)
    std::size_t marker_count = 0, markers_seen = 0, markers_kept = 0;
    // Turns false when a marker number is lower than the one before; marker_second then keeps
    // every marker instead of a sample.
    bool markers_ordered = true;
    i64 last_marker_nr = 0;
    std::vector<MarkerRow> markers;
    TraceSetCharts charts;
    // names of the set, for the charts and the peak's lists (kept to the second pass)
    std::map<i64, std::string> id_name, session_name, source;
    std::map<std::pair<i64, i64>, std::string> color_name;
    std::map<i64, bool> has_id;
};

// One run's totals over all its trace sets; sets holds indices into Impl::sets.
struct Run {
    std::vector<std::size_t> sets;
    Bytes with_free, without_free, freed;
    i64 frees = 0, illegal_frees = 0, reallocs = 0, id_releases = 0, memory_records = 0;
    std::map<std::string, SiteCount> sites;
    std::map<std::string, StatementCount> statements;
    std::map<std::pair<i64, i64>, MemoryId> ids;
    std::map<std::tuple<i64, i64, i64>, MemoryId> colors;
    std::map<std::pair<i64, i64>, Session> sessions;
    std::vector<EndBlock> live_end;
    // Call stacks: a location of the run is a folded stack. What was live at each set's peak,
    // by stack; what each allocated and leaked comes from the sites and live_end.
    bool has_stacks = false;
    std::map<std::string, StackFigures> stacks;
    std::vector<std::string> strings;
    std::unordered_map<std::string, std::uint32_t> string_index;

    // Returns the index of an equal text already stored, else stores this one; indices stay valid
    // as strings only grows.
    std::uint32_t intern(std::string s) {
        const auto it = string_index.find(s);
        if (it != string_index.end()) return it->second;
        const auto n = static_cast<std::uint32_t>(strings.size());
        string_index.emplace(s, n);
        strings.push_back(std::move(s));
        return n;
    }
};

// What the first pass keeps of the set being replayed until its end.
struct FirstPass {
    // Blocks live at the current row; its groups give the peak's lists and its contents the blocks
    // live at the end.
    LiveSet live;
    std::unordered_map<i64, SiteCount> sites;  // by location value
    std::unordered_map<i64, Count> ops;        // by SQL operation
    // Ordered so statements are merged into the run in query id order.
    std::map<i64, StatementCount> by_qid;
    std::unordered_map<i64, Count> ids, pids;
    std::unordered_map<std::pair<i64, i64>, Count, PairHash> colors;
    // category holds each memory id's category text and queries each statement's text, both used
    // when end_first merges the set into the run.
    std::map<i64, std::string> category, queries;
    std::map<i64, std::tuple<std::string, std::string, std::string>> processes;
    // Row order is kept so end_first writes the colours and memory ids the set describes.
    std::vector<std::tuple<i64, i64, std::string>> color_rows;
    std::vector<i64> malid_rows;
    // Rows of a trace mostly repeat the memory id, colour, session and site of the row before.
    Last<i64, i64> id_max, pid_max;
    Last<std::pair<i64, i64>, i64> color_max;
    Last<i64, SiteCount> site;
    Last<i64, Count> id, pid;
    Last<std::pair<i64, i64>, Count> color;
};

// What the second pass keeps of the set being replayed.
struct SecondPass {
    // True only with charts; a SecondPass exists for every set with a peak, but without charts
    // memory_second returns at once.
    bool charts = false;
    series::Layers<i64> ids, sessions;
    series::Layers<std::pair<i64, i64>> colors;
    // The two layers are filled from g: index 0 with free, index 1 without free.
    Chart global{"Memory in use", {"with free", "without free"}, {}, {}, {}};
    Chart by_id{"By memory id", {}, {}, {}, {}};
    Chart by_color{"By colour", {}, {}, {}, {}};
    Chart by_session{"By session", {}, {}, {}, {}};
    // Four reducers in chart order: 0 global, 1 by id, 2 by colour, 3 by session; memory_second
    // and end_second use the same order.
    std::vector<series::Reducer> reducers;
    // Reused for every row so the global values need no new vector.
    std::vector<i64> g = std::vector<i64>(2);
    // Buffer the row's time text may be converted into; the Reducer copies what it keeps.
    std::string time_scratch;
};

// Matches the ten-character prefix with its space: "MEMCOMMIT x" matches, "memCommit" alone is too
// short and does not.
bool is_commit_marker(std::string_view t) {
    // NOT LIKE 'memCommit %': ASCII letters in any case.
    constexpr std::string_view prefix = "memcommit ";
    if (t.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = t[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Sorts the whole vector before cutting, so the kept rows are the first by `less`.
template <class T, class Less>
void keep_top(std::vector<T>& v, int top, Less less) {
    std::sort(v.begin(), v.end(), less);
    // 0 or less: every row, as the database's report has it.
    if (top > 0 && v.size() > static_cast<std::size_t>(top)) v.resize(static_cast<std::size_t>(top));
}

}  // namespace

// The sink's state across both passes; set and run point at the set being replayed and are null
// between end_run and the next begin_run.
struct ReportSink::Impl {
    ReportOptions o;
    Columns col;
    std::vector<Set> sets;
    std::map<std::string, Run> runs;
    // False during the first replay, true from begin_second_pass on.
    bool second = false;
    // Counts the sets begun in the second pass, which must match sets one by one.
    std::size_t next = 0;  // sets begun in the second pass
    // Points into sets, which may reallocate on emplace_back; it is reset on each begin and nulled
    // at end_run, so it is never used across a reallocation.
    Set* set = nullptr;
    Run* run = nullptr;
    // Lives only from a first-pass begin to its end_first, so one set's working state never mixes
    // with another's.
    std::unique_ptr<FirstPass> first;
    // Made only for a set with a peak; null means the second pass ignores the set's memory rows.
    std::unique_ptr<SecondPass> peak;
    std::string scratch;

    void begin(const rows::RunInfo& info) {
        if (!second) {
            sets.emplace_back();
            set = &sets.back();
            set->run_id.assign(info.run_id);
            set->pid = info.trace_pid;
            // runs is a std::map, so this pointer stays valid while other runs are added.
            run = &runs[set->run_id];
            run->sets.push_back(sets.size() - 1);
            first = std::make_unique<FirstPass>();
            return;
        }
        // The second replay must bring the same sets in the same order, since it fills the Set
        // found by position; any difference throws.
        if (next >= sets.size() || sets[next].run_id != info.run_id || sets[next].pid != info.trace_pid)
            throw ReportError("the trace sets changed between the report's two passes");
        set = &sets[next++];
        run = &runs[set->run_id];
        // A set with no memory row has no peak, no layers and nothing to draw.
        peak.reset();
        if (!set->has_peak) return;
        peak = std::make_unique<SecondPass>();
        if (!o.charts) return;
        SecondPass& p = *peak;
        p.charts = true;
        const Set& t = *set;
        // Layers are chosen from the maxima of the first pass, so the layer set is fixed before
        // any row of the second pass arrives.
        p.ids.choose(
            t.id_max, [&](const i64& k) { return "id " + std::to_string(k) + " " + name_of(t.id_name, k); },
            p.by_id);
        p.colors.choose(
            t.color_max,
            [&](const std::pair<i64, i64>& k) {
                return "id " + std::to_string(k.first) + " colour " + std::to_string(k.second) + " " +
                       name_of(t.color_name, k);
            },
            p.by_color);
        p.sessions.choose(
            t.pid_max,
            [&](const i64& k) { return "session " + std::to_string(k) + " " + name_of(t.session_name, k); },
            p.by_session);
        // One Reducer per chart, all over the set's record range and the options' column count.
        for (std::size_t l : {std::size_t{2}, std::size_t{0}, std::size_t{0}, std::size_t{0}})
            p.reducers.emplace_back(o.columns, t.first_rec, t.last_rec, l);
    }

    // A missing key gives an empty name, so the layer label ends with a space.
    template <class M, class K>
    static std::string name_of(const M& m, const K& k) {
        const auto it = m.find(k);
        return it == m.end() ? std::string() : cut(it->second);
    }

    void memory_first(std::span<const Cell> c) {
        // t and f are the set being replayed and its first-pass state; rows only arrive between
        // begin and end_run.
        Set& t = *set;
        FirstPass& f = *first;
        const char tag = tag_of(c, col.m_tag);
        const i64 rec = num(c, col.m_rec), size = num(c, col.m_size), tot = num(c, col.m_tot_size);
        const i64 malid = num(c, col.m_malid), color = num(c, col.m_color), pid = num(c, col.m_pid);
        const i64 location = num(c, col.m_location), linked = num(c, col.m_linked);
        ++t.memory_records;
        ++run->memory_records;
        // Counts the run's totals by tag; any other tag counts only as a memory record.
        switch (tag) {
            case 'a':
                run->with_free.count++, run->with_free.size += size, run->with_free.tot_size += tot;
                break;
            case 'n':
                run->without_free.count++, run->without_free.size += size, run->without_free.tot_size += tot;
                break;
            case 'f':
                ++run->frees;
                // A free with no linked allocation is illegal and not counted as freed, though its
                // sizes still go into freed.
                if (linked == 0) ++run->illegal_frees;
                else ++run->freed.count;
                run->freed.size += size;
                run->freed.tot_size += tot;
                break;
            case 'r':
                ++run->reallocs;
                break;
            case 'F':
            case 'Z':
                ++run->id_releases;
                break;
            default:
                break;
        }
        // The first memory row always makes a peak; later only a strictly larger global live size
        // does, so a tie keeps the earlier record.
        const i64 live_size = num(c, col.m_global_live);
        if (!t.has_peak || live_size > t.peak_size) {
            // Called before this row's own add or release below, so that change falls at or before
            // the peak record and counts in it.
            f.live.peak(rec);
            t.has_peak = true;
            t.peak_rec = rec;
            t.peak_size = live_size;
            t.peak_tot_size = num(c, col.m_global_live_tot);
            // A growing heap makes a new peak of nearly every row: the time reuses its buffer.
            if (col.m_time < c.size() && !c[col.m_time].is_integer()) {
                t.peak_time.assign(as_utf8(c[col.m_time].text(), scratch));
                // Cut to kTextBytes, the same limit Reducer applies to chart times.
                if (t.peak_time.size() > kTextBytes) t.peak_time.resize(kTextBytes);
            } else {
                t.peak_time.clear();
            }
        }
        if (o.charts) {
            // The first row seeds first_rec, so the minimum does not keep the initial 0.
            if (t.memory_records == 1) t.first_rec = rec;
            t.first_rec = std::min(t.first_rec, rec);
            t.last_rec = std::max(t.last_rec, rec);
            i64& im = f.id_max.in(t.id_max, malid);
            im = std::max(im, num(c, col.m_malid_live));
            // Colour maxima come only from 'a', 'f' and 'r' rows.
            if (tag == 'a' || tag == 'f' || tag == 'r') {
                i64& cm = f.color_max.in(t.color_max, {malid, color});
                cm = std::max(cm, num(c, col.m_color_live));
            }
            i64& pm = f.pid_max.in(t.pid_max, pid);
            pm = std::max(pm, num(c, col.m_proc_live));
        }
        // 'a' and 'n' rows are the allocations: they count at their site, memory id, colour and
        // session.
        if (tag == 'a' || tag == 'n') {
            SiteCount& s = f.site.in(f.sites, location);
            ++s.calls;
            s.size += size;
            s.tot_size += tot;
            f.id.in(f.ids, malid).add(size, tot);
            f.color.in(f.colors, {malid, color}).add(size, tot);
            f.pid.in(f.pids, pid).add(size, tot);
            // An SQL operation of 0 means none; the rest wait in ops until the queryevents row
            // that ends that operation.
            if (const i64 op = num(c, col.m_sql_op); op != 0) f.ops[op].add(size, tot);
        }
        // Only 'a' rows and 'r' rows with a linked record become live blocks; 'n' rows are memory
        // without free and never do.
        if (tag == 'a' || (tag == 'r' && linked != 0))
            f.live.add({rec, location, malid, color, pid, num(c, col.m_address), size, tot, tag});
        // A free id or reset id releases every earlier block of that memory id.
        if (tag == 'F' || tag == 'Z') f.live.release_id(malid, rec);
    }

    void freemem_first(std::span<const Cell> c) {
        FirstPass& f = *first;
        const i64 alloc = num(c, col.f_alloc), freed = num(c, col.f_free);
        // A free within temporary_records records of its allocation marks the allocation temporary
        // at its site.
        if (tag_of(c, col.f_kind) == 'f' && freed - alloc <= temporary_records) {
            // The lookup must precede the release below, which removes the block; only blocks made
            // by an 'a' row count.
            if (const Block* b = f.live.find(alloc); b && b->tag == 'a') {
                SiteCount& s = f.site.in(f.sites, b->location);
                ++s.temp_calls;
                s.temp_size += b->size;
            }
        }
        // Runs for every freemem row, whatever its kind, so a freed record leaves the live set.
        f.live.release(alloc, freed);
    }

    void row_first(TableId id, std::span<const Cell> c) {
        Set& t = *set;
        FirstPass& f = *first;
        switch (id) {
            case TableId::memory:
                memory_first(c);
                break;
            case TableId::freemem:
                freemem_first(c);
                break;
            case TableId::queryevents: {
                // Each queryevents row is one operation of its statement, whether or not it
                // allocated.
                StatementCount& s = f.by_qid[num(c, col.q_qid)];
                ++s.operations;
                // An operation's allocations come before the row that ends it.
                const auto op = f.ops.find(num(c, col.q_nr));
                if (op != f.ops.end()) {
                    s.allocations += op->second.count;
                    s.size += op->second.size;
                    s.tot_size += op->second.tot_size;
                    // Erased so that a later row with the same operation number does not count
                    // these allocations again.
                    f.ops.erase(op);
                }
                break;
            }
            case TableId::marker: {
                const std::string name = text(c, col.k_name);
                const i64 nr = num(c, col.k_nr);
                // Of several cut-off records the highest number wins; an equal number replaces the
                // earlier text.
                if (name == "Record" && text(c, col.k_kind) == "Cut off") {
                    if (!t.cut_marker || nr >= t.cut_marker_nr) {
                        t.cut_marker = true;
                        t.cut_marker_nr = nr;
                        t.cut_text = cut(text(c, col.k_text));
                    }
                } else if (name == "Marker" && o.charts && !is_commit_marker(text(c, col.k_text))) {
                    // A number below the one before means the markers are out of order, and
                    // marker_second then keeps them all.
                    if (t.marker_count > 0 && nr < t.last_marker_nr) t.markers_ordered = false;
                    t.last_marker_nr = nr;
                    ++t.marker_count;
                }
                break;
            }
            case TableId::hashloc: {
                // Indexed by location value; a later row for the same location replaces the text.
                std::string& source = t.source[num(c, col.h_location)];
                source = text(c, col.h_source);
                // A single folded stack among the run's locations makes reports() build the
                // stacks.
                if (is_folded_stack(source)) run->has_stacks = true;
                break;
            }
            case TableId::malid: {
                const i64 malid = num(c, col.d_malid);
                // has_id is kept apart from id_name so that an id described with an empty type
                // still counts as described.
                t.id_name[malid] = text(c, col.d_type);
                t.has_id[malid] = true;
                f.category[malid] = text(c, col.d_category);
                f.malid_rows.push_back(malid);
                break;
            }
            case TableId::color:
                t.color_name[{num(c, col.c_malid), num(c, col.c_color)}] = text(c, col.c_name);
                f.color_rows.emplace_back(num(c, col.c_malid), num(c, col.c_color), text(c, col.c_name));
                break;
            case TableId::process: {
                const i64 pid = num(c, col.p_pid);
                t.session_name[pid] = text(c, col.p_name);
                f.processes[pid] = {text(c, col.p_name), text(c, col.p_start), text(c, col.p_end)};
                break;
            }
            case TableId::queries:
                f.queries[num(c, col.s_qid)] = text(c, col.s_text);
                break;
            // Every text is cut as the report reads it back; a later runs row replaces an earlier
            // one's texts.
            case TableId::runs:
                t.has_runs_row = true;
                t.start = cut(text(c, col.r_start));
                t.end = cut(text(c, col.r_end));
                t.program = cut(text(c, col.r_prog));
                t.user = cut(text(c, col.r_user));
                t.host = cut(text(c, col.r_host));
                {
                    const std::string d = text(c, col.r_desc);
                    // The default text is flagged so reports() takes the run's description from
                    // another set.
                    t.description_default = d == "change this to a meaningful description";
                    t.description = cut(d);
                }
                break;
            default:
                break;
        }
    }

    // Locations without a hashloc row share one fallback text, so their figures merge under it.
    std::string source_of(const Set& t, i64 location) const {
        const auto it = t.source.find(location);
        return it == t.source.end() ? std::string("unknown MalSrc location") : it->second;
    }

    void end_first() {
        Set& t = *set;
        Run& r = *run;
        FirstPass& f = *first;
        for (const auto& [location, s] : f.sites) {
            // Sites are keyed by source text, so different location values with the same text
            // merge in the run.
            SiteCount& to = r.sites[source_of(t, location)];
            to.calls += s.calls;
            to.size += s.size;
            to.tot_size += s.tot_size;
            to.temp_calls += s.temp_calls;
            to.temp_size += s.temp_size;
        }
        for (const auto& [qid, s] : f.by_qid) {
            const auto q = f.queries.find(qid);
            // Statements whose query id has no queries row go under the empty text.
            StatementCount& to = r.statements[q == f.queries.end() ? std::string() : q->second];
            to.operations += s.operations;
            to.allocations += s.allocations;
            to.size += s.size;
            to.tot_size += s.tot_size;
        }
        // Memory ids, colours and sessions as the views malids, colors and processes give them:
        // those the set describes.
        for (const i64 malid : f.malid_rows)
            r.ids[{t.pid, malid}] = {t.pid, malid, -1, cut(t.id_name[malid]), cut(f.category[malid]), 0, 0, 0, 0};
        // A colour's second text is its memory id's name, empty when the set does not describe
        // that id.
        for (const auto& [malid, color, name] : f.color_rows)
            r.colors[{t.pid, malid, color}] = {t.pid, malid, color, cut(name),
                                                cut(t.has_id.count(malid) ? t.id_name[malid] : std::string()),
                                                0, 0, 0, 0};
        for (const auto& [pid, p] : f.processes)
            r.sessions[{t.pid, pid}] = {t.pid, pid, cut(std::get<0>(p)), cut(std::get<1>(p)), cut(std::get<2>(p)),
                                         0, 0, 0, 0};
        // Adds only to keys the set describes; live picks the live figures instead of the
        // allocated ones.
        const auto add = [](auto& m, auto key, i64 n, i64 size, bool live) {
            const auto it = m.find(key);
            if (it == m.end()) return;  // rows without a description stay out, as in the views
            (live ? it->second.live_allocations : it->second.allocations) += n;
            (live ? it->second.live_size : it->second.size) += size;
        };
        for (const auto& [malid, n] : f.ids) add(r.ids, std::make_pair(t.pid, malid), n.count, n.size, false);
        for (const auto& [k, n] : f.colors)
            add(r.colors, std::make_tuple(t.pid, k.first, k.second), n.count, n.size, false);
        for (const auto& [pid, n] : f.pids) add(r.sessions, std::make_pair(t.pid, pid), n.count, n.size, false);
        // Books one block or total at its memory id, its colour and its session in a single call.
        const auto book = [&](i64 pid, i64 malid, i64 color, i64 n, i64 size, bool live) {
            add(r.ids, std::make_pair(t.pid, malid), n, size, live);
            add(r.colors, std::make_tuple(t.pid, malid, color), n, size, live);
            add(r.sessions, std::make_pair(t.pid, pid), n, size, live);
        };

        // What is live at the end.
        std::map<i64, std::string> what_of_id;
        // Each block left live is counted in the set's live_at_end, booked as live and kept as an
        // EndBlock for the leak lists.
        f.live.each([&](const Block& b) {
            t.live_at_end.count++;
            t.live_at_end.size += b.size;
            t.live_at_end.tot_size += b.tot_size;
            book(b.pid, b.malid, b.color, 1, b.size, true);
            std::string what = "id " + std::to_string(b.malid) + " ";
            const auto d = t.id_name.find(b.malid);
            // d is dereferenced only when has_id holds the id, and 852 always sets id_name with
            // has_id, so it is found.
            what += t.has_id.count(b.malid) ? d->second : std::string("Unknown Malloc ID");
            what += ", colour " + std::to_string(b.color);
            const auto cn = t.color_name.find({b.malid, b.color});
            if (cn != t.color_name.end()) what += " " + cn->second;
            const auto p = f.processes.find(b.pid);
            // A block whose session has no process row gets an empty session text.
            std::string session = p == f.processes.end() ? std::string()
                                                         : std::to_string(b.pid) + " " + std::get<0>(p->second);
            r.live_end.push_back({t.pid, b.address, b.size, b.tot_size, r.intern(source_of(t, b.location)),
                                  r.intern(std::move(what)), r.intern(std::move(session))});
        });
        // A set without a memory row has no peak and no peak lists.
        if (t.has_peak) peak_lists(t, f.live.groups());
        // The live blocks and counts are no longer needed once their figures are taken.
        first.reset();
        // Without charts there is no second pass.
        if (!o.charts) forget_names(t);
    }

    // Only called for sets with a SecondPass; it updates each chart's current values and gives the
    // row to the four reducers.
    void memory_second(std::span<const Cell> c) {
        SecondPass& p = *peak;
        if (!p.charts) return;
        const char tag = tag_of(c, col.m_tag);
        const i64 rec = num(c, col.m_rec), malid = num(c, col.m_malid);
        const i64 color = num(c, col.m_color);
        // A free id or reset id empties the id and every colour of it, matching
        // LiveSet::release_id in the first pass.
        if (tag == 'F' || tag == 'Z') {
            p.ids.set(malid, 0);
            p.colors.zero_if([&](const std::pair<i64, i64>& k) { return k.first == malid; });
        } else {
            p.ids.set(malid, num(c, col.m_malid_live));
            // An "n" row's colour section counts memory without free.
            if (tag != 'n') p.colors.set({malid, color}, num(c, col.m_color_live));
        }
        // Sessions and the two global figures are set from every memory row, whatever its tag.
        p.sessions.set(num(c, col.m_pid), num(c, col.m_proc_live));
        p.g[0] = num(c, col.m_global_live);
        p.g[1] = num(c, col.m_global_nofree);
        // Most rows fall inside a pixel column's range and keep no time: it is read when kept.
        bool read = false;
        std::string_view text;
        // Reads the time at most once per row, and only when a reducer keeps the row; the view may
        // point into time_scratch and need only last until Reducer copies it.
        const auto time = [&]() {
            if (!read && col.m_time < c.size() && !c[col.m_time].is_integer())
                text = as_utf8(c[col.m_time].text(), p.time_scratch);
            read = true;
            return text;
        };
        // The reducer order matches the charts finished in end_second.
        p.reducers[0].add(rec, time, p.g);
        p.reducers[1].add(rec, time, p.ids.values);
        p.reducers[2].add(rec, time, p.colors.values);
        p.reducers[3].add(rec, time, p.sessions.values);
    }

    void marker_second(std::span<const Cell> c) {
        Set& t = *set;
        // Filters as row_first does, so markers_seen counts the same markers as marker_count.
        if (text(c, col.k_name) != "Marker") return;
        std::string tx = text(c, col.k_text);
        if (is_commit_marker(tx)) return;
        const std::size_t n = t.markers_seen++;
        if (t.markers_ordered) {
            // Example with 121 markers: the kept k-th is marker k*120/59, so k=0 gives 0, k=1
            // gives 2 and k=59 gives 120, the last; after 60 no more are kept.
            if (t.markers_kept >= std::min(t.marker_count, series::kChartMarkers) ||
                n != series::marker_sample(t.markers_kept, t.marker_count))
                return;
            ++t.markers_kept;
        }
        // Out-of-order markers are all kept here; reports() sorts them by number.
        t.markers.push_back({num(c, col.k_nr), num(c, col.k_rec), cut(text(c, col.k_time)), cut(std::move(tx))});
    }

    // Runs for every set of the second pass; charts are reset even without a peak, so such a set
    // reports its pid with no charts.
    void end_second() {
        Set& t = *set;
        t.charts = {};
        t.charts.pid = t.pid;
        if (peak) {
            SecondPass& p = *peak;
            if (p.charts) {
                t.charts.first_rec = t.first_rec;
                t.charts.last_rec = t.last_rec;
                // Each reducer writes its points into the chart of the same index.
                p.reducers[0].finish(p.global);
                p.reducers[1].finish(p.by_id);
                p.reducers[2].finish(p.by_color);
                p.reducers[3].finish(p.by_session);
                t.charts.charts = {std::move(p.global), std::move(p.by_id), std::move(p.by_color),
                                   std::move(p.by_session)};
            }
        }
        peak.reset();
        forget_names(t);
    }

    // Nothing of the set is needed any more but its figures.
    static void forget_names(Set& t) {
        // Called once the set's last pass is over: after the first without charts, or after the
        // second; its figures and charts are kept.
        t.id_max.clear();
        t.pid_max.clear();
        t.color_max.clear();
        t.id_name.clear();
        t.session_name.clear();
        t.source.clear();
        t.color_name.clear();
        t.has_id.clear();
    }

    // The peak's lists, as report.cpp's queries over live_at_peak order them.
    void peak_lists(Set& t, const PeakGroups& g) {
        // Ordered maps give the groups in key order, which is the tie order of keep_top below.
        std::map<i64, Count> by_id;
        std::map<std::pair<i64, i64>, Count> by_color;
        std::map<std::string, Count>& by_src = t.peak_by_source;
        // The cast in at_peak hands each group's key as K.
        g.at_peak<i64>(g.ids(), [&](i64 malid, const Count& n) { by_id[malid] = n; });
        g.at_peak<std::pair<i64, i64>>(g.colors(), [&](const std::pair<i64, i64>& k, const Count& n) { by_color[k] = n; });
        // Locations merge by source text; peak_by_source is kept in the set because reports()
        // later folds it into the run's stacks.
        g.at_peak<i64>(g.locations(), [&](i64 location, const Count& n) {
            Count& to = by_src[source_of(t, location)];
            to.count += n.count;
            to.size += n.size;
            to.tot_size += n.tot_size;
        });
        const auto bytes = [](const Count& n) { return Bytes{n.count, n.size, n.tot_size}; };
        {
            std::vector<std::pair<i64, Count>> v(by_id.begin(), by_id.end());
            // Largest size first, then lowest key; the same order serves the colours and locations
            // below.
            keep_top(v, o.top, [](const auto& a, const auto& b) {
                return a.second.size != b.second.size ? a.second.size > b.second.size : a.first < b.first;
            });
            for (const auto& [malid, n] : v)
                t.peak_by_malid.push_back({cut("id " + std::to_string(malid)),
                                           cut(t.has_id.count(malid) ? t.id_name[malid] : "Unknown Malloc ID"),
                                           bytes(n)});
        }
        {
            std::vector<std::pair<std::pair<i64, i64>, Count>> v(by_color.begin(), by_color.end());
            keep_top(v, o.top, [](const auto& a, const auto& b) {
                return a.second.size != b.second.size ? a.second.size > b.second.size : a.first < b.first;
            });
            for (const auto& [k, n] : v)
                t.peak_by_color.push_back({cut("id " + std::to_string(k.first) + " colour " + std::to_string(k.second)),
                                           cut(name_of(t.color_name, k)), bytes(n)});
        }
        {
            std::vector<std::pair<std::string, Count>> v(by_src.begin(), by_src.end());
            keep_top(v, o.top, [](const auto& a, const auto& b) {
                return a.second.size != b.second.size ? a.second.size > b.second.size : a.first < b.first;
            });
            for (auto& [src, n] : v) t.peak_by_location.push_back({held_location(src), "", bytes(n)});
        }
    }
};

// All state lives in Impl so the header exposes none of it.
ReportSink::ReportSink(const ReportOptions& options) : impl_(std::make_unique<Impl>()) { impl_->o = options; }
ReportSink::~ReportSink() = default;

void ReportSink::begin_run(const rows::RunInfo& run) { impl_->begin(run); }

// Only the memory table is limited to the cells Columns found; every other table gets all its
// cells.
rows::CellMask ReportSink::reads(TableId table) const {
    return table == TableId::memory ? impl_->col.memory_reads : rows::CellMask().set();
}

// Charts are the only reason for a second replay.
bool ReportSink::needs_second_pass() const { return impl_->o.charts; }

// Rows outside begin_run and end_run, where set is null, are ignored.
void ReportSink::row(TableId table, std::span<const Cell> cells) {
    Impl& m = *impl_;
    if (!m.set) return;
    if (!m.second) {
        m.row_first(table, cells);
    } else if (table == TableId::marker) {
        if (m.o.charts) m.marker_second(cells);
    } else if (m.peak && table == TableId::memory) {
        m.memory_second(cells);
    }
}

// A set that never began leaves nothing to end.
void ReportSink::end_run() {
    Impl& m = *impl_;
    if (!m.set) return;
    if (!m.second) m.end_first();
    else m.end_second();
    m.set = nullptr;
    m.run = nullptr;
}

// Restarts the set count so begin checks the replayed sets against sets from the first.
void ReportSink::begin_second_pass() {
    impl_->second = true;
    impl_->next = 0;
}

namespace {

// The scan rows load_scans would store, kept by trace set and address.
class ScanRows : public Database {
public:
    // Keyed by (v[1], v[2]) as trace pid and address, the values' text concatenated, so several
    // rows for one block give several state characters.
    std::map<std::pair<i64, i64>, std::string> states;
    bool any = false;

    // Only add_row keeps anything; the other calls do nothing and queries return empty results.
    Engine engine() const override { return Engine::sqlite; }
    void exec(const std::string&) override {}
    void exec(const std::string&, const std::vector<std::string>&) override {}
    ResultSet query(const std::string&) override { return {}; }
    void each(const std::string&, const std::vector<std::string>&,
              const std::function<void(const ResultRow&)>&) override {}
    void add_row(const Table&, std::span<const Value> v) override {
        // Rows with fewer than five values are skipped before any is read.
        if (v.size() < 5) return;
        any = true;
        states[{v[1].number, v[2].number}] += v[4].text;
    }
    void flush_rows() override {}
    void discard_rows() noexcept override {}
};

// Any character other than the four known states counts as not scanned.
int reach_of(char state) {
    switch (state) {
        case 'D': return kDefinitelyLost;
        case 'I': return kIndirectlyLost;
        case 'P': return kPossiblyLost;
        case 'R': return kStillReachable;
        default: return kNotScanned;
    }
}

// Sums counts and sizes field by field.
void add(Bytes& to, const Bytes& b) {
    to.count += b.count;
    to.size += b.size;
    to.tot_size += b.tot_size;
}

}  // namespace

// Only runs with at least one set holding a runs row are reported; the sets and runs must be
// complete, so this follows the last pass.
std::vector<RunReport> ReportSink::reports(const std::string& dir, const std::string& shown) {
    Impl& m = *impl_;
    std::vector<std::string> ids;
    for (const auto& [id, run] : m.runs) {
        bool rows = false;
        for (const std::size_t s : run.sets) rows = rows || m.sets[s].has_runs_row;
        if (rows) ids.push_back(id);
    }
    if (ids.empty()) throw ReportError(shown + ": holds no run");
    // A chosen run must be one of them; otherwise the error lists the runs available.
    if (!m.o.run.empty()) {
        if (std::find(ids.begin(), ids.end(), m.o.run) == ids.end()) {
            std::string all;
            for (const auto& i : ids) all += (all.empty() ? "" : ", ") + i;
            throw ReportError(shown + ": no run " + m.o.run + " (runs: " + all + ")");
        }
        ids = {m.o.run};
    }
    std::vector<RunReport> out;
    for (const auto& id : ids) {
        Run& run = m.runs[id];
        RunReport r;
        r.run_id = id;
        std::vector<const Set*> sets;
        for (const std::size_t s : run.sets)
            if (m.sets[s].has_runs_row) sets.push_back(&m.sets[s]);
        // Sets ordered by start text, then pid; the first set with a program, user or host text
        // gives the run's.
        std::stable_sort(sets.begin(), sets.end(), [](const Set* a, const Set* b) {
            return a->start != b->start ? a->start < b->start : a->pid < b->pid;
        });
        for (const Set* s : sets) {
            TraceSetInfo t;
            t.pid = s->pid;
            t.start = s->start;
            t.end = s->end;
            // An end that sorts before the start, as an empty end does, means the trace did not
            // end.
            t.ended = t.end >= t.start;
            if (!t.ended) t.cut_off = "the header has no end: the process ended without ending its trace";
            // A cut-off marker overrides the header: the set is cut off with the marker's text.
            if (s->cut_marker) {
                t.ended = false;
                t.cut_off = s->cut_text;
            }
            // Only the first non-empty value wins, in the sets' start order.
            const auto take = [](std::string& to, const std::string& v) {
                if (to.empty()) to = v;
            };
            take(r.program, s->program);
            take(r.user, s->user);
            take(r.host, s->host);
            // The default description is skipped, so another set's real one can be taken.
            if (!s->description_default) take(r.description, s->description);
            t.memory_records = s->memory_records;
            t.has_peak = s->has_peak;
            if (s->has_peak) {
                t.peak_rec = s->peak_rec;
                t.peak_time = s->peak_time;
                t.peak_size = s->peak_size;
                t.peak_tot_size = s->peak_tot_size;
            }
            t.live_at_end = s->live_at_end;
            t.peak_by_malid = s->peak_by_malid;
            t.peak_by_color = s->peak_by_color;
            t.peak_by_location = s->peak_by_location;
            r.trace_sets.push_back(std::move(t));
        }
        for (const auto& t : r.trace_sets) {
            // The run spans the earliest set start and the latest set end among sets that ended
            // after they started.
            if (!t.start.empty() && (r.start.empty() || t.start < r.start)) r.start = t.start;
            if (!t.end.empty() && t.end >= t.start && t.end > r.end) r.end = t.end;
            if (!t.ended)
                r.cut_off += (r.cut_off.empty() ? "" : "; ") + ("trace set " + std::to_string(t.pid) + ": " + t.cut_off);
        }
        // The run has ended only when no set was cut off.
        r.ended = r.cut_off.empty();
        r.memory_records = run.memory_records;
        r.allocated_with_free = run.with_free;
        r.allocated_without_free = run.without_free;
        r.freed = run.freed;
        r.frees = run.frees;
        r.illegal_frees = run.illegal_frees;
        r.reallocs = run.reallocs;
        r.id_releases = run.id_releases;
        // Allocated is with free plus without free.
        r.allocated = run.with_free;
        add(r.allocated, run.without_free);
        for (const auto& t : r.trace_sets) add(r.live_at_end, t.live_at_end);
        set_run_peak(r);

        // Leaks: by location, then with the scan by reach.
        std::map<std::uint32_t, Count> live_by_src;
        // Interned indices equal where texts are equal, so blocks group here by location text.
        for (const EndBlock& b : run.live_end) live_by_src[b.src].add(b.size, b.tot_size);
        {
            const auto& by_src = live_by_src;
            std::vector<std::pair<std::uint32_t, Count>> v(by_src.begin(), by_src.end());
            // Largest size, then most blocks, then location text: the order does not depend on
            // interning order.
            keep_top(v, m.o.top, [&](const auto& a, const auto& b) {
                if (a.second.size != b.second.size) return a.second.size > b.second.size;
                if (a.second.count != b.second.count) return a.second.count > b.second.count;
                return run.strings[a.first] < run.strings[b.first];
            });
            for (const auto& [src, n] : v) r.top_leaks.push_back({held_location(run.strings[src]), "", {n.count, n.size, n.tot_size}});
        }
        ScanRows scan;
        std::vector<std::int64_t> pids;
        for (const std::size_t s : run.sets) pids.push_back(m.sets[s].pid);
        try {
            // Load failures become report errors, the only error kind reports() throws.
            load_scans(scan, dir, id, pids);
        } catch (const LoadError& e) {
            throw ReportError(e.what());
        }
        r.scanned = scan.any;
        using Key = std::tuple<int, std::uint32_t, std::uint32_t, i64, std::uint32_t>;  // kind src what pid session
        std::map<Key, Count> detail;
        for (const EndBlock& b : run.live_end) {
            // Reach totals are kept only with a scan; the detail rows are kept either way.
            const auto book = [&](int kind) {
                if (r.scanned) {
                    r.reach[kind].count++;
                    r.reach[kind].size += b.size;
                    r.reach[kind].tot_size += b.tot_size;
                }
                detail[{kind, b.src, b.what, b.trace_pid, b.session}].add(b.size, b.tot_size);
            };
            // Without a scan every block goes under kind 0.
            if (!r.scanned) {
                book(0);
                continue;
            }
            const auto it = scan.states.find({b.trace_pid, b.address});
            // A block the scan did not name counts as not scanned.
            if (it == scan.states.end()) book(kNotScanned);
            else
                for (const char state : it->second) book(reach_of(state));
        }
        // Without a scan only kind 0 is listed; with one, kinds without any block are skipped.
        for (int kind = 0; kind < (r.scanned ? int{kReachKinds} : 1); ++kind) {
            if (r.scanned && r.reach[kind].count == 0) continue;
            std::vector<std::pair<Key, Count>> v;
            // Starts at the smallest key of this kind and walks until the kind changes.
            for (auto it = detail.lower_bound({kind, 0, 0, std::numeric_limits<i64>::min(), 0});
                 it != detail.end() && std::get<0>(it->first) == kind; ++it)
                v.push_back(*it);
            const auto& s = run.strings;
            keep_top(v, m.o.top, [&](const auto& a, const auto& b) {
                if (a.second.size != b.second.size) return a.second.size > b.second.size;
                if (a.second.count != b.second.count) return a.second.count > b.second.count;
                const auto& [ka, sa, wa, pa, xa] = a.first;
                const auto& [kb, sb, wb, pb, xb] = b.first;
                // Ties compare the texts, not their indices, so the order does not depend on
                // interning order.
                return std::tie(s[sa], s[wa], pa, s[xa]) < std::tie(s[sb], s[wb], pb, s[xb]);
            });
            for (const auto& [k, n] : v)
                r.top_leaks_detail.push_back({held_location(s[std::get<1>(k)]), cut(s[std::get<2>(k)]), std::get<3>(k),
                                              cut(s[std::get<4>(k)]), {n.count, n.size, n.tot_size}, kind});
        }

        // Every site is listed, in the text order of run.sites.
        for (const auto& [src, s] : run.sites)
            r.sites.push_back({held_location(src), s.calls, s.size, s.tot_size, s.temp_calls, s.temp_size});
        {
            // Statements are all listed, sorted by size, then operations, then text.
            std::vector<std::pair<std::string, StatementCount>> v(run.statements.begin(), run.statements.end());
            std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
                if (a.second.size != b.second.size) return a.second.size > b.second.size;
                if (a.second.operations != b.second.operations) return a.second.operations > b.second.operations;
                return a.first < b.first;
            });
            for (const auto& [text, s] : v) r.statements.push_back({cut(text), s.operations, s.allocations, s.size, s.tot_size});
        }
        for (auto& [k, v] : run.ids) r.ids.push_back(v);
        // Colours without any allocation, allocated or live, are left out.
        for (auto& [k, v] : run.colors)
            if (v.allocations > 0 || v.live_allocations > 0) r.colors.push_back(v);
        for (auto& [k, v] : run.sessions) r.sessions.push_back(v);
        if (run.has_stacks) {
            // Sites and leaks are grouped by the whole location text, as the stacks are.
            std::map<std::string, StackFigures> stacks = run.stacks;
            for (const std::size_t s : run.sets)
                for (const auto& [src, n] : m.sets[s].peak_by_source) {
                    // Peak figures of every set of the run add to the same stack key.
                    StackFigures& f = stacks[stack_key(src)];
                    f.peak_blocks += n.count;
                    f.peak += n.size;
                }
            for (const auto& [src, s] : run.sites) {
                StackFigures& f = stacks[stack_key(src)];
                f.allocations += s.calls;
                f.bytes += s.size;
            }
            for (const auto& [src, n] : live_by_src) {
                StackFigures& f = stacks[stack_key(run.strings[src])];
                f.leaked_blocks += n.count;
                f.leaked += n.size;
            }
            for (auto& [text, f] : stacks) r.stacks.push_back({text, f});
        }

        if (m.o.charts)
            for (const Set* s : sets) {
                // A copy per set: the set's charts stay as they are, and only the copy gains the
                // markers.
                TraceSetCharts c = s->charts;
                std::vector<MarkerRow> marks = s->markers;
                // Stable sort by number, so markers kept out of order come back in number order.
                std::stable_sort(marks.begin(), marks.end(),
                                 [](const MarkerRow& a, const MarkerRow& b) { return a.nr < b.nr; });
                for (auto& mk : marks) c.markers.push_back({mk.rec, mk.time, mk.text});
                r.charts.push_back(std::move(c));
            }
        out.push_back(std::move(r));
    }
    return out;
}

namespace {

// The replay's lines on standard output, sent to standard error while a report owns standard
// output; those that only say which set and file are read are left out, its warnings kept.
class ReplayLines : public std::streambuf {
public:
    // Installs itself as the stream's buffer at once; the old buffer is saved for the destructor.
    ReplayLines(std::ostream& from, std::streambuf* to) : from_(from), to_(to), old_(from.rdbuf(this)) {}
    // Writes out any unfinished line before the old buffer is put back.
    ~ReplayLines() override {
        flush_line();
        from_.rdbuf(old_);
    }
    ReplayLines(const ReplayLines&) = delete;
    ReplayLines& operator=(const ReplayLines&) = delete;
    // The second pass says again what the first said: nothing of it is shown.
    bool quiet = false;

protected:
    // Collects characters until a newline, then sends or drops the whole line.
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        line_ += traits_type::to_char_type(c);
        if (line_.back() == '\n') flush_line();
        return c;
    }
    // Bulk writes go through overflow so a line split across calls is still judged whole.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        for (std::streamsize i = 0; i < n; ++i) overflow(traits_type::to_int_type(s[i]));
        return n;
    }
    int sync() override { return 0; }

private:
    void flush_line() {
        if (line_.empty()) return;
        // Lines starting with one of these only say which set or file is read and are dropped.
        static constexpr std::string_view names[] = {"Processing: ", "-> ", "Opening file: ", " closing file "};
        if (!quiet && std::none_of(std::begin(names), std::end(names),
                                   [&](std::string_view q) { return line_.rfind(q, 0) == 0; })) {
            // Everything kept goes to the saved buffer, synced at once.
            progress_hide_for(2);
            to_->sputn(line_.data(), static_cast<std::streamsize>(line_.size()));
            to_->pubsync();
        }
        line_.clear();
    }
    std::ostream& from_;
    std::streambuf* to_;
    std::streambuf* old_;
    std::string line_;
};

}  // namespace

namespace {

// The passes from `first` on (a load's replay may have been the first).
std::vector<RunReport> stream(ReportSink& sink, int first, const std::string& dir, const std::string& description,
                              bool quiet, bool& failed) {
    // The absolute path goes to replay and reports; dir stays as the user gave it for messages.
    const std::string absolute = platform::absolute_path(dir);
    std::error_code ec;
    // The working directory is saved so it can be restored after each pass.
    const auto cwd = std::filesystem::current_path(ec);
    failed = false;
    {
        // Read before err_lines takes over std::cerr, so both filters write to the real standard
        // error and not to themselves.
        std::streambuf* err = std::cerr.rdbuf();
        ReplayLines out_lines(std::cout, err), err_lines(std::cerr, err);
        out_lines.quiet = err_lines.quiet = quiet;
        // The second pass only draws the charts.
        for (int pass = first; pass < (sink.needs_second_pass() ? 2 : 1) && !failed; ++pass) {
            if (pass == 1) {
                sink.begin_second_pass();
                // The second pass repeats the first's lines, so all are dropped.
                out_lines.quiet = err_lines.quiet = true;
                progress_activity("replaying again for the charts");
            }
            unsigned sets = 0;
            // Each pass replays the whole directory into the sink.
            failed = replay_directory(absolute, dir, description, kDefaultSplitLimit, false, sets, &sink);
            if (!ec) std::filesystem::current_path(cwd, ec);
            progress_activity(nullptr);
        }
    }
    // A failed replay gives no report; failed tells the caller why.
    if (failed) return {};
    return sink.reports(absolute, dir);
}

}  // namespace

std::vector<RunReport> stream_reports(const std::string& dir, const ReportOptions& options,
                                      const std::string& description, bool& failed) {
    // Runs every pass, from the first.
    ReportSink sink(options);
    return stream(sink, 0, dir, description, false, failed);
}

std::vector<RunReport> finish_reports_quietly(ReportSink& sink, const std::string& dir, const std::string& description,
                                              bool& failed) {
    // Starts at the second pass, for a sink that already saw the first through a load's replay;
    // its lines are not shown.
    return stream(sink, 1, dir, description, true, failed);
}

}  // namespace kel::db
