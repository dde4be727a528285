// kel-run --stacks: the recorded stack of each block of programs that allocate through known call
// chains equals the chain, frame by frame with its line, in every way of running them; and the
// blocks live at the end, by stack, equal memcheck's loss records.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

using kel::test::run_command;
using kel::test::TempDir;

// The line of the fixture's source that carries "// @mark".
int line_of(const std::string& source, const std::string& mark) {
    std::ifstream in(source);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        const std::size_t at = line.find("// @" + mark);
        if (at != std::string::npos && line.size() == at + 4 + mark.size()) return n;
    }
    ADD_FAILURE() << "no mark " << mark << " in " << source;
    return 0;
}

std::vector<std::string> split(const std::string& folded) {
    std::vector<std::string> frames;
    std::size_t from = 0;
    for (std::size_t at; (at = folded.find(';', from)) != std::string::npos; from = at + 1)
        frames.push_back(folded.substr(from, at - from));
    frames.push_back(folded.substr(from));
    return frames;
}

struct Figures {
    long long blocks = 0, bytes = 0;
    bool operator==(const Figures& o) const { return blocks == o.blocks && bytes == o.bytes; }
};

void PrintTo(const Figures& f, std::ostream* os) { *os << f.bytes << " B in " << f.blocks << " blocks"; }

// The blocks live at the end of every trace set of the run, by location text.
std::map<std::string, Figures> leaks_by_stack(const TempDir& dir, const std::string& command,
                                              const std::string& options) {
    const auto run = run_command("timeout 120 " + std::string(KEL_RUN) + " " + options + " --dir " +
                                 dir.path() + " --run r " + command);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string run_dir = dir / "r";
    const auto replay = run_command(std::string(KEL) + " -R " + run_dir);
    EXPECT_EQ(replay.status, 0) << replay.err;
    const auto load = run_command(std::string(KEL_DB) + " load " + run_dir);
    EXPECT_EQ(load.status, 0) << load.err;
    const auto r = run_command(std::string(KEL_DB) + " sql " + run_dir +
                               " \"SELECT allocations, size, source FROM leaks_by_location\" --csv");
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, Figures> stacks;
    std::istringstream in(r.out);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        Figures f;
        int used = 0;
        if (std::sscanf(line.c_str(), "%lld,%lld,%n", &f.blocks, &f.bytes, &used) != 2) continue;
        std::string text = line.substr(static_cast<std::size_t>(used));
        if (!text.empty() && text.front() == '"') {
            std::string plain;
            for (std::size_t i = 1; i + 1 < text.size(); ++i) {
                plain += text[i];
                if (text[i] == '"') ++i;
            }
            text = plain;
        }
        // An ascii trace's texts end in the blank of their record's line.
        while (!text.empty() && text.back() == ' ') text.pop_back();
        Figures& sum = stacks[text];
        sum.blocks += f.blocks;
        sum.bytes += f.bytes;
    }
    return stacks;
}

// A chain as the fixture builds it, outermost frame first: function and the mark of its line.
using Chain = std::vector<std::pair<std::string, std::string>>;

struct Block {
    long long bytes;
    Chain chain;
};

std::string folded(const Chain& chain, const std::string& source) {
    const std::string file = source.substr(source.rfind('/') + 1);
    std::string text;
    for (const auto& [function, mark] : chain)
        text += (text.empty() ? "" : ";") + function + " (" + file + ":" +
                std::to_string(line_of(source, mark)) + ")";
    return text;
}

const Chain kMainA = {{"main", "main_a"}, {"from_a", "a"}, {"make_block", "make"}};
const Chain kMainB = {{"main", "main_b"}, {"from_b", "b"}, {"make_block", "make"}};
const Chain kMainC = {{"main", "main_c"}, {"from_c", "c"}, {"make_block", "make"}};
const Chain kRecursion = {{"main", "main_rec"}, {"recurse", "self"}, {"recurse", "self"},
                          {"recurse", "self"}, {"recurse", "leaf"}};
const Chain kGrow = {{"main", "main_grow"}, {"grow", "grow"}};
const Chain kThread = {{"thread_main", "thread"}, {"make_block", "make"}};
const Chain kName = {{"main", "main_name"}, {"name_it()", "name_it"},
                     {"make_name[abi:cxx11](char)", "name"}};

const std::vector<Block> kCBlocks = {{11, kMainA}, {22, kMainB}, {33, kMainC},
                                     {44, kRecursion}, {4000, kGrow}, {55, kThread}};

// The innermost frames of a chain, as a depth keeps them.
Chain innermost(const Chain& chain, std::size_t depth) {
    return depth >= chain.size() ? chain : Chain(chain.end() - static_cast<long>(depth), chain.end());
}

TEST(Stacks, RecordedStacksAreTheChainsTheProgramMade) {
    const std::string c = STACKS_C, cpp = STACKS_CPP;
    struct Case {
        const char* name;
        std::string command, options, source;
        std::vector<Block> blocks;
        std::size_t depth;  // frames kept; all of them, up to main, when larger than the chain
        std::size_t trace_sets_with_them = 1;
    };
    const std::vector<Case> cases = {
        {"C", c, "--stacks", STACKS_C_SOURCE, kCBlocks, 64},
        {"ascii", c, "--ascii --stacks=64", STACKS_C_SOURCE, kCBlocks, 64},
        {"depth 2", c, "--stacks=2", STACKS_C_SOURCE, kCBlocks, 2},
        {"depth 1 is the call site", c, "--stacks=1", STACKS_C_SOURCE, kCBlocks, 1},
        {"no stacks: the call site", c, "", STACKS_C_SOURCE, kCBlocks, 1},
        {"a child that executes it", "sh -c '" + c + "; true'", "--stacks", STACKS_C_SOURCE,
         kCBlocks, 64},
        {"code without unwind tables: what the walk has", STACKS_C_BARE, "--stacks",
         STACKS_C_SOURCE, kCBlocks, 1},
        {"std::string", cpp, "--stacks", STACKS_CPP_SOURCE,
         {{32, kName}, {41, kName}}, 64},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        const auto stacks = leaks_by_stack(dir, k.command, k.options);
        // Two blocks made on the same line of the same chain share a text, apart from the depth.
        std::map<std::string, Figures> expected;
        for (const auto& b : k.blocks) {
            Figures& f = expected[folded(innermost(b.chain, k.depth), k.source)];
            ++f.blocks;
            f.bytes += b.bytes;
        }
        const std::string file = k.source.substr(k.source.rfind('/') + 1);
        std::map<std::string, Figures> got;
        for (const auto& [text, figures] : stacks) {
            const auto frames = split(text);
            // Blocks of the C and C++ libraries themselves are not the fixture's.
            if (frames.back().find("(" + file + ":") == std::string::npos) continue;
            // Below the chain, where the depth reaches there, only the run time's frames that
            // start the program or the thread.
            std::size_t first = 0;
            while (first < frames.size() && frames[first].find("(" + file + ":") == std::string::npos)
                ++first;
            EXPECT_LE(frames.size(), k.depth) << text;
            std::string chain;
            for (std::size_t i = first; i < frames.size(); ++i)
                chain += (chain.empty() ? "" : ";") + frames[i];
            Figures& f = got[chain];
            f.blocks += figures.blocks;
            f.bytes += figures.bytes;
        }
        EXPECT_EQ(got, expected);
    }
}

// The blocks the C library made for the tracer while it loaded its stack walker, given back at
// exit, are not the program's: no free of a block the trace never saw made.
TEST(Stacks, NoFreeOfABlockTheTraceNeverSawMade) {
    const struct {
        const char* name;
        std::string command, options;
    } cases[] = {
        {"stacks", STACKS_CPP, "--stacks"},
        {"depth 1", STACKS_CPP, "--stacks=1"},
        {"no stacks", STACKS_CPP, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        const auto run = run_command("timeout 120 " + std::string(KEL_RUN) + " " + k.options + " --dir " +
                                     dir.path() + " --run r " + k.command);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string run_dir = dir / "r";
        const auto load = run_command(std::string(KEL_DB) + " load " + run_dir);
        ASSERT_EQ(load.status, 0) << load.err;
        const auto unknown = run_command(std::string(KEL_DB) + " sql " + run_dir +
                                         " \"SELECT count(*) FROM memory WHERE tag = 'f' AND linked_rec = 0\" --csv");
        EXPECT_EQ(unknown.out, "count(*)\n0\n") << unknown.err;
    }
}

// A stack whose text would pass the largest location record keeps the frames nearest the leaf
// that fit, whole.
TEST(Stacks, ADeepStackLosesItsOutermostFrames) {
    TempDir dir;
    const auto stacks = leaks_by_stack(dir, std::string(STACKS_C) + " deep", "--stacks=256");
    const std::string recurse = "recurse (stacks.c:" + std::to_string(line_of(STACKS_C_SOURCE, "self")) + ")";
    const std::string leaf = "recurse (stacks.c:" + std::to_string(line_of(STACKS_C_SOURCE, "leaf")) + ")";
    // The H record's payload: location value, text, closing zero; the whole record at most 4999 B.
    constexpr std::size_t room = 4999 - 3 - 8 - 1;
    int found = 0;
    for (const auto& [text, figures] : stacks) {
        if (text.find(leaf) == std::string::npos) continue;
        ++found;
        EXPECT_LE(text.size(), room);
        EXPECT_GT(text.size() + recurse.size() + 1, room) << "an outer frame would still fit";
        const auto frames = split(text);
        ASSERT_EQ(frames.back(), leaf);
        for (std::size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_EQ(frames[i], recurse) << i;
    }
    EXPECT_EQ(found, 1);
}

// Memcheck's loss record, or a recorded stack, by its first three frames in the program (file
// names its source): frames of the allocator, of the C++ library and of its templates inlined
// into the program come before them, as many as the one or the other shows; frames below main
// or the thread's function, which memcheck does not show, after them.
std::string first_three(const std::vector<std::string>& frames_innermost_first,
                        const std::string& file) {
    std::size_t i = 0;
    while (i < frames_innermost_first.size() &&
           frames_innermost_first[i].find(file) == std::string::npos)
        ++i;
    std::string key;
    for (std::size_t n = 0; n < 3 && i < frames_innermost_first.size() &&
                            frames_innermost_first[i].find(file) != std::string::npos;
         ++n, ++i)
        key += (key.empty() ? "" : ";") + frames_innermost_first[i];
    return key;
}

// Loss records of every kind by their first three frames; empty without valgrind.
std::map<std::string, Figures> memcheck(const std::string& program, const std::string& file) {
    std::map<std::string, Figures> records;
    if (run_command("valgrind --version").status != 0) return records;
    const auto r = run_command("LC_ALL=C.UTF-8 valgrind --leak-check=full --show-leak-kinds=all "
                               "--num-callers=12 " + program);
    std::istringstream in(r.err);
    std::string line;
    Figures f;
    std::vector<std::string> frames;
    auto close = [&] {
        if (!frames.empty()) {
            Figures& sum = records[first_three(frames, file)];
            sum.blocks += f.blocks;
            sum.bytes += f.bytes;
        }
        frames.clear();
    };
    while (std::getline(in, line)) {
        const std::size_t body = line.find("== ");
        if (body == std::string::npos) continue;
        std::string text = line.substr(body + 3);
        if (text.find(" in loss record ") != std::string::npos) {
            close();
            text.erase(std::remove(text.begin(), text.end(), ','), text.end());
            std::sscanf(text.c_str(), "%lld bytes in %lld blocks", &f.bytes, &f.blocks);
        } else if (text.rfind("   at 0x", 0) == 0 || text.rfind("   by 0x", 0) == 0) {
            const std::size_t colon = text.find(": ");
            if (colon == std::string::npos) continue;
            std::string frame = text.substr(colon + 2);
            // Some compilers' debug information names the file by a path: kel names it alone.
            const std::size_t open = frame.rfind(" (");
            const std::size_t slash = frame.rfind('/');
            if (open != std::string::npos && slash != std::string::npos && slash > open)
                frame.erase(open + 2, slash - open - 1);
            frames.push_back(std::move(frame));
        } else {
            close();
        }
    }
    close();
    return records;
}

TEST(Stacks, LeaksByStackAreMemchecksLossRecords) {
    if (run_command("valgrind --version").status != 0) GTEST_SKIP() << "no valgrind";
    for (const auto& [program, source] :
         {std::pair<std::string, std::string>{STACKS_C, STACKS_C_SOURCE}, {STACKS_CPP, STACKS_CPP_SOURCE}}) {
        SCOPED_TRACE(program);
        const std::string file = "(" + source.substr(source.rfind('/') + 1) + ":";
        TempDir dir;
        std::map<std::string, Figures> kel;
        for (const auto& [text, figures] : leaks_by_stack(dir, program, "--stacks")) {
            auto frames = split(text);
            std::reverse(frames.begin(), frames.end());
            if (frames.front().find(file) == std::string::npos) continue;
            Figures& sum = kel[first_three(frames, file)];
            sum.blocks += figures.blocks;
            sum.bytes += figures.bytes;
        }
        std::map<std::string, Figures> mc;
        for (const auto& [key, figures] : memcheck(program, file))
            if (!key.empty()) mc[key] = figures;
        EXPECT_FALSE(kel.empty());
        EXPECT_EQ(kel, mc);
    }
}

TEST(Stacks, KelRunRefusesABadDepth) {
    for (const char* option : {"--stacks=0", "--stacks=", "--stacks=257", "--stacks=8x"}) {
        SCOPED_TRACE(option);
        const auto r = run_command(std::string(KEL_RUN) + " " + option + " true");
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("--stacks wants a depth from 1 to 256"), std::string::npos) << r.err;
    }
}

}  // namespace
