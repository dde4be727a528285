// A C++ program that records into a trace through the installed header and archive.
#include <kel/kel_alloc.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

struct MemId {
    unsigned id = mal_reserve_id(0, 4096, nullptr, "%s", "consumer objects");
    ~MemId() { mem_free_id(id); }
};

}  // namespace

int main() {
    MemId group;
    std::string text;
    for (int i = 0; i < 20; ++i) {
        void* p = mem_alloc(64 + i, group.id, 0, "traced.cpp@25");
        text += std::to_string(i);
        if (i % 2 == 0) mem_free(p, "traced.cpp@27");
    }
    kel_marker("consumer done: %zu", text.size());
    std::printf("%s\n", group.id != 0 ? "ok" : "no id");
    return group.id != 0 ? 0 : 1;
}
