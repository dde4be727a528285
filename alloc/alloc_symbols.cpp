// The list of public entry points, shown by kel under VORN_DISPLAY_ALLOC_SYMBOLS. It grows as
// entry points are added; the null entry stays last.
#include "alloc/kel_alloc.h"

namespace {
const void* const symbols[] = {
    nullptr,
};
}  // namespace

extern "C" const void* const* kel_alloc_symbol_list(void) { return symbols; }
