// Call stacks in the report. kel-run --stacks records each distinct call stack as one location
// whose text is the folded stack: outermost frame first, frames separated by ';', each frame
// "function (file:line)" or "function+offset (object)". This module owns what the report makes
// of such texts: splitting them into frames, merging (stack, figures) pairs into a top-down tree
// (callers above callees, for the flame graph) or a bottom-up tree (the allocating frame on top,
// its callers below), and the stack sections of the text, JSON and HTML reports. It reads no
// database and calls only the text helpers of report_text.h.
//
// Every ';' separates frames: a frame's text holds none (the recorder writes none in a name or
// path). Empty frames (";;", a leading or trailing ';') are left out; a text with no frame at all
// is one frame, kNoFrames. A location without ';' is not a stack: a run whose locations hold no
// ';' has no stacks, and its reports carry no stack section at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kel::db {

struct RunReport;

inline constexpr const char* kNoFrames = "(no frames)";

// What a stack (or a frame, with everything it called) accounts for. Bytes are bytes requested.
struct StackFigures {
    std::int64_t bytes = 0, allocations = 0;       // allocated (with and without free)
    std::int64_t leaked = 0, leaked_blocks = 0;    // live at the end of the trace
    std::int64_t peak = 0, peak_blocks = 0;        // live at the peak of its trace set
    void add(const StackFigures& o) {
        bytes += o.bytes;
        allocations += o.allocations;
        leaked += o.leaked;
        leaked_blocks += o.leaked_blocks;
        peak += o.peak;
        peak_blocks += o.peak_blocks;
    }
};

// One distinct folded stack of a run (trace sets joined by text) with its figures.
struct StackRow {
    std::string stack;
    StackFigures figures;
};

// The measures of the flame graph, in the order its views are offered.
enum StackMeasure { kMeasureBytes, kMeasureAllocations, kMeasureLeaked, kMeasurePeak, kStackMeasures };
std::int64_t measure(const StackFigures& f, StackMeasure m);

struct StackNode {
    std::string frame;             // empty for the root
    std::size_t parent = 0;        // the root is its own parent
    int depth = 0;                 // the root 0, its children 1 ...
    StackFigures total;            // this frame and everything below it in the tree
    StackFigures self;             // stacks that end at this node
    std::vector<std::size_t> children;  // by frame text
};

// nodes[0] is the root, standing for every stack; a node's children come after it.
struct StackTree {
    std::vector<StackNode> nodes;
    int max_depth = 0;
};

bool is_folded_stack(std::string_view location);
// The text a stack's figures are joined under: the whole text, or for a stack longer than any
// the recorder writes, its innermost frames after "...;".
std::string stack_key(std::string_view folded);
// The frames of a folded stack, outermost first, as cut from `folded`.
std::vector<std::string_view> split_frames(std::string_view folded);
// A location as the report holds it in its lists: at most kTextBytes (report_text.h). A longer
// folded stack keeps its innermost frames after "...;", so that the allocating frame survives
// however deep the stack (a frame longer than all that keeps its start); any other text keeps
// its start. The lists still group by the whole text, so two stacks may be held alike.
std::string held_location(std::string_view location);
// A location as the report's lists show it: a folded stack allocating frame first, then its
// callers, "f (a.c:3) < main (a.c:9) < _start", directories left out of its files so that a
// column cut from the start still shows where the memory was asked for; a stack held without
// its outer frames ends "< ...". Any other location is returned as it is, and so is a text with
// ';' one of whose frames has neither the recorder's "function (where)" shape nor a bare
// address. A stack exactly kTextBytes long whose last frame is cut (as summaries stored before
// held_location kept a long stack's start) starts "... <". The JSON report keeps the held text.
std::string shown_location(std::string_view location);
// bottom_up: each path runs from the allocating frame to the outermost caller.
StackTree build_stack_tree(const std::vector<StackRow>& rows, bool bottom_up);

// The report's sections; each is empty when the run has no stacks.
std::string stacks_text(const RunReport& r, int top);
std::string stacks_json(const RunReport& r);  // a JSON value: the top-down tree
std::string stacks_html(const RunReport& r);
extern const char* const stacks_style;   // CSS and script of the page's stack sections, added
extern const char* const stacks_script;  // only to a page that has some

}  // namespace kel::db
