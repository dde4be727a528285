// A small JSON reader for tests: enough to walk the report's document. Throws on bad input.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kel::test {

// A parsed JSON value whose kind says which member holds it: b, n, s, items or fields; the others
// keep their defaults. Numbers are kept only as 64-bit integers.
struct Json {
    enum Kind { null, boolean, number, string, array, object } kind = null;
    bool b = false;
    std::int64_t n = 0;
    std::string s;
    std::vector<Json> items;
    std::map<std::string, Json> fields;

    // Throws with the key's name instead of returning a default, so a missing key or a non-object
    // fails the test visibly.
    const Json& operator[](const std::string& k) const {
        const auto it = fields.find(k);
        if (kind != object || it == fields.end()) throw std::runtime_error("no key " + k);
        return it->second;
    }
    const Json& operator[](std::size_t i) const {
        if (kind != array || i >= items.size()) throw std::runtime_error("no item " + std::to_string(i));
        return items[i];
    }
    bool has(const std::string& k) const { return kind == object && fields.count(k) > 0; }

    // The whole text must be one value followed only by whitespace; anything after it throws.
    static Json parse(const std::string& text) {
        std::size_t p = 0;
        Json j = value(text, p);
        ws(text, p);
        if (p != text.size()) throw std::runtime_error("trailing bytes in JSON");
        return j;
    }

private:
    static void ws(const std::string& t, std::size_t& p) {
        while (p < t.size() && (t[p] == ' ' || t[p] == '\n' || t[p] == '\r' || t[p] == '\t')) ++p;
    }
    static void expect(const std::string& t, std::size_t& p, char c) {
        ws(t, p);
        if (p >= t.size() || t[p] != c) throw std::runtime_error(std::string("expected ") + c);
        ++p;
    }
    static std::string str(const std::string& t, std::size_t& p) {
        expect(t, p, '"');
        std::string out;
        while (p < t.size() && t[p] != '"') {
            if (t[p] == '\\') {
                // A backslash at the very end leaves the loop, and the closing expect then throws.
                if (++p >= t.size()) break;
                const char e = t[p++];
                if (e == 'n') out += '\n';
                else if (e == 't') out += '\t';
                else if (e == 'r') out += '\r';
                else if (e == 'u') {
                    // stoul throws on a non-hex start; when fewer than four characters are left,
                    // substr just returns fewer.
                    const unsigned cp = static_cast<unsigned>(std::stoul(t.substr(p, 4), nullptr, 16));
                    p += 4;
                    if (cp < 0x80) out += static_cast<char>(cp);
                    else if (cp < 0x800) {
                        out += static_cast<char>(0xC0 | (cp >> 6));
                        out += static_cast<char>(0x80 | (cp & 0x3F));
                    } else {
                        out += static_cast<char>(0xE0 | (cp >> 12));
                        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                        out += static_cast<char>(0x80 | (cp & 0x3F));
                    }
                } else out += e;
            } else {
                // Raw control bytes are refused, so a line break inside a string must arrive
                // escaped.
                if (static_cast<unsigned char>(t[p]) < 0x20) throw std::runtime_error("control byte in string");
                out += t[p++];
            }
        }
        expect(t, p, '"');
        return out;
    }
    // Chooses by the first non-blank character, recursing for objects and arrays; whatever is not
    // a string, true, false or null is read as a number.
    static Json value(const std::string& t, std::size_t& p) {
        ws(t, p);
        if (p >= t.size()) throw std::runtime_error("JSON ends early");
        Json j;
        const char c = t[p];
        if (c == '{') {
            j.kind = object;
            ++p;
            ws(t, p);
            if (p < t.size() && t[p] == '}') return ++p, j;
            for (;;) {
                const std::string k = str(t, p);
                expect(t, p, ':');
                // A repeated key throws instead of replacing the earlier value.
                if (!j.fields.emplace(k, value(t, p)).second) throw std::runtime_error("duplicate key " + k);
                ws(t, p);
                if (p < t.size() && t[p] == ',') { ++p; continue; }
                expect(t, p, '}');
                return j;
            }
        }
        if (c == '[') {
            j.kind = array;
            ++p;
            ws(t, p);
            if (p < t.size() && t[p] == ']') return ++p, j;
            for (;;) {
                j.items.push_back(value(t, p));
                ws(t, p);
                if (p < t.size() && t[p] == ',') { ++p; continue; }
                expect(t, p, ']');
                return j;
            }
        }
        if (c == '"') {
            j.kind = string;
            j.s = str(t, p);
            return j;
        }
        if (t.compare(p, 4, "true") == 0) return p += 4, j.kind = boolean, j.b = true, j;
        if (t.compare(p, 5, "false") == 0) return p += 5, j.kind = boolean, j;
        if (t.compare(p, 4, "null") == 0) return p += 4, j;
        std::size_t used = 0;
        // stoll reads at most 24 bytes and stops where an integer cannot continue. "1.5" gives 1
        // and leaves ".5", which fails at the caller's next expect or at the trailing-bytes check.
        // A word with no digits makes stoll throw invalid_argument.
        j.n = std::stoll(t.substr(p, 24), &used);
        j.kind = number;
        p += used;
        return j;
    }
};

}  // namespace kel::test
