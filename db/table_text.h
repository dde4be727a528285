// Result sets as text: an aligned table for people, or CSV (RFC 4180 quoting) for programs.
#pragma once

#include <string>

#include "db/engine.h"

namespace kel::db {

std::string aligned_table(const ResultSet& r);
std::string csv_table(const ResultSet& r);

}  // namespace kel::db
