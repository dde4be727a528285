/*
 * Reads one trace header XML document through Expat into a kel_hdr model. The Expat callbacks send
 * every start tag, end tag and text run to the handler on top of element_stack. kel_hdr pushes
 * itself in its constructor. Each entry and kelfile it creates pushes itself too, so the tags
 * nested inside it reach it until its own closing tag pops it. Attribute values are taken by
 * position and turned from UTF-8 back into the recorded single bytes, and numbers are read with
 * saturating helpers.
 */
#include "tracefmt/header.h"

#include <expat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>

#include "platform/platform.h"

namespace kel {

// Shared by every handler in the process; ~kel_hdr strips its own handlers from it so the next
// header starts on an empty stack.
std::vector<element*> element_stack;

namespace {

// The header declares ISO-8859-1 and holds the traced program's bytes as they were; Expat hands
// them over as UTF-8. Code points below 256 go back to the single bytes the recorder wrote.
std::string recorded_bytes(const char* utf8) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(utf8);
    while (*p) {
        // Lead bytes 0xC2 and 0xC3 with a continuation byte encode U+0080 to U+00FF, e.g. C3 A9
        // gives (3 << 6) | 0x29 = 0xE9. The mask test on p[1] also fails on the terminating zero,
        // so the loop never reads past the end. Longer sequences pass through byte by byte.
        if (p[0] >= 0xC2 && p[0] <= 0xC3 && (p[1] & 0xC0) == 0x80) {
            out += static_cast<char>(((p[0] & 0x03) << 6) | (p[1] & 0x3F));
            p += 2;
        } else {
            out += static_cast<char>(*p++);
        }
    }
    return out;
}

// The reader takes attribute values by position only; a missing one reads as empty.
const char* value_at(const char** attrs, int pos) {
    if (!attrs) return "";
    // Expat gives name/value pairs ended by a null name, so each earlier pair is checked first;
    // with one attribute, pos 1 meets the null attrs[2] and reads as empty.
    for (int i = 0; i < pos; ++i)
        if (!attrs[2 * i]) return "";
    if (!attrs[2 * pos]) return "";
    return attrs[2 * pos + 1] ? attrs[2 * pos + 1] : "";
}

std::string text_at(const char** attrs, int pos) { return recorded_bytes(value_at(attrs, pos)); }

// Only for debug output; an empty stack shows as an empty name.
const std::string& top_name() {
    static const std::string none;
    return element_stack.empty() ? none : element_stack.back()->handler_name();
}

}  // namespace

// Skips leading white space and reads an optional sign, then digits until the first non-digit; no
// digits at all gives 0.
std::int64_t kel_atoll(const char* s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = *s++ == '-';
    std::uint64_t v = 0;
    // The magnitude limit is one larger for a negative number, so INT64_MIN itself is reachable.
    const std::uint64_t cap = neg ? static_cast<std::uint64_t>(INT64_MAX) + 1 : INT64_MAX;
    for (; *s >= '0' && *s <= '9'; ++s) {
        const unsigned d = static_cast<unsigned>(*s - '0');
        // Once the next digit would pass cap the value sticks at cap, and every later digit keeps
        // it there, so "99999999999999999999" reads as INT64_MAX.
        v = (v > (cap - d) / 10) ? cap : v * 10 + d;
    }
    // The unsigned negation and cast turn a magnitude of 2^63 into INT64_MIN without signed
    // overflow.
    return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

// Keeps the low 32 bits of the saturated value, so "4294967295" becomes -1.
int kel_atoi(const char* s) { return static_cast<int>(static_cast<std::uint32_t>(kel_atoll(s))); }

void element::push() {
    element_stack.push_back(this);
    if (debug_level) std::cerr << "\t\tpush " << name_ << '\n';
}

void element::pop() {
    // Searches from the top so the innermost occurrence is removed; handlers above it stay, and a
    // handler not on the stack changes nothing.
    const auto it = std::find(element_stack.rbegin(), element_stack.rend(), this);
    if (it != element_stack.rend()) element_stack.erase(std::next(it).base());
    if (debug_level) std::cerr << "\t\tpop  " << name_ << '\n';
}

void elem::set_attrs(const char** attrs) {
    name = text_at(attrs, 0);
    size = kel_atoi(value_at(attrs, 1));
}

// Pushed at construction, so the elem and format tags inside this entry come here rather than to
// kel_hdr.
entry::entry() : element("entry") { push(); }

void entry::set_attrs(const char** attrs) {
    // An empty first attribute yields the string's terminating zero as tag.
    tag = static_cast<unsigned char>(text_at(attrs, 0)[0]);
    name = text_at(attrs, 1);
    desc = text_at(attrs, 2);
}

void entry::startElement(const char* tag_name, const char** attrs) {
    if (std::strcmp(tag_name, "elem") == 0) {
        auto e = std::make_unique<elem>();
        e->set_attrs(attrs);
        // Fields keep document order; field_size indexes them by that position.
        fields.push_back(std::move(e));
    } else if (std::strcmp(tag_name, "format") == 0) {
        format = text_at(attrs, 0);
    } else if (debug_level) {
        std::cerr << "entry::startElemen: >>>>> Unknown tag '" << tag_name << "' \n";
    }
}

void entry::endElement(const char* tag_name) {
    // Only its own closing tag pops it; the closing tags of its children are ignored.
    if (std::strcmp(tag_name, "entry") == 0) pop();
}

kelfile::kelfile() : element("kelfile") { push(); }

void kelfile::startElement(const char* tag_name, const char** attrs) {
    if (std::strcmp(tag_name, "file") == 0) {
        file = text_at(attrs, 0);
    } else if (std::strcmp(tag_name, "size") == 0) {
        // Unsigned 64 bits; a negative text reads as 0 rather than as a huge size.
        const std::int64_t v = kel_atoll(value_at(attrs, 0));
        // Without this check, a negative text converted to uint64_t would read as a size near
        // 2^64.
        size = v < 0 ? 0 : static_cast<std::uint64_t>(v);
    } else if (debug_level) {
        std::cerr << "kelfile::set_attrs >>>>>>>>>> Unknown tag '" << tag_name << "' \n";
    }
}

void kelfile::endElement(const char* tag_name) {
    if (std::strcmp(tag_name, "kelfile") == 0) pop();
}

kel_hdr::kel_hdr(XML_Parser parser, std::string path, std::string run_description)
    : element("kel_hdr"),
      description(std::move(run_description)),
      parser_(parser),
      path_(std::move(path)) {
    // A FIFO named like a header would block the run; only a regular file is read.
    file_ = platform::open_regular(-1, path_.c_str(), &refusal_);
    // Kept at once because the output and push calls that follow may change errno.
    if (!file_) open_errno_ = errno;
    push();
}

kel_hdr::~kel_hdr() {
    // A document that ended early leaves its handlers open; the next header starts clean.
    std::erase_if(element_stack, [this](element* e) {
        if (e == this) return true;
        for (const auto& en : entries)
            if (en.get() == e) return true;
        for (const auto& f : files)
            if (f.get() == e) return true;
        return false;
    });
    if (file_) std::fclose(file_);
}

int kel_hdr::read_header() {
    if (!file_) {
        if (refusal_)
            std::cerr << "header file " << path_ << " is skipped: " << refusal_ << '\n';
        else
            std::cerr << "header file " << path_ << " cannot be opened: "
                      << std::strerror(open_errno_) << '\n';
        // A refused path and a failed open both return 3; refused() and opened() tell them apart.
        return 3;
    }
    std::string content;
    char chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) content.append(chunk, n);

    return parse_document(content.data(), content.size());
}

int kel_hdr::parse_document(const char* data, std::size_t size) {
    // Not final: a document cut off by a process that died still parses without error.
    std::size_t off = 0;
    XML_Status status = XML_STATUS_OK;
    do {
        // XML_Parse takes an int length, so larger documents go in pieces of at most INT_MAX
        // bytes. An empty document makes one call with 0 bytes.
        const std::size_t part = std::min<std::size_t>(size - off, INT_MAX);
        status = XML_Parse(parser_, data + off, static_cast<int>(part), 0);
        off += part;
    } while (status == XML_STATUS_OK && off < size);

    if (status != XML_STATUS_OK) {
        const XML_Error code = XML_GetErrorCode(parser_);
        const XML_LChar* text = XML_ErrorString(code);
        std::cerr << (text ? text : "") << " at line " << XML_GetCurrentLineNumber(parser_) << '\n';
        return 2;
    }
    // Without a kel element nothing was recorded, so this counts as an XML error.
    if (root_seen) return 0;
    std::cerr << "header file " << path_ << " holds no kel element\n";
    return 2;
}

int kel_hdr::field_size(int tag, int index) const {
    // Only a binary trace has widths; a text trace and an unknown tag both give 0.
    if (filetype != "bin") return 0;
    const auto it = entry_by_tag.find(tag);
    if (it == entry_by_tag.end()) return 0;
    const auto& fields = it->second->fields;
    // For tag 'a' with 7 fields, index 7 gives kUndescribedWidth (-1) rather than a width.
    if (index < 0 || static_cast<std::size_t>(index) >= fields.size()) return kUndescribedWidth;
    return fields[static_cast<std::size_t>(index)]->size;
}

void kel_hdr::write_run_row(std::ostream& out) const {
    const char s = field_separator;
    // One row of run columns, ending with no line break; the caller ends the row.
    out << runid << s << pid << s << format_time(start_secs, start_nsecs) << s
        << format_time(end_secs, end_nsecs) << s << progname << s << kvr << s << pacc << s
        << hostname << s << user << s << description << s << m_entry << s << mem_block << s
        << m_group;
}

std::string kel_hdr::cut_off_reason() const {
    std::string why;
    // A recorder that stopped early is reported even when the header has its end.
    if (std::find(trace_notes.begin(), trace_notes.end(), kRecorderStoppedNote) != trace_notes.end())
        why = "the recorder stopped early";
    else if (!end_seen)
        why = std::find(trace_notes.begin(), trace_notes.end(), kCompletedByKelRunNote) != trace_notes.end()
                  ? "the process died without ending its trace (header completed by kel-run)"
                  : "the header has no end: the process ended without ending its trace";
    else
        return why;
    // The recorder's error notes follow the reason, e.g. "reason: first; second". A trace that
    // ended has returned empty before this point.
    for (std::size_t i = 0; i < errors.size(); ++i) why += (i ? "; " : ": ") + errors[i];
    return why;
}

void kel_hdr::dump_entries() const {
    if (!debug_level) return;
    for (const auto& e : entries) {
        std::cerr << "tag: " << e->tag << " entry_name: " << e->name << '\n'
                  << " desc: " << e->desc << " format: " << e->format << '\n';
        for (const auto& f : e->fields) std::cout << "  name: " << f->name << " size: " << f->size << '\n';
    }
}

void kel_hdr::add_recovered_file(std::string file, std::uint64_t size) {
    auto f = std::make_unique<kelfile>();
    // The kelfile constructor pushes it; left there, it would sit on top of the stack and take
    // every later tag meant for kel_hdr.
    std::erase(element_stack, f.get());  // not an open element of the document
    f->file = std::move(file);
    f->size = size;
    files.push_back(std::move(f));
}

void kel_hdr::startElement(const char* name, const char** attrs) {
    if (debug_level) std::cerr << ">tag: " << name << '\n';
    const std::string n = name;
    const char* first = value_at(attrs, 0);
    if (n == "filetype") {
        filetype = recorded_bytes(first);
    } else if (n == "version") {
        version = kel_atoi(first);
    } else if (n == "al_alloc" || n == "entries") {
    } else if (n == "m_entry") {
        m_entry = kel_atoi(first);
    } else if (n == "mem_block") {
        mem_block = kel_atoi(first);
    } else if (n == "m_group") {
        m_group = kel_atoi(first);
    } else if (n == "entry") {
        auto e = std::make_unique<entry>();
        entry* raw = e.get();
        entries.push_back(std::move(e));
        raw->set_attrs(attrs);
        // A later entry with the same tag takes over the map slot, while both stay in entries.
        entry_by_tag[raw->tag] = raw;
    } else if (n == "kelfile") {
        // Pushed by its constructor, so its file and size children go to it.
        files.push_back(std::make_unique<kelfile>());
    } else if (n == "endianess") {
        // Any value not starting with 'l', including an empty one, means big-endian.
        little_endian = first[0] == 'l';
    } else if (n == "pid") {
        pid = kel_atoi(first);
    } else if (n == "image") {
        // A later image of the same process (after an exec) is a trace set of its own: its
        // number goes above every process id, so its rows are never taken for the first's.
        const int number = kel_atoi(first);
        // For pid 4321 and image 2, the pid becomes 20004321. A second image element finds pid at
        // or above kImageStep and changes nothing, and 200 * kImageStep plus a pid below
        // kImageStep still fits in int.
        if (number > 0 && number <= kMaxImage && pid >= 0 && pid < kImageStep)
            pid += number * kImageStep;
    } else if (n == "error" || n == "trace") {
        auto& notes = n == "error" ? errors : trace_notes;
        constexpr std::size_t kept_notes = 8, note_bytes = 200;
        // Only the first eight notes of each kind are kept, each cut to 200 bytes.
        if (notes.size() < kept_notes) {
            // A note reaches a CSV row as its last field: a line break there would end the row.
            std::string note = recorded_bytes(first).substr(0, note_bytes);
            for (char& ch : note)
                if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
            notes.push_back(std::move(note));
        }
    } else if (n == "time_start") {
        start_seen = true;
        start_secs = kel_atoll(first);
        start_nsecs = kel_atoll(value_at(attrs, 1));
    } else if (n == "time_end") {
        end_seen = true;
        end_secs = kel_atoll(first);
        end_nsecs = kel_atoll(value_at(attrs, 1));
    } else if (n == "progname") {
        progname = recorded_bytes(first);
    } else if (n == "runid") {
        runid = recorded_bytes(first);
    } else if (n == "user") {
        user = recorded_bytes(first);
    } else if (n == "kvr") {
        kvr = recorded_bytes(first);
    } else if (n == "pacc") {
        pacc = recorded_bytes(first);
    } else if (n == "hostname") {
        hostname = recorded_bytes(first);
    } else if (n == "kel") {
        root_seen = true;
    } else if (debug_level) {
        std::cerr << "kel_hdr::startElement >>>> Unknown tag '" << name << "' \n";
    }
}

void kel_hdr::endElement(const char* name) {
    if (debug_level) std::cerr << "<tag: " << name << '\n';
    if (std::strcmp(name, "kel") == 0) {
        // The kel_hdr handler leaves the stack only at the root's closing tag.
        pop();
        root_seen = true;
    }
}

void kel_start_element(void*, const char* name, const char** attrs) {
    if (debug_level) std::cerr << "startElement: " << " '" << name << "'" << " from '" << top_name() << "'\n";
    // The user data pointer is unused; a tag arriving when no handler is open is dropped.
    if (!element_stack.empty()) element_stack.back()->startElement(name, attrs);
}

void kel_end_element(void*, const char* name) {
    if (debug_level) std::cerr << "endElement: " << " '" << name << "'" << " from '" << top_name() << "'\n";
    if (!element_stack.empty()) element_stack.back()->endElement(name);
}

void kel_character_data(void*, const char* text, int len) {
    if (debug_level) {
        std::cerr << "userdata: ";
        std::cerr.write(text, len);
        std::cerr << '\n';
    }
    if (!element_stack.empty()) element_stack.back()->characterData(text, len);
}

XML_Parser create_header_parser() {
    // Null encoding leaves Expat to take the document's declared encoding, and null memory
    // functions select Expat's defaults; a failed creation returns null.
    XML_Parser p = XML_ParserCreate_MM(nullptr, nullptr, nullptr);
    if (!p) return nullptr;
    XML_SetElementHandler(p, kel_start_element, kel_end_element);
    XML_SetCharacterDataHandler(p, kel_character_data);
    return p;
}

std::string format_time(std::int64_t seconds, std::int64_t nanoseconds) {
    // Seconds are cut to their low 32 bits, and milliseconds are the nanoseconds divided by 10^6.
    const auto secs = static_cast<std::uint32_t>(seconds);
    const auto ms = static_cast<std::uint32_t>(nanoseconds) / 1000000u;
    const platform::LocalTime t = platform::local_time(secs);
    const auto two = [](int v) { return v >= 0 && v < 100; };
    // The fast path runs only when every part fits its fixed width; 4+2+2+2+2+2+3 digits plus 6
    // separators make the 23 characters.
    if (t.year >= 0 && t.year < 10000 && two(t.month) && two(t.day) && two(t.hour) &&
        two(t.minute) && two(t.second) && ms < 1000) {
        // Time stamps come every few records: fixed widths, written without the printf machinery.
        std::string text(23, '\0');
        char* p = text.data();
        const auto put = [&p](int v, int width, char after) {
            auto u = static_cast<unsigned>(v);
            // Writes digits right to left, so a short value is padded with leading zeros.
            for (int i = width - 1; i >= 0; --i, u /= 10) p[i] = static_cast<char>('0' + u % 10);
            p += width;
            if (after) *p++ = after;
        };
        put(t.year, 4, '-');
        put(t.month, 2, '-');
        put(t.day, 2, ' ');
        put(t.hour, 2, ':');
        put(t.minute, 2, ':');
        put(t.second, 2, '.');
        put(static_cast<int>(ms), 3, 0);
        return text;
    }
    // Out-of-range parts, such as a negative field, take the slower snprintf path, which can write
    // wider text.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03u", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, ms);
    return buf;
}

}  // namespace kel
