// Process-wide settings of the analyser, set once by the command line and read everywhere.
#pragma once

#include <cstdint>

namespace kel {

// 0 silent, 1 header and model diagnostics, 2 also one line per record.
extern int debug_level;
// Written between the columns of every CSV row.
extern char field_separator;
// Written between an object id and a function number inside context columns.
extern char objfun_separator;

}  // namespace kel
