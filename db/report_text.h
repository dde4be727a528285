// Helpers shared by the report's writers: text escaping and the report's orderings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/report.h"

namespace kel::db {

// Texts from a trace are bytes; invalid UTF-8 becomes U+FFFD so JSON and HTML stay valid.
std::string utf8(std::string_view s);
std::string json_string(std::string_view s);
std::string html_escape(std::string_view s);
// One line: line breaks and tabs become blanks, cut to `width` characters with "...".
std::string one_line(std::string_view s, std::size_t width);

enum class SiteOrder { bytes, calls, temporary };
std::vector<Site> top_sites(const std::vector<Site>& sites, SiteOrder order, int top);
// Ids, colours or sessions with memory, largest first; `more` gets how many were left out.
std::vector<MemoryId> top_ids(const std::vector<MemoryId>& ids, int top, std::size_t& more);
std::vector<Session> top_sessions(const std::vector<Session>& s, int top, std::size_t& more);

}  // namespace kel::db
