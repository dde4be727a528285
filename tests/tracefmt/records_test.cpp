/*
 * Tests the fixed record tables. They cover the run-id check `names_files_safely`, the order and
 * payload sizes of `kel_entry_descs`, the separate order of `kel_event_types` with its lookups,
 * and the ASCII format strings built from a descriptor.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tracefmt/records.h"

namespace kel {
namespace {

TEST(RunIds, OnlyIdsThatStayInTheirDirectoryAndOutOfTheScriptNameFiles) {
    const struct {
        std::string id;
        // `safe` is the expected result for the id.
        bool safe;
    } cases[] = {
        {"E1", true},      {"4242", true},     {"a.b", true},   {"a$b", true},
        {"a(b)", true},    {"\x80\xff", true}, {"", false},     {"/", false},
        {"a/b", false},    {"..", false},      {"a..b", false}, {"$(", false},
        {"x$(id)", false}, {"a\nb", false},    {"\t", false},   {std::string("a\0b", 3), false},
        {"a\x7f", false},  {"a\x1f", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names_files_safely(c.id.data(), c.id.size()), c.safe) << c.id;
}

// A field with a size counts that size; a field of size 0 is text and counts the text plus one
// byte. A descriptor with one text field and a 3-byte text gives 4, as 'C' does.
std::size_t payload_bytes(const kel_entry_desc& d, std::size_t text) {
    std::size_t n = 0;
    for (int i = 0; i < d.field_count; ++i) n += d.fields[i].size ? d.fields[i].size : text + 1;
    return n;
}

TEST(RecordLayout, DescriptorOrderAndPayloadLengths) {
    // Tag, payload length with a text of 3 bytes; the order is the header's entry order.
    const struct {
        char tag;
        std::size_t payload;
    } cases[] = {{'H', 12}, {'a', 40}, {'n', 32}, {'f', 24}, {'r', 40}, {'S', 12}, {'G', 16},
                 {'R', 24}, {'c', 8},  {'F', 20}, {'Z', 20}, {'I', 16}, {'O', 0},  {'s', 8},
                 {'P', 12}, {'X', 4},  {'B', 12}, {'L', 4},  {'p', 8},  {'l', 12}, {'b', 12},
                 {'i', 24}, {'o', 16}, {'Q', 12}, {'q', 8},  {'C', 4},  {'T', 8},  {'M', 12},
                 {'y', 20}, {'D', 28}, {'Y', 12}, {'d', 16}};
    // A row count that differs from `kRecordTypeCount` fails at compile time.
    static_assert(std::size(cases) == kRecordTypeCount);
    for (int i = 0; i < kRecordTypeCount; ++i) {
        SCOPED_TRACE(cases[i].tag);
        EXPECT_EQ(kel_entry_descs[i].tag, cases[i].tag);
        EXPECT_EQ(payload_bytes(kel_entry_descs[i], 3), cases[i].payload);
    }
}

TEST(RecordLayout, NameTableKeepsItsOwnOrder) {
    std::string order;
    for (const auto& t : kel_event_types) order += t.tag;
    // This table follows an order of its own, unlike the descriptor order above.
    EXPECT_EQ(order, "anfrIOsSGRcFZPXLplbioHCTQqDdyYBM");
    EXPECT_STREQ(find_event_type('D')->desc, "3GL Symbol Dimenstions");
    // Unknown tags give null from `find_event_type` and -1 from `descriptor_index`.
    EXPECT_EQ(find_event_type('@'), nullptr);
    EXPECT_EQ(descriptor_index('@'), -1);
}

TEST(RecordLayout, AsciiFormats) {
    const struct {
        char tag;
        const char* format;
    } cases[] = {{'a', "a %u %d %p %p %u %u %p \n"}, {'O', "O \n"}, {'T', "T %d %d \n"},
                 {'C', "C %s \n"}};
    for (const auto& c : cases) {
        char buf[64];
        // The return value is the format's full length.
        const std::size_t n = build_ascii_format(*find_descriptor(c.tag), buf, sizeof buf);
        EXPECT_STREQ(buf, c.format);
        EXPECT_EQ(n, std::strlen(c.format));
    }
    char small[4];
    // With a 4-byte buffer the full length, 9, is still returned, but only three characters and
    // the terminator are written.
    EXPECT_EQ(build_ascii_format(*find_descriptor('T'), small, sizeof small), 9u);
    EXPECT_STREQ(small, "T %");
}

}  // namespace
}  // namespace kel
