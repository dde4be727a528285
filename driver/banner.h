// The usage text, the version banner and the allocator's entry-point listing.
#pragma once

#include <cstdio>

namespace kel {

void print_usage(std::FILE* out);
// The banner; with config_spec the build's configuration lines follow it.
void print_banner(std::FILE* out, bool config_spec);
void print_alloc_symbols(std::FILE* out);

}  // namespace kel
