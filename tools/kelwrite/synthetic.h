// Synthetic scenarios: a realistic mix of records for benchmarks, the same lines for the same
// seed on every machine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kelwrite {

// Hands exactly `lines` scenario lines to sink.
void synthesize(std::uint64_t lines, std::uint64_t seed,
                const std::function<void(const std::string&)>& sink);

}  // namespace kelwrite
