// Synthetic scenarios: a realistic mix of records for benchmarks, the same lines for the same
// seed on every machine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kelwrite {

// Hands exactly `lines` scenario lines to sink. With live > 0 the mix is a steady state: frees
// keep the number of live allocations near `live`, memory ids are reset or freed now and then,
// and processes, objects and query ids stay a fixed few, so that what a replay must hold does
// not grow with the length of the trace. live 0 is the default mix.
void synthesize(std::uint64_t lines, std::uint64_t seed,
                const std::function<void(const std::string&)>& sink, std::uint64_t live = 0);

}  // namespace kelwrite
