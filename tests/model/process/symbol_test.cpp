// The texts a symbol shows in the symbols and flowdata rows: declaration, category, and the
// names made for symbols allocated without one.
#include <gtest/gtest.h>

#include "model/process/symbols.h"

namespace kel {
namespace {

struct DeclarationCase {
    std::uint32_t flags;
    std::uint32_t nrdims;
    std::uint32_t dims[4];
    const char* dd_name;
    const char* expected;
};

// Each case gives flag bits, a dimension count, up to four dimension values, a domain name and the
// expected text; for example 0x400 | 0x40 with dims {10, 2} and domain "amount" gives "common
// domain amount total(10,2) ", and a count above four gives empty parentheses.
const DeclarationCase kDeclarations[] = {
    {0x2, 0, {}, "", "double total "},
    {0x400 | 0x40, 2, {10, 2}, "amount", "common domain amount total(10,2) "},
    {0x100 | 0x1, 0, {}, "", "extern long total "},
    // common wins over extern
    {0x400 | 0x100, 0, {}, "", "common total "},
    {0x800 | 0x4, 0, {}, "", "combined string total "},
    {0x8001, 0, {}, "", "table total "},
    {0x10001, 0, {}, "", "boolean total "},
    // one more type bit and the combination names no type
    {0x10001 | 0x2, 0, {}, "", "total "},
    // a domain replaces the type word
    {0x40 | 0x2, 0, {}, "", "domain  total "},
    {0x200 | 0x20 | 0x4000, 0, {}, "", "total based fixed mb "},
    {0, 4, {1, 2, 3, 4}, "", "total(1,2,3,4) "},
    {0, 6, {1, 2, 3, 4}, "", "total() "},
    {0, 0xFFFFFFFF, {1, 2, 3, 4}, "", "total() "},
};

TEST(SymbolDeclaration, FlagCombinations) {
    for (const auto& c : kDeclarations) {
        // A fresh symbol per case, so no flags or dimensions carry over; the domain name and
        // dimensions are set after set_alloc and before declaration() reads them.
        KelSymbol s(0x10, 1, 1);
        s.set_alloc(c.flags, 8, "total", 0);
        s.dd_name = c.dd_name;
        s.set_dims(c.nrdims, c.dims);
        EXPECT_EQ(s.declaration(), c.expected) << "flags 0x" << std::hex << c.flags;
    }
}

TEST(SymbolDeclaration, DamagedDimensionCountKeepsFourValues) {
    KelSymbol s(0x10, 1, 1);
    // A count of six is kept as given, but only four values are stored, so dim(5) reads 0.
    s.set_dims(6, {7, 8, 9, 10});
    EXPECT_EQ(s.nrdims, 6u);
    EXPECT_EQ(s.dim(3), 10u);
    EXPECT_EQ(s.dim(5), 0u);
    // A later record replaces count and values.
    s.set_dims(1, {3, 0, 0, 0});
    // No set_alloc ran, so the name is empty and only the dimensions show.
    EXPECT_EQ(s.declaration(), "(3) ");
}

TEST(SymbolCategory, ByScopeAndGlobalBit) {
    struct {
        std::int32_t type;
        std::uint32_t flags;
        const char* expected;
    } cases[] = {{1, 0, "loc "}, {2, 0, "arg "}, {3, 0x100000, "glob"},
                 {3, 0, "ext "}, {4, 0, "dyn "}, {0, 0x100000, ""},
                 {5, 0, ""}};
    for (const auto& c : cases) {
        KelSymbol s(1, 1, c.type);
        s.flags = c.flags;
        EXPECT_EQ(s.category(), c.expected) << c.type;
    }
}

TEST(SymbolAllocation, EmptyNamesAreGeneratedFromNumberAndScope) {
    struct {
        std::int32_t symnr, type;
        const char* expected;
    } cases[] = {{7, 2, "arg<7>"},
                 {3, 1, "local<3>"},
                 {2, 3, "global<2>"},
                 {7, 4, "dynamic"},
                 {-1, 1, "<no_symnr:cannot happen>"},
                 {-1, 4, "<no_symnr:cannot happen>"},
                 {5, 9, ""}};
    for (const auto& c : cases) {
        KelSymbol s(1, c.symnr, c.type);
        s.set_alloc(0, 0, "", 0);
        EXPECT_EQ(s.name, c.expected) << c.symnr << " " << c.type;
    }
}

TEST(SymbolAllocation, LaterAllocationReplacesNameSizeAndStep) {
    KelSymbol s(1, 7, 2);
    s.set_alloc(0x2, 8, "", 1);
    s.set_alloc(0x4, 16, "given", 5);
    EXPECT_EQ(s.name, "given");
    EXPECT_EQ(s.size, 16u);
    EXPECT_EQ(s.flow_step, 5u);
    // An empty name regenerates "arg<7>" instead of keeping "given".
    s.set_alloc(0x4, 16, "", 6);
    EXPECT_EQ(s.name, "arg<7>");
}

}  // namespace
}  // namespace kel
