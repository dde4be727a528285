#include "db/report.h"
#include "db/report_text.h"

namespace kel::db {
std::string html_report(const std::vector<RunReport>&, int) { return "<!doctype html>"; }
}  // namespace kel::db
