// In-process allocator tests share one allocator: each test reserves its own ids, releases them
// at the end and leaves the allocator consistent.
#pragma once

#ifdef _WIN32
#include <cstdlib>
// The C library here has _putenv_s, which removes a variable given an empty value.
inline int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "alloc/kel_alloc.h"
#include "alloc/mal_internal.h"

namespace kel::test {

inline const char kLoc[] = "test.c@1";

// Three colours, the last without a name.
inline const char* three_colors(int color, int* nr) {
    if (nr) *nr = 3;
    static const char* const names[] = {"red", "green", nullptr};
    return color >= 0 && color < 3 ? names[color] : nullptr;
}

inline m_group* group_of(unsigned id) { return kel::mal::lookup(id); }
inline const m_color_stats& stats_of(unsigned id, int color) {
    return group_of(id)->colors->stats[color];
}
inline std::uint32_t entry_size_of(const void* p) { return kel::mal::entry_of(p)->size; }

class MalTest : public ::testing::Test {
  protected:
    unsigned reserve(unsigned long block_size = 8192, mal_color_name_fn colors = nullptr) {
        const unsigned id = mal_reserve_id(0, block_size, colors, "test group");
        EXPECT_NE(id, 0u);
        ids_.push_back(id);
        return id;
    }
    void TearDown() override {
        for (unsigned id : ids_) mem_free_id(id);
        EXPECT_STREQ(nullptr, mal_check_invariants());
    }
    static m_group* group(unsigned id) { return group_of(id); }
    static const m_color_stats& stats(unsigned id, int color) { return stats_of(id, color); }
    static std::uint32_t entry_size(const void* p) { return entry_size_of(p); }
    // The group's free list as (address, size), in list order.
    static std::vector<std::pair<std::uintptr_t, std::uint32_t>> free_list(unsigned id) {
        std::vector<std::pair<std::uintptr_t, std::uint32_t>> out;
        for (const m_entry* e = group(id)->free_heads[0]; e; e = e->next)
            out.emplace_back(kel::mal::addr(e), e->size);
        return out;
    }
    static std::uintptr_t header_of(const void* p) { return kel::mal::addr(kel::mal::entry_of(p)); }
    std::vector<unsigned> ids_;
};

#define EXPECT_CONSISTENT() EXPECT_STREQ(nullptr, mal_check_invariants())

}  // namespace kel::test
