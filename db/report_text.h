// Helpers shared by the report's writers: text escaping and the report's orderings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/report.h"

namespace kel::db {

// Characters of a text from the trace that the page and the JSON report show; longer texts are
// cut there with "...". Terminal columns are narrower.
inline constexpr std::size_t kTextLimit = 400;
// What a leak figure counts, in the words `kel-db report --help` defines: memory without free
// goes only with its memory id and is never a leak.
inline constexpr const char* kLeakWords = "with free not freed by the end of the trace";
// Bytes read of a text from the database: enough for kTextLimit characters and the sign that
// there were more, so that a huge field is never held whole, let alone once per chart.
inline constexpr std::size_t kTextBytes = 4 * (kTextLimit + 1);

// A text as the report holds it: at most `most` bytes from its start, cut at a character's start
// so that it stays UTF-8 where it is stored again.
std::string held_text(std::string_view s, std::size_t most = kTextBytes);

// Texts from a trace are bytes; invalid UTF-8 becomes U+FFFD so JSON and HTML stay valid.
std::string utf8(std::string_view s);
// Valid UTF-8 of at most `width` characters, the last three "..." when the text was longer.
std::string cut_text(std::string_view s, std::size_t width = kTextLimit);
// Control characters (C0, DEL, C1) as visible escapes such as \x1b or \u009b, so a text from the
// trace can neither move the cursor nor retitle or clear a terminal. Expects valid UTF-8.
std::string visible(std::string_view s);
std::string json_string(std::string_view s);
std::string html_escape(std::string_view s);
// One line for a terminal: line breaks and tabs become blanks, other control characters are
// made visible, cut to `width` characters with "...".
std::string one_line(std::string_view s, std::size_t width);

enum class SiteOrder { bytes, calls, temporary };
std::vector<Site> top_sites(const std::vector<Site>& sites, SiteOrder order, int top);
// Ids, colours or sessions with memory, largest first; `more` gets how many were left out.
std::vector<MemoryId> top_ids(const std::vector<MemoryId>& ids, int top, std::size_t& more);
std::vector<Session> top_sessions(const std::vector<Session>& s, int top, std::size_t& more);

}  // namespace kel::db
