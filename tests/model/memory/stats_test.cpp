// The statistics counters: print forms, divisors, the record counter's quotient against plain
// division, resets, bookings and 32-bit wrap-around.
#include "model/memory/stats.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/captured_rows.h"

namespace kel {
namespace {

class StatsTest : public ::testing::Test {
protected:
    // The columns a counter adds, as they would stand in a row.
    std::string printed(const auto& stat) {
        // add_to appends the counter's columns, which are then joined with ';'.
        rows::CellRow row;
        stat.add_to(row);
        return test::joined(row.cells());
    }
    // Every member of a set, in the order of the set.
    template <typename T>
    std::string printed_set(const KelMemStats<T>& s) {
        rows::CellRow row;
        // Eight members: six print three columns... current, allocated, freed and nofree print
        // three columns each, and the other four print two, giving 20 cells.
        const KelStatBase<T>* members[] = {&s.current, &s.allocated,    &s.freed,   &s.nofree,
                                           &s.peak,    &s.nofree_total, &s.records, &s.in_use};
        for (const auto* m : members) m->add_to(row);
        return test::joined(row.cells());
    }
};

// The quotient truncates toward zero in the counter's own type. 2500 / 1000 = 2, 7 / 10 = 0 and
// −25 / 10 = −2. The unsigned −25 wraps to 4294967271, whose tenth is 429496727.
TEST_F(StatsTest, RecordCounterPrintsCountAndQuotientInItsOwnSignedness) {
    KelStatRec<std::uint64_t> thousands(1000);
    thousands.count = 2500;
    EXPECT_EQ(printed(thousands), "2500;2");
    KelStatRec<int> tens(10);
    tens.count = 7;
    EXPECT_EQ(printed(tens), "7;0");
    tens.count = -25;
    EXPECT_EQ(printed(tens), "-25;-2");
    KelStatRec<unsigned> utens(10);
    utens.count = 0u - 25u;
    EXPECT_EQ(printed(utens), "4294967271;429496727");
}

TEST_F(StatsTest, ResetClearsCountsAndKeepsTheDivisor) {
    KelMemStats<std::int64_t> s;
    s.book_malloc_wf(100, 112);
    s.book_malloc_nf(8, 16);
    // freed is left out of the list; no free was booked, so it prints zeros anyway.
    KelStatBase<std::int64_t>* members[] = {&s.current,      &s.allocated, &s.nofree, &s.peak,
                                            &s.nofree_total, &s.records,   &s.in_use};
    for (auto* m : members) m->reset();
    EXPECT_EQ(printed_set(s), "0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0");
    // A default 64-bit signed set divides its records by 100, and reset leaves that divisor alone.
    EXPECT_EQ(s.records.divisor, 100);
}

TEST_F(StatsTest, FreshSetsPrintZerosWithTheirOwnersDivisor) {
    const std::string zeros = "0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0";
    EXPECT_EQ(printed_set(KelMemStats<std::uint64_t>()), zeros);
    EXPECT_EQ(printed_set(KelMemStats<int>()), zeros);
    // The divisor is set by the counter type unless one is given: 1000 for unsigned 64-bit, 100
    // for signed 64-bit, and 10 for both 32-bit types.
    EXPECT_EQ(KelMemStats<std::uint64_t>().records.divisor, 1000u);
    EXPECT_EQ(KelMemStats<std::uint64_t>(100).records.divisor, 100u);
    EXPECT_EQ(KelMemStats<std::int64_t>().records.divisor, 100);
    EXPECT_EQ(KelMemStats<int>().records.divisor, 10);
    EXPECT_EQ(KelMemStats<unsigned>().records.divisor, 10u);
}

TEST_F(StatsTest, MallocAndFreeOfOneBlock) {
    KelMemStats<std::uint64_t> id(100), colour(10);
    id.book_malloc_wf(100, 112);
    colour.book_malloc_wf(100, 112);
    id.book_free(100, 112, true);
    // The last argument decides whether the free also lowers the live count. The id passes true
    // and the colour passes false.
    colour.book_free(100, 112, false);
    EXPECT_EQ(printed(id.current), "0;0;0");
    EXPECT_EQ(printed(id.allocated), "100;112;1");
    EXPECT_EQ(printed(id.freed), "100;112;1");
    EXPECT_EQ(printed(id.peak), "100;112");
    EXPECT_EQ(printed(id.in_use), "0;0");
    // Two bookings, and 2 / 100 = 0.
    EXPECT_EQ(printed(id.records), "2;0");
    // A colour keeps its live count after the free.
    EXPECT_EQ(printed(colour.current), "0;0;1");
    EXPECT_EQ(printed(colour.freed), "100;112;0");
}

TEST_F(StatsTest, PeakFollowsSizeAndTotSizeSeparatelyAndNeverFalls) {
    KelMemStats<std::int64_t> s;
    s.book_malloc_wf(100, 200);
    s.book_free(100, 200, true);
    s.book_malloc_wf(150, 160);
    // Size peaks at 150 from the second block, while total size keeps 200 from the first. Each
    // column keeps its own maximum.
    EXPECT_EQ(printed(s.peak), "150;200");
    s.book_free(150, 160, true);
    EXPECT_EQ(printed(s.peak), "150;200");
}

TEST_F(StatsTest, NoFreeBookingsRunInTheirOwnCounters) {
    KelMemStats<std::uint64_t> s;
    s.book_malloc_nf(50, 56);
    s.book_malloc_nf(10, 16);
    // 50 + 10 = 60 bytes and 56 + 16 = 72 in total, over two bookings. current is untouched.
    EXPECT_EQ(printed(s.nofree), "60;72;2");
    EXPECT_EQ(printed(s.nofree_total), "60;72");
    EXPECT_EQ(printed(s.in_use), "60;72");
    EXPECT_EQ(printed(s.current), "0;0;0");
    // The live no-free figures are cleared, while the running total stays.
    s.reset_live();
    EXPECT_EQ(printed(s.nofree), "0;0;0");
    EXPECT_EQ(printed(s.nofree_total), "60;72");
    s.reset_all_but_totals();
    EXPECT_EQ(printed(s.nofree_total), "0;0");
    EXPECT_EQ(printed(s.in_use), "0;0");
    // The records counter still shows both bookings.
    EXPECT_EQ(printed(s.records), "2;0");
}

TEST_F(StatsTest, ThirtyTwoBitCountersWrapLikeTheirType) {
    KelMemStats<int> colour;
    colour.book_malloc_wf(INT_MAX, 0);
    colour.book_malloc_wf(1, 0);
    // INT_MAX + 1 wraps to INT_MIN.
    EXPECT_EQ(colour.current.size, INT_MIN);
    // A size of 4 GiB or more is taken modulo 2^32.
    colour.book_malloc_nf(std::uint64_t{1} << 32 | 5, 0);
    EXPECT_EQ(colour.nofree.size, 5);

    KelStatSize<unsigned> u;
    // sub(1, 2, 1) takes 1, 2 and 1 from zero, leaving −1, −2 and −1 in unsigned form.
    u.sub(1, 2, 1);
    EXPECT_EQ(printed(u), "4294967295;4294967294;4294967295");
    // The 64-bit counters of the trace set wrap the same way below zero.
    KelStatSize<std::uint64_t> g;
    g.sub(0, 0, 1);
    EXPECT_EQ(printed(g), "0;0;18446744073709551615");
}

// The record counter's quotient takes shortcuts for its owners' divisors; every type and divisor
// must still give what a plain division gives, at the edges of the type and in between.
template <typename T>
class RecordQuotientTest : public ::testing::Test {};
using CounterTypes = ::testing::Types<std::uint64_t, std::int64_t, int, unsigned>;
TYPED_TEST_SUITE(RecordQuotientTest, CounterTypes);

template <typename T>
T plain_quotient(T count, T divisor) {
    // A zero divisor must give 0, which is what scaled is expected to return then.
    return divisor == 0 ? T{0} : static_cast<T>(count / divisor);
}

TYPED_TEST(RecordQuotientTest, EdgePairsAndRandomPairsMatchPlainDivision) {
    using T = TypeParam;
    using L = std::numeric_limits<T>;
    std::vector<T> divisors = {0, 1, 2, 3, 7, 10, 16, 100, 999, 1000, 1001, 1024,
                               static_cast<T>(L::max() / 2), static_cast<T>(L::max() - 1), L::max()};
    if constexpr (L::is_signed) divisors.insert(divisors.end(), {-1, -10, -1000, L::min()});
    // Every power of two that is positive in the type.
    for (int k = 0; k < L::digits; ++k) divisors.push_back(static_cast<T>(T{1} << k));
    std::vector<T> counts = {0, 1, 9, 10, 11, 99, 100, 101, 999, 1000, 1001, 123456789,
                             static_cast<T>(L::max() - 1), L::max(), static_cast<T>(L::max() / 2),
                             static_cast<T>(L::max() / 2 + 1)};
    if constexpr (L::is_signed) counts.insert(counts.end(), {-1, -9, -10, -11, -1001, L::min()});
    for (T d : divisors)
        for (T delta : {T{0}, T{1}}) {
            // For each divisor, the counts d − 1, d, d and d + 1, built with stat_detail's
            // helpers.
            counts.push_back(stat_detail::minus(d, static_cast<std::uint64_t>(delta)));
            counts.push_back(stat_detail::plus(d, static_cast<std::uint64_t>(delta)));
        }
    // A fixed seed repeats the same pairs on every run. Shifting by a random amount spreads the
    // values from full width down to small numbers.
    std::mt19937_64 random(13);
    for (int i = 0; i < 2000; ++i) {
        divisors.push_back(static_cast<T>(random() >> (random() % 64)));
        counts.push_back(static_cast<T>(random() >> (random() % 64)));
    }
    for (T d : divisors) {
        KelStatRec<T> rec(d);
        for (T c : counts) {
            if constexpr (L::is_signed)
                if (d == -1 && c == L::min()) continue;  // not representable
            rec.count = c;
            ASSERT_EQ(rec.scaled(), plain_quotient(c, d)) << c << " / " << d;
        }
    }
}

TYPED_TEST(RecordQuotientTest, QuotientFollowsTheCountStepByStepAcrossWrapAround) {
    using T = TypeParam;
    using L = std::numeric_limits<T>;
    std::mt19937_64 random(7);
    for (T d : {T{10}, T{100}, T{1000}, T{7}, T{1}}) {
        KelStatRec<T> rec(d);
        // Runs of increments from random starts, the last run through the top of the type.
        for (int run = 0; run < 40; ++run) {
            // The last run starts 2500 below the type's maximum, so its 5000 increments carry the
            // count past the top. The other runs start at random counts.
            rec.count = run == 39 ? static_cast<T>(L::max() - 2500) : static_cast<T>(random());
            for (int step = 0; step < 5000; ++step) {
                rec.increment();
                // Checked after every step, so a quotient that falls behind the count at any
                // boundary fails at once.
                ASSERT_EQ(rec.scaled(), plain_quotient(rec.count, d)) << rec.count << " / " << d;
            }
        }
    }
}

}  // namespace
}  // namespace kel
