// Call stacks in the report: the trees built from folded stacks, and the stack sections of a
// run whose locations are stacks, against figures known by hand; a run without stacks gets none.
#include <gtest/gtest.h>

#include <functional>

#include "db/json_mini.h"
#include "db/report.h"
#include "db/report_text.h"
#include "db/stacks_fixture.h"

namespace kel::test {
namespace {

using i64 = std::int64_t;

// The tree as "frame bytes" lines, indented two blanks per depth, children in tree order.
std::string dump(const db::StackTree& t) {
    std::string out;
    const std::function<void(std::size_t)> walk = [&](std::size_t n) {
        for (const std::size_t k : t.nodes[n].children) {
            const auto& c = t.nodes[k];
            EXPECT_EQ(c.parent, n);
            EXPECT_EQ(c.depth, t.nodes[n].depth + 1);
            out += std::string(2 * static_cast<std::size_t>(c.depth - 1), ' ') + c.frame + " " +
                   std::to_string(c.total.bytes) + "\n";
            walk(k);
        }
    };
    walk(0);
    return out;
}

db::StackRow row(const std::string& stack, i64 bytes) {
    db::StackRow r{stack, {}};
    r.figures.bytes = bytes;
    r.figures.allocations = 1;
    return r;
}

TEST(StackTree, FoldedStacksMergeIntoTopDownAndBottomUpTrees) {
    const struct {
        const char* name;
        std::vector<db::StackRow> rows;
        const char* top_down;
        const char* bottom_up;
    } cases[] = {
        {"shared prefixes split where the stacks part",
         {row("m;a;x", 10), row("m;b;x", 20), row("m;a;y", 5)},
         "m 35\n  a 15\n    x 10\n    y 5\n  b 20\n    x 20\n",
         "x 30\n  a 10\n    m 10\n  b 20\n    m 20\ny 5\n  a 5\n    m 5\n"},
        {"recursion keeps a node per depth",
         {row("m;r;r;r", 7), row("m;r", 1)},
         "m 8\n  r 8\n    r 7\n      r 7\n",
         "r 8\n  m 1\n  r 7\n    r 7\n      m 7\n"},
        {"the same stack twice is one path with both figures",
         {row("m;a", 3), row("m;a", 4)},
         "m 7\n  a 7\n", "a 7\n  m 7\n"},
        {"empty frames are left out",
         {row(";m;;a;", 2), row("m;a", 1)},
         "m 3\n  a 3\n", "a 3\n  m 3\n"},
        {"a text without frames is one frame of its own",
         {row("", 1), row(";;", 2)},
         "(no frames) 3\n", "(no frames) 3\n"},
        {"a location that is no stack is one frame; blanks and brackets belong to the frame",
         {row("a.c@1", 4), row("main (m.c:1);operator new(unsigned long)+0x1c (libstdc++.so.6)", 6)},
         "a.c@1 4\nmain (m.c:1) 6\n  operator new(unsigned long)+0x1c (libstdc++.so.6) 6\n",
         "a.c@1 4\noperator new(unsigned long)+0x1c (libstdc++.so.6) 6\n  main (m.c:1) 6\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto down = db::build_stack_tree(c.rows, false);
        const auto up = db::build_stack_tree(c.rows, true);
        EXPECT_EQ(dump(down), c.top_down);
        EXPECT_EQ(dump(up), c.bottom_up);
        i64 bytes = 0, calls = 0;
        for (const auto& r : c.rows) bytes += r.figures.bytes, calls += r.figures.allocations;
        for (const auto* t : {&down, &up}) {
            EXPECT_EQ(t->nodes[0].total.bytes, bytes);
            EXPECT_EQ(t->nodes[0].total.allocations, calls);
            // What a node holds is what ends at it and what its children hold.
            for (const auto& n : t->nodes) {
                i64 sum = n.self.bytes;
                for (const std::size_t k : n.children) sum += t->nodes[k].total.bytes;
                EXPECT_EQ(sum, n.total.bytes) << n.frame;
            }
        }
    }
}

const std::string kel_db = KEL_DB_BINARY;

// The replayed run of stack_scenario (or of `scenario`) in top/name.
std::string replayed(const TempDir& top, const std::string& name, const std::string& scenario) {
    EXPECT_EQ(write_trace(top.path(), name, Form::binary, scenario), 0);
    const std::string dir = top / name;
    EXPECT_EQ(run_command(KEL_BINARY " -R " + dir).status, 0);
    return dir;
}

// The node of `frames` under `n`, frame by frame; fails the test when one is missing.
const Json* path(const Json& n, const std::vector<std::string>& frames) {
    const Json* at = &n;
    for (const auto& f : frames) {
        const Json* next = nullptr;
        for (const auto& c : (*at)["children"].items)
            if (c["frame"].s == f) next = &c;
        if (!next) {
            ADD_FAILURE() << "no frame " << f << " under " << (*at)["frame"].s;
            return nullptr;
        }
        at = next;
    }
    return at;
}

// How the report's lists show a location: a stack allocating frame first, cut at the column
// from that end; anything else unchanged.
TEST(StackReport, LocationsShowTheAllocatingFrameFirst) {
    const std::string deep = deep_stack();
    const struct {
        std::string location;
        std::size_t width;  // 0: not cut
        std::string want;
    } cases[] = {
        {"a.c@1", 0, "a.c@1"},
        {"unknown MalSrc location", 0, "unknown MalSrc location"},
        {"", 0, ""},
        {kStackLoad, 0, "xmalloc (x.c:5) < load (l.c:20) < main (m.c:10)"},
        {"_start+0x21 (leaky);__libc_start_main+0x85 (libc.so.6);main (leaky.c:75);leak_in_c (leaky.c:17)", 0,
         "leak_in_c (leaky.c:17) < main (leaky.c:75) < __libc_start_main+0x85 (libc.so.6) < _start+0x21 (leaky)"},
        {";;main (/src/m.c:10);;;xmalloc (/src/x.c:5);", 0, "xmalloc (x.c:5) < main (m.c:10)"},
        {";;", 0, db::kNoFrames},
        {"0x7f0012345678;main (m.c:3)", 0, "main (m.c:3) < 0x7f0012345678"},
        // ';' in a location that holds no frames: not a stack.
        {"a.c@1\x1b]8;;http://x", 0, "a.c@1\x1b]8;;http://x"},
        {"prog.p@12;main (m.c:3)", 0, "prog.p@12;main (m.c:3)"},
        {kStackWalk, 30, "walk (w.c:8) < walk (w.c:7)..."},
        {deep, 40, "deep_function_number_99 (deep.c:99) <..."},
        // As summaries stored by an earlier load hold it, its first kTextBytes: cut inside frame
        // 39, so frame 38 comes first.
        {deep.substr(0, db::kTextBytes), 50, "... < deep_function_number_38 (deep.c:38) < dee..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location.substr(0, 60));
        const std::string shown = db::shown_location(c.location);
        EXPECT_EQ(c.width ? db::one_line(shown, c.width) : shown, c.want);
    }
}

// What the report holds of a location longer than it reads: a stack its allocating end, whole
// frames after "...;", shown allocating frame first and "< ..." for the callers left out; any
// other text its start, cut at a character's start.
TEST(StackReport, LongLocationsKeepTheAllocatingFrame) {
    const std::string deep = deep_stack();
    const std::string leaf = "exact_leaf (/src/e.c:1)";
    std::string exact = "main (/src/m.c:1);";
    exact += std::string(db::kTextBytes - exact.size() - leaf.size() - 14, 'x') + " (/src/q.c:2);" + leaf;
    const std::string huge = "main (/src/m.c:1);huge<" + std::string(1700, 'T') + ">::make() (/src/h.h:9)";
    const std::string latin = std::string(db::kTextBytes - 1, 'x') + "\xc3\xa9";
    const struct {
        const char* name;
        std::string location;
        std::string held_start, held_end;    // of the held text
        std::string shown_start, shown_end;  // of shown_location of the held text
    } cases[] = {
        {"a short stack is held whole", kStackLoad, kStackLoad, kStackLoad, "xmalloc (x.c:5) < load", "main (m.c:10)"},
        {"a deep stack keeps its innermost frames", deep, "...;deep_function_number_",
         "deep_function_number_98 (/src/deep.c:98);deep_function_number_99 (/src/deep.c:99)",
         "deep_function_number_99 (deep.c:99) < deep_function_number_98 (deep.c:98) < ", "deep_function_number_61 (deep.c:61) < ..."},
        {"a whole stack just as long as the report reads is whole", exact, "main (/src/m.c:1);xxx",
         "(/src/q.c:2);" + leaf, "exact_leaf (e.c:1) < xxx", "x (q.c:2) < main (m.c:1)"},
        {"an allocating frame longer than all is held from its start", huge, "...;huge<TTT", "TTTT", "huge<TTT",
         "TTTT < ..."},
        {"another text keeps its start, whole characters", latin, "xxx", "xx", "xxx", "xx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string held = db::held_location(c.location);
        EXPECT_LE(held.size(), db::kTextBytes);
        EXPECT_TRUE(held.starts_with(c.held_start)) << held.substr(0, 80);
        EXPECT_TRUE(held.ends_with(c.held_end)) << held.substr(held.size() - std::min<std::size_t>(held.size(), 80));
        const std::string shown = db::shown_location(held);
        EXPECT_TRUE(shown.starts_with(c.shown_start)) << shown;
        EXPECT_TRUE(shown.ends_with(c.shown_end)) << shown;
    }
    // Whole frames after "...;", and a character is not split.
    EXPECT_TRUE(deep.ends_with(";" + db::held_location(deep).substr(4)));
    EXPECT_EQ(db::held_location(latin), std::string(db::kTextBytes - 1, 'x'));
}

TEST(StackReport, TreeListsAndViewOfARunWithStacks) {
    TempDir top;
    const std::string dir = replayed(top, "st", stack_scenario());
    const auto json = run_command(kel_db + " report " + dir + " --json");
    ASSERT_EQ(json.status, 0) << json.err;
    const Json doc = Json::parse(json.out);
    const Json& r = doc["runs"][0];
    ASSERT_TRUE(r.has("stack_tree"));
    const Json& root = r["stack_tree"];
    // The root is the run: every allocation, every leak, everything live at the peak.
    EXPECT_EQ(root["bytes"].n, r["allocated_bytes"].n);
    EXPECT_EQ(root["allocations"].n, r["allocations"].n);
    EXPECT_EQ(root["leaked_bytes"].n, r["leaked_bytes"].n);
    EXPECT_EQ(root["leaked_blocks"].n, r["leaked_blocks"].n);
    EXPECT_EQ(root["peak_bytes"].n, r["peak_bytes"].n);
    EXPECT_EQ(root["peak_bytes"].n, 388);

    const struct {
        std::vector<std::string> frames;
        i64 bytes, allocations, leaked, leaked_blocks, peak;
    } nodes[] = {
        {{"main (/src/m.c:10)"}, 390, 4, 190, 3, 350},
        {{"main (/src/m.c:10)", "load (/src/l.c:20)", "xmalloc (/src/x.c:5)"}, 140, 2, 140, 2, 100},
        {{"main (/src/m.c:10)", "save (/src/s.c:30)", "xmalloc (/src/x.c:5)"}, 200, 1, 0, 0, 200},
        {{"main (/src/m.c:10)", "walk (/src/w.c:7)", "walk (/src/w.c:7)", "walk (/src/w.c:8)"}, 50, 1, 50, 1, 50},
        {{"start_thread+0x94 (/lib/libc.so.6)", "worker (/src/t.c:3)"}, 30, 1, 0, 0, 30},
    };
    for (const auto& want : nodes) {
        SCOPED_TRACE(want.frames.back());
        const Json* n = path(root, want.frames);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ((*n)["bytes"].n, want.bytes);
        EXPECT_EQ((*n)["allocations"].n, want.allocations);
        EXPECT_EQ((*n)["leaked_bytes"].n, want.leaked);
        EXPECT_EQ((*n)["leaked_blocks"].n, want.leaked_blocks);
        EXPECT_EQ((*n)["peak_bytes"].n, want.peak);
    }
    // The deep stack is read whole: its allocating frame is 100 frames down.
    const std::string deep_text = deep_stack();
    std::vector<std::string> deep;
    for (const auto f : db::split_frames(deep_text)) deep.emplace_back(f);
    ASSERT_EQ(deep.size(), 100u);
    const Json* leaf = path(root, deep);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ((*leaf)["leaked_bytes"].n, 8);
    EXPECT_TRUE((*leaf)["children"].items.empty());

    // The text: each list by its figure, allocating frame first, directories left out.
    const auto text = run_command(kel_db + " report " + dir);
    ASSERT_EQ(text.status, 0) << text.err;
    const std::string leaks =
        "Top leaks by call stack (allocating frame first, then its callers)\n"
        "  1. 140 B in 2 blocks\n"
        "       xmalloc (x.c:5)\n"
        "     < load (l.c:20)\n"
        "     < main (m.c:10)\n"
        "  2. 50 B in 1 block\n"
        "       walk (w.c:8)\n"
        "     < walk (w.c:7)\n"
        "     < walk (w.c:7)\n"
        "     < main (m.c:10)\n"
        "  3. 8 B in 1 block\n"
        "       deep_function_number_99 (deep.c:99)\n";
    EXPECT_NE(text.out.find(leaks), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("     < deep_function_number_94 (deep.c:94)\n     < ... 94 more\n"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("Top consumers at the peak by call stack (allocating frame first, then its callers)\n"
                            "  1. 200 B in 1 block\n       xmalloc (x.c:5)\n     < save (s.c:30)\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("Most allocations by call stack (allocating frame first, then its callers)\n"
                            "  1. 2 allocations, 140 B\n       xmalloc (x.c:5)\n     < load (l.c:20)\n"),
              std::string::npos)
        << text.out;
    const auto two = run_command(kel_db + " report " + dir + " --top 2");
    EXPECT_NE(two.out.find("  2. 50 B in 1 block\n       walk (w.c:8)\n     < walk (w.c:7)\n     < walk (w.c:7)\n"
                           "     < main (m.c:10)\n  (1 more)\n"),
              std::string::npos)
        << two.out;

    // The lists that name a location show a stack allocating frame first, as the JSON keeps its
    // recorded text.
    for (const char* s : {"    xmalloc (x.c:5) < save (s.c:30) < main (m.c:10)    ",
                          "  xmalloc (x.c:5) < load (l.c:20) < main (m.c:10)    ",
                          "  walk (w.c:8) < walk (w.c:7) < walk (w.c:7) < main (m.c:10)  ",
                          "  deep_function_number_99 (deep.c:99) < deep_function_numbe...  "})
        EXPECT_NE(text.out.find(s), std::string::npos) << s << "\n" << text.out;
    EXPECT_EQ(text.out.find("main (m.c:10);"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("main (/src/m.c:10)"), std::string::npos) << text.out;
    EXPECT_EQ(r["sites_by_bytes"][0]["location"].s, kStackSave);

    // The view: one row per frame, counted from both ends.
    const auto frames = run_command(kel_db + " sql " + dir +
                                    " \"SELECT f.depth, f.from_leaf, f.frame FROM stack_frames f JOIN hashloc h ON "
                                    "h.run_id = f.run_id AND h.trace_pid = f.trace_pid AND h.location = f.location "
                                    "WHERE h.source LIKE '%walk%' ORDER BY f.depth\" --csv");
    EXPECT_EQ(frames.out,
              "depth,from_leaf,frame\n0,3,main (/src/m.c:10)\n1,2,walk (/src/w.c:7)\n2,1,walk (/src/w.c:7)\n"
              "3,0,walk (/src/w.c:8)\n");
    const auto leaves = run_command(kel_db + " sql " + dir +
                                    " \"SELECT frame, COUNT(*) FROM stack_frames WHERE from_leaf = 0 GROUP BY frame "
                                    "ORDER BY frame\" --csv");
    EXPECT_EQ(leaves.out,
              "frame,COUNT(*)\ndeep_function_number_99 (/src/deep.c:99),1\nwalk (/src/w.c:8),1\n"
              "worker (/src/t.c:3),1\nxmalloc (/src/x.c:5),2\n");

    // The page draws it from the same tree, and its tables list both directions.
    const std::string page = top / "st.html";
    ASSERT_EQ(run_command(kel_db + " report " + dir + " --html " + page).status, 0);
    const std::string html = read_file(page);
    for (const char* s : {"<div class=\"flame\"", "class=\"flame-data\"", "stack-tree top-down", "stack-tree bottom-up",
                          "<h2>Call stacks"})
        EXPECT_NE(html.find(s), std::string::npos) << s;
    // Location cells: the stack allocating frame first, the whole of it in the tooltip.
    EXPECT_NE(html.find("<td class=\"code\" title=\"xmalloc (/src/x.c:5)\nload (/src/l.c:20)\nmain "
                        "(/src/m.c:10)\">xmalloc (x.c:5) &lt; load (l.c:20) &lt; main (m.c:10)</td>"),
              std::string::npos);
    EXPECT_EQ(html.find("<td class=\"code\">main (/src/m.c:10);"), std::string::npos);
}

// A run whose locations are no stacks: no stack section anywhere, and the view gives each
// location as its one frame.
TEST(StackReport, RunWithoutStacksHasNoStackSections) {
    TempDir top;
    const std::string dir = replayed(top, "flat",
                                     "hashloc a.c@1\nhashloc b.c@2\n"
                                     "a 5 0 0x1000 (nil) 100 112 @a.c@1\na 5 0 0x2000 (nil) 20 32 @b.c@2\n"
                                     "f 5 0 0x1000 @a.c@1\nend\n");
    const auto json = run_command(kel_db + " report " + dir + " --json");
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_FALSE(Json::parse(json.out)["runs"][0].has("stack_tree"));
    const auto text = run_command(kel_db + " report " + dir);
    EXPECT_EQ(text.out.find("call stack"), std::string::npos) << text.out;
    const std::string page = top / "flat.html";
    ASSERT_EQ(run_command(kel_db + " report " + dir + " --html " + page).status, 0);
    const std::string html = read_file(page);
    for (const char* s : {"flame", "stack-tree", "Call stacks"}) EXPECT_EQ(html.find(s), std::string::npos) << s;
    const auto frames = run_command(kel_db + " sql " + dir +
                                    " \"SELECT depth, from_leaf, frame FROM stack_frames ORDER BY frame\" --csv");
    EXPECT_EQ(frames.out, "depth,from_leaf,frame\n0,0,a.c@1\n0,0,b.c@2\n");
}

}  // namespace
}  // namespace kel::test
