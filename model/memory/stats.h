// Statistics counters of the memory model: a size triple, a size pair and a record counter, each
// over one integer type, and the set of eight that every booked entity carries. Arithmetic is
// done modulo the width of the type, for the signed types as well: a damaged trace can drive
// any counter below zero or past its maximum, and must not make the replay undefined.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "rows/sink.h"

namespace kel {

namespace stat_detail {

template <typename T>
T plus(T a, std::uint64_t b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}

template <typename T>
T minus(T a, std::uint64_t b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
}

}  // namespace stat_detail

template <typename T>
class KelStatBase {
public:
    virtual ~KelStatBase() = default;
    virtual void reset() = 0;
    // Adds the counter's columns to the row.
    virtual void add_to(rows::CellRow& row) const = 0;
};

template <typename T>
class KelStatSize : public KelStatBase<T> {
public:
    void reset() override { size = tot_size = count = 0; }
    void add_to(rows::CellRow& row) const override { row.add(size, tot_size, count); }
    void add(std::uint64_t s, std::uint64_t t, std::uint64_t n) {
        size = stat_detail::plus(size, s);
        tot_size = stat_detail::plus(tot_size, t);
        count = stat_detail::plus(count, n);
    }
    void sub(std::uint64_t s, std::uint64_t t, std::uint64_t n) {
        size = stat_detail::minus(size, s);
        tot_size = stat_detail::minus(tot_size, t);
        count = stat_detail::minus(count, n);
    }

    T size = 0, tot_size = 0, count = 0;
};

template <typename T>
class KelStatPeak : public KelStatBase<T> {
public:
    void reset() override { size = tot_size = 0; }
    void add_to(rows::CellRow& row) const override { row.add(size, tot_size); }
    void add(std::uint64_t s, std::uint64_t t) {
        size = stat_detail::plus(size, s);
        tot_size = stat_detail::plus(tot_size, t);
    }
    void sub(std::uint64_t s, std::uint64_t t) {
        size = stat_detail::minus(size, s);
        tot_size = stat_detail::minus(tot_size, t);
    }
    // Size and tot_size peak independently of each other.
    void raise_to(const KelStatSize<T>& now) {
        size = std::max(size, now.size);
        tot_size = std::max(tot_size, now.tot_size);
    }

    T size = 0, tot_size = 0;
};

template <typename T>
class KelStatRec : public KelStatBase<T> {
public:
    explicit KelStatRec(T d) : divisor(d) {}
    void reset() override { count = 0; }
    void add_to(rows::CellRow& row) const override { row.add(count, scaled()); }
    // Every owner divides by 10, 100 or 1000. Named as constants they become a multiplication;
    // a division by the run-time divisor costs tens of cycles, and a memory row prints six.
    T scaled() const {
        switch (divisor) {
        case 10: return static_cast<T>(count / T{10});
        case 100: return static_cast<T>(count / T{100});
        case 1000: return static_cast<T>(count / T{1000});
        case 0: return T{0};
        default: return static_cast<T>(count / divisor);
        }
    }
    void increment() { count = stat_detail::plus(count, 1); }

    T count = 0;
    T divisor;
};

// The divisor of the record counter when the owner names none: the trace set's counts in
// thousands, per process and memory id in hundreds, per colour in tens.
template <typename T>
constexpr T default_divisor() {
    if constexpr (std::is_same_v<T, std::uint64_t>) return 1000;
    if constexpr (std::is_same_v<T, std::int64_t>) return 100;
    return 10;
}

template <typename T>
class KelMemStats {
public:
    explicit KelMemStats(T divisor = 0) : records(divisor != 0 ? divisor : default_divisor<T>()) {}

    // Live memory of allocations with free.
    KelStatSize<T> current;
    KelStatSize<T> allocated;
    KelStatSize<T> freed;
    // Live memory of allocations without free.
    KelStatSize<T> nofree;
    KelStatPeak<T> peak;
    KelStatPeak<T> nofree_total;
    KelStatRec<T> records;
    // Live memory with and without free.
    KelStatPeak<T> in_use;

    void book_malloc_wf(std::uint64_t s, std::uint64_t t) {
        current.add(s, t, 1);
        allocated.add(s, t, 1);
        peak.raise_to(current);
        in_use.add(s, t);
        records.increment();
    }
    void book_malloc_nf(std::uint64_t s, std::uint64_t t) {
        nofree.add(s, t, 1);
        nofree_total.add(s, t);
        in_use.add(s, t);
        records.increment();
    }
    // counted: whether the release also lowers the live count and raises the freed count. A
    // colour's counts, and any count on an in-place shrink, stay as they are.
    void book_free(std::uint64_t s, std::uint64_t t, bool counted) {
        const std::uint64_t n = counted ? 1 : 0;
        current.sub(s, t, n);
        freed.add(s, t, n);
        in_use.sub(s, t);
        records.increment();
    }
    // What a free id leaves at zero.
    void reset_live() {
        current.reset();
        nofree.reset();
    }
    // What a reset id leaves at zero: all but allocated, freed and records.
    void reset_all_but_totals() {
        reset_live();
        nofree_total.reset();
        peak.reset();
        in_use.reset();
    }
};

}  // namespace kel
