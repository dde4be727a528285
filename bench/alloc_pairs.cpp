// The churn of bench_alloc without the benchmark library, for instruction counts: allocate/free
// pairs of 16 to 512 bytes over a sliding window of 1024 blocks in group zero, untraced, or
// through glibc with "glibc" as second argument. Argument: pairs (default 200000).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc/kel_alloc.h"

namespace {

constexpr std::size_t kWindow = 1024;
const char kLocation[] = "alloc_pairs.c@1";

template <class Alloc, class Free>
unsigned long churn(long pairs, Alloc allocate, Free release) {
    void* window[kWindow];
    std::uint64_t seed = 42;
    auto size = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<long>(16 + (seed >> 33) % 497);
    };
    for (void*& p : window) p = allocate(size());
    unsigned long sum = 0;
    for (long i = 0; i < pairs; ++i) {
        void*& slot = window[static_cast<std::size_t>(i) % kWindow];
        release(slot);
        slot = allocate(size());
        sum += reinterpret_cast<std::uintptr_t>(slot) & 0xff;
    }
    for (void* p : window) release(p);
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    const long pairs = argc > 1 ? std::atol(argv[1]) : 200000;
    const bool glibc = argc > 2 && std::strcmp(argv[2], "glibc") == 0;
    const unsigned long sum =
        glibc ? churn(
                    pairs, [](long n) { return std::malloc(static_cast<std::size_t>(n)); },
                    [](void* p) { std::free(p); })
              : churn(
                    pairs,
                    [](long n) {
                        return mal_allocater(n, kLocation, MAL_GROUP_ZERO | MAL_WITH_FREE, 0,
                                             nullptr);
                    },
                    [](void* p) { mal_free_loc(p, kLocation); });
    std::printf("%lu\n", sum);
    return 0;
}
