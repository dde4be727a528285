// A run whose locations are folded call stacks, as kel-run --stacks records them, written by
// kelwrite and replayed by kel; for the report's stack sections.
#pragma once

#include <string>

#include "replay/trace_fixture.h"

namespace kel::test {

// kelwrite takes a location in a record as one token: blanks go in as \x20.
inline std::string location_ref(const std::string& text) {
    std::string out = "@";
    for (char c : text) out += c == ' ' ? std::string("\\x20") : std::string(1, c);
    return out;
}

inline const std::string kStackLoad = "main (/src/m.c:10);load (/src/l.c:20);xmalloc (/src/x.c:5)";
inline const std::string kStackSave = "main (/src/m.c:10);save (/src/s.c:30);xmalloc (/src/x.c:5)";
inline const std::string kStackWalk = "main (/src/m.c:10);walk (/src/w.c:7);walk (/src/w.c:7);walk (/src/w.c:8)";
inline const std::string kStackThread = "start_thread+0x94 (/lib/libc.so.6);worker (/src/t.c:3)";

// 100 frames, longer than the report reads of any other text: its leaf must survive.
inline std::string deep_stack() {
    std::string s;
    for (int i = 0; i < 100; ++i)
        s += (i ? ";" : "") + std::string("deep_function_number_") + std::to_string(i) + " (/src/deep.c:" +
             std::to_string(i) + ")";
    return s;
}

// rec 1 load 100, 2 save 200, 3 walk 50, 4 thread 30, 5 deep 8: the peak, 388 B; then save and
// thread are freed and load allocates 40 more. Leaked: load 140 in 2 blocks, walk 50, deep 8.
inline std::string stack_scenario() {
    std::string s;
    for (const auto& st : {kStackLoad, kStackSave, kStackWalk, kStackThread, deep_stack()}) s += "hashloc " + st + "\n";
    s += "a 1 0 0x1000 (nil) 100 112 " + location_ref(kStackLoad) + "\n";
    s += "a 1 0 0x2000 (nil) 200 208 " + location_ref(kStackSave) + "\n";
    s += "a 1 0 0x3000 (nil) 50 64 " + location_ref(kStackWalk) + "\n";
    s += "a 1 0 0x4000 (nil) 30 32 " + location_ref(kStackThread) + "\n";
    s += "a 1 0 0x5000 (nil) 8 16 " + location_ref(deep_stack()) + "\n";
    s += "f 1 0 0x2000 (nil)\n";
    s += "f 1 0 0x4000 (nil)\n";
    s += "a 1 0 0x6000 (nil) 40 48 " + location_ref(kStackLoad) + "\n";
    return s + "end\n";
}

}  // namespace kel::test
