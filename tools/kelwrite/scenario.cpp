/*
 * Turns scenario lines into recorder calls. Scenario::run_line splits a line into blank-separated
 * tokens with Line and handles the commands marker, hashloc, reserve and end directly. Any other
 * word must be a one-character record tag: its descriptor gives the fields, each parsed as a
 * 32-bit number, a pointer or the trailing string, and the recursive emit template passes them to
 * kel_emit. Location names are interned in file-scope state (arena, interned, overflow) that every
 * Scenario shares and that is never freed, so a name keeps one address for the whole process. On
 * failure run_line leaves the message in error_ and returns false.
 */
#include "tools/kelwrite/scenario.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>

#include "alloc/kel_alloc.h"
#include "tracefmt/records.h"

namespace kelwrite {
namespace {

// Location texts live in static storage so that, in a non-PIE build, a scenario gives the same
// location addresses on every run; the heap takes over only when the arena is full.
alignas(8) char arena[1 << 20];
// Bytes of the arena handed out; it stays a multiple of 8 because each entry is rounded up.
std::size_t arena_used = 0;
// Maps each location text to its address; entries are never removed, so a returned address stays
// valid and repeats for the same text.
std::map<std::string, const char*> interned;
// A deque, because emplace_back leaves existing elements in place, so c_str pointers of earlier
// overflow names stay valid.
std::deque<std::string> overflow;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One value of a record as kel_emit takes it: a 32-bit integer or a pointer-sized value.
struct Arg {
    // Chooses which member kel_emit receives: address for %p and string fields, number for
    // everything else.
    bool pointer = false;
    unsigned number = 0;
    const void* address = nullptr;
};

// kel_emit is variadic, so the call must be spelled with the right count and types; this
// builds it from the descriptor at run time, one field at a time.
template <class... A>
int emit(const char* format, const Arg* args, int n, A... values) {
    // Each step appends the next value, as unsigned or as const void*, until n reaches 0. For
    // fields %u %p: emit(f,a,2) calls emit(f,a+1,1,u), which calls emit(f,a+2,0,u,p), which calls
    // kel_emit(f,u,p). The constexpr branch caps the pack at kMaxFields values, so template
    // instantiation ends there.
    if constexpr (sizeof...(A) >= kel::kMaxFields) {
        (void)args;
        (void)n;
        return kel_emit(format, values...);
    } else {
        if (n == 0) return kel_emit(format, values...);
        if (args->pointer) return emit(format, args + 1, n - 1, values..., args->address);
        return emit(format, args + 1, n - 1, values..., args->number);
    }
}

// Holds a reference to the text, so that text must outlive the Line; run_line keeps it in a local
// for the whole call.
class Line {
  public:
    explicit Line(const std::string& s) : s_(s) {}

    // Returns an empty string once the line is used up; callers treat that as a missing value.
    std::string token() {
        skip_blanks();
        const std::size_t start = pos_;
        while (pos_ < s_.size() && !is_blank(s_[pos_])) ++pos_;
        return s_.substr(start, pos_ - start);
    }
    // Keeps blanks inside and at the end of the value, and leaves the line used up.
    std::string rest() {
        skip_blanks();
        std::string r = s_.substr(pos_);
        pos_ = s_.size();
        return r;
    }
    bool at_end() {
        skip_blanks();
        return pos_ == s_.size();
    }

  private:
    void skip_blanks() {
        while (pos_ < s_.size() && is_blank(s_[pos_])) ++pos_;
    }
    const std::string& s_;
    std::size_t pos_ = 0;
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A backslash as the last character reads c as 0 and is rejected in the default branch. \x00 is
// refused because the result is passed on as a C string, where a NUL would end it.
bool unescape(const std::string& in, std::string& out, std::string& error) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        const char c = i + 1 < in.size() ? in[++i] : 0;
        switch (c) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case '\\':
                out += '\\';
                break;
            case 'x': {
                const int hi = i + 1 < in.size() ? hex_digit(in[i + 1]) : -1;
                const int lo = i + 2 < in.size() ? hex_digit(in[i + 2]) : -1;
                if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) {
                    error = "\\x needs two hex digits, not 00";
                    return false;
                }
                // For \x41, hi 4 and lo 1 give 65, 'A'; i += 2 plus the loop's ++i step past both
                // digits.
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default:
                error = "unknown escape \\" + std::string(1, c);
                return false;
        }
    }
    return true;
}

// Decimal with an optional minus sign, or hexadecimal after 0x.
bool parse_number(const std::string& t, std::uint64_t& v) {
    std::size_t i = 0;
    const bool negative = !t.empty() && t[0] == '-';
    if (negative) ++i;
    int base = 10;
    // The prefix needs at least one digit after it: "0x" alone stays decimal and fails at 'x'.
    if (t.size() > i + 2 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Rejects an empty token and a lone "-".
    if (i == t.size()) return false;
    v = 0;
    for (; i < t.size(); ++i) {
        const int d = hex_digit(t[i]);
        if (d < 0 || d >= base) return false;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    // Negation is modulo 2^64: "-0x10" gives 2^64-16, and "-1" becomes 0xffffffff after parse_u32
    // truncates it.
    if (negative) v = 0 - v;
    return true;
}

bool parse_pointer(const std::string& t, const void*& p, std::string& error) {
    if (t == "(nil)") {
        p = nullptr;
        return true;
    }
    // A lone "@" is not a name; it falls through to parse_number and fails as a bad pointer. Names
    // take escapes, so "@a\x20b" names "a b".
    if (t.size() > 1 && t[0] == '@') {
        std::string name;
        if (!unescape(t.substr(1), name, error)) return false;
        p = intern_location(name);
        return true;
    }
    std::uint64_t v = 0;
    if (!parse_number(t, v)) {
        error = "bad pointer '" + t + "'";
        return false;
    }
    p = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(v));
    return true;
}

bool parse_u32(const std::string& t, unsigned& v, std::string& error) {
    std::uint64_t n = 0;
    if (!parse_number(t, n)) {
        error = "bad number '" + t + "'";
        return false;
    }
    // Keeps the low 32 bits: 0x100000001 gives 1.
    v = static_cast<unsigned>(n);
    return true;
}

}  // namespace

const char* intern_location(const std::string& name) {
    if (auto it = interned.find(name); it != interned.end()) return it->second;
    // Rounds the text plus its NUL up to a multiple of 8, keeping every entry 8-aligned: "abc"
    // needs 4 bytes and takes 8.
    const std::size_t need = (name.size() + 1 + 7) & ~std::size_t{7};
    const char* at;
    if (arena_used + need <= sizeof arena) {
        std::memcpy(arena + arena_used, name.c_str(), name.size() + 1);
        at = arena + arena_used;
        arena_used += need;
    } else {
        // Once the arena is full, later names that are short enough can still land in it, since
        // each name is checked against the space left.
        at = overflow.emplace_back(name).c_str();
    }
    interned.emplace(name, at);
    return at;
}

bool Scenario::run_line(const std::string& raw) {
    std::string text = raw;
    // Drops the carriage return of CRLF files; the stream is read in binary mode.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    Line line(text);
    const std::string word = line.token();
    // Blank lines give an empty first token. A # only starts a comment as the first character of
    // the first token, though blanks may come before it.
    if (word.empty() || word[0] == '#') return true;
    std::string s;

    if (word == "marker" || word == "hashloc") {
        if (!unescape(line.rest(), s, error_)) return false;
        // The text goes in as a %s argument, so a % inside it is not read as a format directive.
        if (word == "marker")
            kel_marker("%s", s.c_str());
        else
            kel_emit_hashloc(intern_location(s));
        return true;
    }
    if (word == "reserve") {
        unsigned id = 0, size = 0, colors = 0;
        const void* loc = nullptr;
        // Parsed in the order id, size, colours, location, then the rest of the line as the type
        // text; the first failure stops the chain and leaves its message.
        if (!parse_u32(line.token(), id, error_) || !parse_u32(line.token(), size, error_) ||
            !parse_u32(line.token(), colors, error_) || !parse_pointer(line.token(), loc, error_) ||
            !unescape(line.rest(), s, error_))
            return false;
        kel_emit_reserve_id(id, size, static_cast<const char*>(loc), s.c_str(),
                            static_cast<int>(colors));
        return true;
    }
    if (word == "end") {
        kel_trace_end();
        return true;
    }

    // Only one-character words are looked up; a longer unknown word gets the same error as an
    // unknown tag.
    const kel::kel_entry_desc* desc = word.size() == 1 ? kel::find_descriptor(word[0]) : nullptr;
    if (!desc) {
        error_ = "unknown record tag or command '" + word + "'";
        return false;
    }
    Arg args[kel::kMaxFields];
    for (int i = 0; i < desc->field_count; ++i) {
        const kel::kel_elem_desc& f = desc->fields[i];
        // A size-0 field is a string that takes the rest of the line, so any non-string field
        // after it finds the line used up and fails as missing.
        if (f.size == 0) {
            if (!unescape(line.rest(), s, error_)) return false;
            args[i] = {true, 0, s.c_str()};
            continue;
        }
        const std::string t = line.token();
        if (t.empty()) {
            error_ = std::string("missing value for field ") + f.name;
            return false;
        }
        bool ok;
        // Only %p fields are parsed as pointers; %d and %u both go through parse_u32.
        if (std::strcmp(f.conv, "%p") == 0) {
            args[i].pointer = true;
            ok = parse_pointer(t, args[i].address, error_);
        } else {
            ok = parse_u32(t, args[i].number, error_);
        }
        if (!ok) return false;
    }
    // Extra tokens are an error; after a string field at_end is always true.
    if (!line.at_end()) {
        error_ = "more values than record " + word + " has fields";
        return false;
    }
    emit(kel_record_format(desc->tag), args, desc->field_count);
    return true;
}

}  // namespace kelwrite
