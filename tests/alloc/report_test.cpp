// The memory report in this process: its sections by flag, its line formats, the previous
// figures, the gap analysis, the hooks and the report after a reset. Lines are taken from a hook;
// the report file goes to a directory of the test's own.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "tests/alloc/mal_support.h"
#include "tests/alloc/trace_support.h"

namespace kel::test {
namespace {

using kel::mal::addr;
using Lines = std::vector<std::string>;

// Sink for the main hook; capture drops lines while it is null, and TearDown sets it back to null
// so a line written outside a test goes nowhere.
Lines* captured = nullptr;
void capture(const char* line) {
    if (captured) captured->push_back(line);
}
// Second sink, fed by the std hook, so one test can check that both hooks see the same lines.
Lines* also_captured = nullptr;
void capture_too(const char* line) {
    if (also_captured) also_captured->push_back(line);
}

std::string format(const char* f, ...) KEL_ALLOC_PRINTF(1, 2);
std::string format(const char* f, ...) {
    // The result is limited to this 2048-byte buffer; the longest text the tests build here is one
    // report line.
    char text[2048];
    va_list args;
    va_start(args, f);
    kel::platform::format_v(text, sizeof text, f, args);
    va_end(args);
    return text;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Returns the index of the first line at or after from that begins with prefix, or lines.size()
// when there is none; tests compare with size() to check whether a section is present or absent.
std::size_t find_line(const Lines& lines, const std::string& prefix, std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i)
        if (starts_with(lines[i], prefix)) return i;
    return lines.size();
}

// Group ids are right-aligned in four columns: id 7 gives "Details of group:   7 [".
std::string details_prefix(unsigned id) {
    return format("Details of group:%4d [", static_cast<int>(id));
}

// Every report line reaches lines through the main hook, and report() clears lines first, so each
// call returns only the lines of its own report.
class Report : public MalTest {
  protected:
    static void SetUpTestSuite() {
        // The report file's place is settled at the first report of the process.
        static TempDir logs;
        ::setenv("KVR_LOG", logs.str().c_str(), 1);
        log_dir = logs.path();
    }
    void SetUp() override {
        captured = &lines;
        m_help_hook(capture);
    }
    void TearDown() override {
        // Both hooks are removed before the sinks are cleared, so no later report writes through a
        // dangling pointer.
        m_help_hook(nullptr);
        m_help_hook_std(nullptr);
        captured = also_captured = nullptr;
        MalTest::TearDown();
    }
    Lines report(int flags, const char* start = "test", const char* event = "event") {
        lines.clear();
        // The event goes in as a "%s" argument, so percent signs in the event text are never read
        // as a format.
        m_help_ex(flags, start, "%s", event);
        return lines;
    }
    static inline fs::path log_dir;
    Lines lines;
};

TEST_F(Report, FlagsZeroWriteTheHeaderEveryGroupsDetailsAndColourTablesAndTheEnd) {
    const unsigned used = reserve(4096, three_colors);
    mem_alloc(100, used, 1, kLoc);                              // an entry of 128
    mal_allocater_c(1, 40, kLoc, MAL_ID_GROUP, used, nullptr);  // 40 without free
    mem_alloc(10, used, 0, kLoc);                               // an entry of 40
    const unsigned empty = reserve();

    // Flags 0 write the header, every group's details with its colour table, and the end lines.
    // The loop at the end of this test checks that no flag-gated section appears.
    const Lines l = report(0, "start text", "event 5");
    const std::string program = kel::platform::program_name();
    ASSERT_GE(l.size(), 8u);
    EXPECT_TRUE(starts_with(l[0], program + " ")) << l[0];
    EXPECT_TRUE(
        starts_with(l[1], "*** m_help called from '" + program + "' with flags 0000, sbrk mem "))
        << l[1];
    EXPECT_EQ(l[2], "*** m_help start: start text                     Event: event 5\n");
    EXPECT_EQ(l[3], "Native mallinfo \n");
    EXPECT_TRUE(starts_with(l[4], "  private use:         ")) << l[4];
    EXPECT_EQ(l[5].rfind(details_prefix(0), 0), 0u) << "the base group first";
    // The end line is followed by two blank lines, which are the last two lines of the report.
    EXPECT_EQ(l[l.size() - 3], "*** m_help end:   start text                     Event event 5\n");
    EXPECT_EQ(l[l.size() - 2], "\n");
    EXPECT_EQ(l[l.size() - 1], "\n");
    // Groups appear in id order, so the base group comes before group 1.
    EXPECT_LT(find_line(l, details_prefix(0)), find_line(l, details_prefix(1)));

    // Block, header and the three allocations are in use; the rest of the block is free.
    const std::size_t d = find_line(l, details_prefix(used));
    ASSERT_LT(d + 7, l.size());
    const std::uint64_t total = group(used)->blocks->size;
    // tot is the size of the group's only block and free is tot minus curr: with 224 in use, free
    // is total - 224. The prev figures are zero because this is the first report.
    EXPECT_EQ(l[d], format("Details of group:%4u [%-43s] Blocksize:     4096 : curr:      224  "
                           "tot:%9llu free:%9llu prev:        0  tot:        0 free:        0\n",
                           used, "test group", static_cast<unsigned long long>(total),
                           static_cast<unsigned long long>(total - 224)));
    // Pads text with spaces up to width; longer text is left whole, as the columns are laid out in
    // the expected lines.
    auto pad = [](std::string text, std::size_t width) {
        text.resize(std::max(width, text.size()), ' ');
        return text;
    };
    const Lines table = {
        format("  Color Details for id %u (test group)\n", used),
        std::string(24, ' ') + ": " + pad("allocated memory", 28) +
            " [n-free/w-free] : " + pad("peak usage", 18) + " [realloc]\n",
        "   " + std::string(21, '-') + "|" + std::string(46, '-') + "|" + std::string(29, '-') +
            "\n",
        "00 " + pad("red", 20) +
            " |     0K (40u/16) [     0/     1] |     0K (       40) [     0]\n",
        "01 " + pad("green", 20) +
            " |     0K (168u/144) [     1/     1] |     0K (      168) [     0]\n",
        "\n",
    };
    // The six lines after the details line are compared as one block: title, heading, rule, one
    // row each for red and green, and a closing blank line.
    EXPECT_EQ(Lines(l.begin() + static_cast<long>(d) + 1, l.begin() + static_cast<long>(d) + 7),
              table);
    // No blocks, no colour table.
    const std::size_t e = find_line(l, details_prefix(empty));
    ASSERT_LT(e + 1, l.size());
    // A group with no blocks gets no colour table: a blank line follows its details line at once.
    EXPECT_EQ(l[e + 1], "\n");

    for (const char* section :
         {"total ", "Global free blocks:", "  used_list (", "free_list (", " Block info",
          " Used memory", " Free memory", "     (", "   GAP Total:"})
        EXPECT_EQ(find_line(l, section), l.size()) << section;
}

TEST_F(Report, EachFlagAddsItsSections) {
    const unsigned id = reserve(4096);
    void* a = mem_alloc(100, id, 0, kLoc);
    mem_alloc(100, id, 0, kLoc);
    mem_free(a, kLoc);  // a free entry
    // Each case sets one flag bit alone. Flag 8 brings the block info together with the piece and
    // gap lines, while flag 16 brings only the piece and gap lines.
    const struct {
        int flags;
        std::vector<const char*> present, absent;
    } cases[] = {
        {1, {"total "}, {"  used_list (", "free_list (", " Block info", "   GAP Total:"}},
        {2, {"free_list (", " Free memory for group"}, {"  used_list (", " Used memory"}},
        {4, {"  used_list (", " Used memory for group"}, {"free_list (", " Free memory"}},
        {8, {" Block info for group", "     (", "   GAP Total:"}, {"total ", "  used_list ("}},
        {16, {"     (", "   GAP Total:"}, {" Block info", "Global free blocks:"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        const Lines l = report(c.flags);
        // Flags are printed in octal after a leading 0: 8 gives "0010" and 16 gives "0020".
        EXPECT_TRUE(starts_with(l[1], format("*** m_help called from '%s' with flags 0%3.3o,",
                                             kel::platform::program_name(), c.flags)))
            << l[1];
        for (const char* p : c.present) EXPECT_LT(find_line(l, p), l.size()) << p;
        for (const char* p : c.absent) EXPECT_EQ(find_line(l, p), l.size()) << p;
    }

    // The entry lines of the group, with the list figures before them.
    const Lines l = report(M_HELP_FREE | M_HELP_USED);
    const m_group* g = group(id);
    const m_entry* u = g->used_list;
    const m_entry* f = g->free_heads[0];
    // There must be exactly one used and one free entry, each of 128 bytes (100 rounded up), so
    // each list line describes just those two.
    ASSERT_TRUE(u && f && !u->next && !f->next);
    const std::size_t lists = find_line(l, details_prefix(id)) + 1;
    ASSERT_LT(lists, l.size());
    // Sizes show in bytes and in whole K, rounded down: 128 bytes show as 0K. free_base shows its
    // size in both forms as well.
    EXPECT_EQ(l[lists], format("  used_list (%p:     128:       0K) free_list (%p:     128:       "
                               "0K) free_base (%p:%llu:%lluK)\n",
                               static_cast<const void*>(u), static_cast<const void*>(f),
                               reinterpret_cast<void*>(g->free_base),
                               static_cast<unsigned long long>(g->free_base_size),
                               static_cast<unsigned long long>(g->free_base_size / 1024)));
    const std::size_t used =
        find_line(l, format(" Used memory for group %4u (test group          )\n", id));
    ASSERT_LT(used + 1, l.size());
    // The used entry spans 128 bytes from its header, shows its user address, and prints its null
    // links as "(nil)".
    EXPECT_EQ(
        l[used + 1],
        format("used (%p-%p:     128:       0K) adrs (%p) next ((nil)) prev ((nil)) color 0\n",
               static_cast<const void*>(u), reinterpret_cast<void*>(addr(u) + 128),
               kel::mal::user_of(u)));
    const std::size_t freed = find_line(
        l, format(" Free memory for group %4u (test group          ) at %-16s\n", id, g->location));
    ASSERT_LT(freed + 1, l.size());
    EXPECT_TRUE(starts_with(l[freed + 1], format("free (%p-", static_cast<const void*>(f))));

    // Totals: the memory source's figures and the global free memory.
    const kel::mal::HeapFigures h = kel::mal::heap_figures();
    const Lines t = report(M_HELP_TOTALS);
    const std::size_t totals = find_line(t, "total ");
    ASSERT_LT(totals, t.size());
    // The totals line holds the source's peak and current figures, then the global free total.
    EXPECT_TRUE(starts_with(t[totals],
                            format("total %9llu current %9llu free %9llu VM ",
                                   static_cast<unsigned long long>(h.obtained_peak),
                                   static_cast<unsigned long long>(h.obtained),
                                   static_cast<unsigned long long>(kel::mal::global_free_total()))))
        << t[totals];
}

TEST_F(Report, ASecondReportShowsTheFirstReportsFiguresAsPrevious) {
    const unsigned id = reserve(4096);
    mal_allocater(100, kLoc, MAL_ID_GROUP, id, nullptr);  // 104 after the block's header
    const Lines first = report(0);
    mal_allocater(200, kLoc, MAL_ID_GROUP, id, nullptr);
    const Lines second = report(0);

    // The block does not change between the two reports, so tot is the same in both. The second
    // report shows curr 320 (120 + 200) and, as prev, the first report's 120 with its tot and
    // free.
    const unsigned long long total = group(id)->blocks->size;
    const std::string figures = format(
        "Blocksize:     4096 : curr:      120  tot:%9llu free:%9llu prev:        0  tot:        0 "
        "free:        0\n",
        total, total - 120);
    const std::string later = format(
        "Blocksize:     4096 : curr:      320  tot:%9llu free:%9llu prev:      120  tot:%9llu "
        "free:%9llu\n",
        total, total - 320, total, total - 120);
    const std::size_t a = find_line(first, details_prefix(id));
    const std::size_t b = find_line(second, details_prefix(id));
    ASSERT_TRUE(a < first.size() && b < second.size());
    EXPECT_NE(first[a].find(figures), std::string::npos) << first[a];
    EXPECT_NE(second[b].find(later), std::string::npos) << second[b];
}

// Blocks from a replacement source at planned places: which pieces touch is known.
struct alignas(64) GapArena {
    // Eight MiB, aligned to 64 bytes, from which the test lays out whole blocks at known offsets.
    unsigned char bytes[8 << 20];
};
GapArena gap_arena;
std::size_t gap_next = 0;
std::size_t gap_block = 0;
// Serves only requests of exactly gap_block bytes, each from the next gap_next offset; any other
// size gets nullptr. The test moves gap_next to decide where the next block goes.
void* gap_source(std::size_t bytes) {
    if (bytes != gap_block) return nullptr;
    void* p = gap_arena.bytes + gap_next;
    gap_next += bytes;
    return p;
}

// Figures read from the "GAP Total:" line; direction holds "in" or "de", the start of increase or
// decrease.
struct GapTotal {
    unsigned long long total, gaps, previous;
    long long change;
    std::string direction;
};
// Records a failure and returns zeros when the report has no GAP Total line.
GapTotal gap_total(const Lines& l) {
    GapTotal t{};
    const std::size_t i = find_line(l, "   GAP Total:");
    EXPECT_LT(i, l.size());
    if (i == l.size()) return t;
    // %2s reads at most two characters, so the eight-byte buffer has room for them and the
    // terminator.
    char direction[8] = {};
    std::sscanf(l[i].c_str(), "   GAP Total: %lluK %2screase %lldK nr of gaps: %llu previous %lluK",
                &t.total, direction, &t.change, &t.gaps, &t.previous);
    t.direction = direction;
    return t;
}

TEST_F(Report, GapAnalysisListsEveryPieceAndTheGapsBetweenThem) {
    std::uint64_t largest = 0;
    for (const mem_block* p = kel::mal::global_free_list(); p; p = p->next)
        largest = std::max(largest, p->size);
    // The block is at least 64K and larger than the largest free piece. For example, a largest
    // piece of 100000 gives (102048 & ~1023) = 101376.
    gap_block = std::max<std::uint64_t>(65536, (largest + 2048) & ~std::uint64_t{1023});
    // The arena must hold four whole blocks, slots 0 to 3.
    if (4 * gap_block > sizeof gap_arena.bytes) GTEST_SKIP() << "free pieces too large";
    gap_next = 0;
    const unsigned long b = static_cast<unsigned long>(gap_block);
    // p and q touch; r leaves a gap of one block after q, which s fills later. The groups are
    // reserved first: the source serves nothing but their blocks.
    const unsigned p = reserve(b), q = reserve(b), r = reserve(b), s = reserve(b);
    mal_set_system_allocator(gap_source);
    // p takes slot 0 and q slot 1; the skip leaves slot 2 empty, and r lands in slot 3.
    for (unsigned id : {p, q}) mal_allocater(8, kLoc, MAL_ID_GROUP, id, nullptr);
    gap_next += gap_block;
    mal_allocater(8, kLoc, MAL_ID_GROUP, r, nullptr);

    const Lines l = report(M_HELP_GAPS);
    auto piece = [&](std::size_t at, unsigned id) {
        return format("     (%p-%p) %8luK id %5u test group\n",
                      static_cast<void*>(gap_arena.bytes + at),
                      static_cast<void*>(gap_arena.bytes + at + gap_block), b / 1024, id);
    };
    // p may be the lowest piece of all, written without its description.
    const std::size_t i = find_line(l, piece(0, p).substr(0, piece(0, p).size() - 12));
    ASSERT_LT(i + 3, l.size());
    EXPECT_EQ(l[i + 1], piece(gap_block, q)) << "touching blocks: no gap between";
    EXPECT_EQ(l[i + 2], format("     (%p-%p) %8luK id    -1 <<GAP>>\n",
                               static_cast<void*>(gap_arena.bytes + 2 * gap_block),
                               static_cast<void*>(gap_arena.bytes + 3 * gap_block), b / 1024));
    EXPECT_EQ(l[i + 3], piece(3 * gap_block, r));

    // Nothing changed: an increase of 0 from the figure just written.
    const GapTotal first = gap_total(l);
    // A report taken at once compares with the total just written: the change is 0 and is shown as
    // an increase.
    const GapTotal same = gap_total(report(M_HELP_GAPS));
    EXPECT_EQ(same.direction, "in");
    EXPECT_EQ(same.change, 0);
    EXPECT_EQ(same.previous, first.total);
    EXPECT_EQ(same.gaps, first.gaps);

    // s fills the gap: a decrease by its size.
    gap_next = 2 * gap_block;
    mal_allocater(8, kLoc, MAL_ID_GROUP, s, nullptr);
    // The default source is restored before the report, so the remaining tests get memory from it
    // again.
    mal_set_system_allocator(nullptr);
    const GapTotal filled = gap_total(report(M_HELP_GAPS));
    EXPECT_EQ(filled.direction, "de");
    // The total shrinks by one block in K and the gap count by one, while previous still holds the
    // first figure.
    EXPECT_EQ(filled.change, -static_cast<long long>(b / 1024));
    EXPECT_EQ(filled.total, first.total - b / 1024);
    EXPECT_EQ(filled.gaps, first.gaps - 1);
    EXPECT_EQ(filled.previous, first.total);
}

TEST_F(Report, TheFileGetsWhatTheHooksGetAndEachHookGetsEveryLineOnce) {
    Lines other;
    also_captured = &other;
    // Installing a std hook returns the one installed before it; none is installed at this point.
    EXPECT_EQ(m_help_hook_std(capture_too), nullptr);
    // The report file for this process is m_help.<pid>.mlog in the log directory. Earlier reports
    // may already have written to it, so only the bytes after before are compared.
    const fs::path file =
        log_dir / ("m_help." + std::to_string(kel::platform::process_id()) + ".mlog");
    const std::size_t before = fs::exists(file) ? read_file(file).size() : 0;
    const Lines l = report(M_HELP_TOTALS);
    EXPECT_EQ(other, l);
    std::string joined;
    for (const std::string& s : l) joined += s;
    EXPECT_EQ(read_file(file).substr(before), joined);

    // The same hook installed twice gets each line once.
    EXPECT_EQ(m_help_hook_std(capture), capture_too);
    EXPECT_EQ(report(M_HELP_TOTALS).size(), l.size());

    // Lines are cut at 1022 characters.
    const std::string start(2000, 's');
    const Lines cut = report(0, start.c_str());
    // "*** m_help start: " is 18 characters, so a cut line of 1022 holds 1004 's' characters and
    // no newline.
    EXPECT_EQ(cut[2], "*** m_help start: " + std::string(1022 - 18, 's'));
}

TEST_F(Report, AResetWritesAReportWhenTheDebugMaskHasItsTopBitSet) {
    const unsigned id = reserve();
    const struct {
        std::uint32_t mask;
        bool report;
    } cases[] = {{0x80000000u, true}, {0xFFFFFFFFu, true}, {0x7FFFFFFFu, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        kel::platform::set_debug_mask(c.mask);
        lines.clear();
        mem_reset_id(id);
        if (!c.report) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_GE(lines.size(), 3u);
        // The reset's report uses flags 0011 (octal for 1 and 8): totals and the block info with
        // gaps.
        EXPECT_TRUE(starts_with(lines[1], format("*** m_help called from '%s' with flags 0011,",
                                                 kel::platform::program_name())));
        EXPECT_NE(lines[2].find(format("Event: mal_reset_id: After resetting id %u\n", id)),
                  std::string::npos)
            << lines[2];
        EXPECT_LT(find_line(lines, " Block info"), lines.size()) << "flag 8: blocks and gaps";
    }
    // Clearing the mask keeps later tests' resets from writing reports.
    kel::platform::set_debug_mask(0);
}

}  // namespace
}  // namespace kel::test
