/*
 * Defaults: silent, and a semicolon as both separators.
 */
#include "tracefmt/settings.h"

namespace kel {
int debug_level = 0;
char field_separator = ';';
char objfun_separator = ';';
}  // namespace kel
