// The memory id record: classification, colours, and the release of a whole id.
#include <iostream>

#include "model/memory/reserve_id.h"
#include "model/model.h"

namespace kel {

namespace {

// skip is the number of leading characters dropped from the reserve type to get T; it can be
// longer than the prefix.
struct Rule {
    std::string_view prefix;
    std::string_view category;
    std::size_t skip;
};

// Tried in this order; the first prefix that matches decides.
constexpr Rule kRules[] = {
    {"proc", "proc", 5},
    {"dlock", "dlock", 6},
    {"xml", "xml", 9},
    {"oic", "oic", 4},
    {"qdb", "qdb", 4},
    {"make_new_sql_stmt", "sql stmt", 18},
    {"dbs_session", "dbsession", 12},
};

// T split at its first colon; without one, `before` is all of T and `has_colon` false.
struct Split {
    std::string_view before, after;
    bool has_colon;
};

Split split_at_colon(std::string_view t) {
    const std::size_t colon = t.find(':');
    if (colon == std::string_view::npos) return {t, {}, false};
    return {t.substr(0, colon), t.substr(colon + 1), true};
}

}  // namespace

// Gives one empty name and one empty statistics slot per colour of the reserve event; color_slots
// records how many there are.
KelReserveId::KelReserveId(KelFieldSource& r) : KelReserveIdEvent(r) {
    const auto n = static_cast<std::size_t>(nr_colors);
    color_names.resize(n);
    colors.resize(n);
    color_slots = nr_colors;
}
// The placeholder has one colour name but no statistics slots and color_slots 0. So add_color
// rejects every colour and color_stats always gives other_colors. Its category is empty.
KelReserveId::KelReserveId(std::uint32_t placeholder_id, std::string type)
    : KelReserveIdEvent(placeholder_id, std::move(type), 1),
      color_names{"default_color"},
      active(false),
      category() {}
KelReserveId::~KelReserveId() = default;

// Worked example for dlock: with "dlock_ab:cd", T is "ab:cd", detail1 is "ab" and detail2 is "cd";
// with "dlock_ab", both details are "ab". A type that matches no prefix leaves the category as it
// was.
void KelReserveId::classify(KelProcess_db& processes) {
    const std::string_view type = reserve_type;
    for (const Rule& rule : kRules) {
        if (!type.starts_with(rule.prefix)) continue;
        // A type that ends before the skip has an empty T.
        const std::string_view t =
            type.size() > rule.skip ? type.substr(rule.skip) : std::string_view();
        const Split s = split_at_colon(t);
        if (rule.category == "proc") {
            processes.set_proc_id(*this);
            // For proc, detail1 is the part after the colon, or all of T when there is no colon,
            // and detail2 is the part before it.
            detail1 = s.has_colon ? s.after : t;
            detail2 = s.before;
        } else if (rule.category == "dlock") {
            detail1 = s.before;
            detail2 = s.has_colon ? s.after : t;
        } else if (rule.category == "xml") {
            processes.set_xml_id(*this);
            detail2 = s.before;
            const std::int32_t pid = reserve_type_number(detail2, 1);
            // detail1 becomes the session name of the process whose pid is read from detail2.
            detail1 = processes.find_process(static_cast<std::uint32_t>(pid)).session_name;
        } else if (rule.category == "oic") {
            detail1 = s.before;
            detail2 = s.after;
        } else if (rule.category == "dbsession") {
            // dbsession sets only detail2 and leaves detail1 as it was.
            detail2 = t;
        } else {
            // qdb and sql stmt put all of T in detail1.
            detail1 = t;
        }
        category = rule.category;
        return;
    }
}

void KelReserveId::add_color(const KelReserveIdColors& c) {
    // The check is against color_slots, so the placeholder, which has 0 slots, rejects every
    // colour.
    if (c.color >= static_cast<std::uint32_t>(color_slots)) {
        std::cout << "Error mal_id " << id << " color " << c.color << " beyond its " << nr_colors
                  << " colors\n";
        return;
    }
    color_names[c.color] = c.colorname;
    // A description replaces any slot that a booking has already created with a fresh zeroed set.
    colors[c.color] = std::make_unique<KelMemStats<std::uint64_t>>(10);
}

const std::string& KelReserveId::color_name(std::uint32_t color) const {
    return color < color_names.size() ? color_names[color] : bad_color;
}

KelMemStats<std::uint64_t>& KelReserveId::color_stats(std::uint32_t color) {
    if (color >= colors.size()) return other_colors;
    auto& slot = colors[color];
    if (!slot) slot = std::make_unique<KelMemStats<std::uint64_t>>(10);
    return *slot;
}

void KelReserveId::free_all(KelModel& model, bool inconsistent, const KelFreeId& e,
                            std::string_view time_text) {
    // Only a free marks the id inactive; a reset leaves it active.
    release(model, inconsistent, e, time_text, 'F');
    active = false;
}

void KelReserveId::reset_all(KelModel& model, bool inconsistent, const KelFreeId& e,
                             std::string_view time_text) {
    release(model, inconsistent, e, time_text, 'Z');
}

void KelReserveId::release(KelModel& rp, bool inconsistent, const KelFreeId& e,
                           std::string_view time_text, char kind) {
    if (inconsistent) std::cout << (kind == 'F' ? "FREE ID \n" : "RESET ID \n");

    // The whole-id row is written before anything is cleared, so it shows what the id held just
    // before the release.
    KelFRID frid(kind, e.id);
    frid.snapshot = rp.snapshot();
    frid.location = e.location;
    frid.location_text = e.location_text;
    // Each release uses one memory record number.
    frid.record_nr = rp.malloc_ids->count_record();
    rows::ReusedCellRow& row = rp.memory_row();
    row.add(time_text);
    add_cells(rp, frid, row);
    rp.sink->row(rows::TableId::memory, row.cells());

    clear_memory(rp, nr_colors, inconsistent, kind);

    const auto each_color = [&](auto&& f) {
        for (auto& c : colors)
            if (c) f(*c);
        f(other_colors);
    };
    // Both kinds clear the live figures of the id and of every made colour slot plus the catch-all
    // set; a reset also clears everything but the totals.
    stats.reset_live();
    each_color([](KelMemStats<std::uint64_t>& c) { c.reset_live(); });
    if (kind == 'Z') {
        stats.reset_all_but_totals();
        each_color([](KelMemStats<std::uint64_t>& c) { c.reset_all_but_totals(); });
    }
}

void KelReserveId::clear_memory(KelModel& rp, int colours, bool inconsistent, char kind) {
    auto& out = std::cout;
    const auto color_lines = [&](auto member) {
        for (std::size_t i = 0; i < colors.size(); ++i) {
            const KelStatSize<std::uint64_t> none;
            // A colour slot that was never made prints zeros.
            const KelStatSize<std::uint64_t>& s = colors[i] ? (*colors[i]).*member : none;
            out << " c> " << i << " tot_size " << s.tot_size << " size     " << s.size << '\n';
        }
    };
    if (inconsistent)
        out << "totals for id " << id << " " << reserve_type << "\n size_wf     "
            << stats.current.size << "\n size_wf_tot " << stats.current.tot_size << '\n';
    // The with-free table is cleared between printing the live lines and the no-free lines, and
    // the no-free table is cleared last.
    with_free.clear_all_mem(rp, colours, inconsistent, kind);
    if (inconsistent) {
        color_lines(&KelMemStats<std::uint64_t>::current);
        out << " size_nf     " << stats.nofree.size << "\n size_nf_tot " << stats.nofree.tot_size
            << '\n';
        color_lines(&KelMemStats<std::uint64_t>::nofree);
    }
    no_free.clear_all_mem(rp, colours, inconsistent, kind);
}

}  // namespace kel
