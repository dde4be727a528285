// The trace header document reader: the header model kel_hdr, its element handlers, the
// process-wide handler stack, and the time text helper. Reads one header file through Expat;
// calls the platform layer for local time and the record layout for nothing but widths.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tracefmt/settings.h"

typedef struct XML_ParserStruct* XML_Parser;

namespace kel {

// Base of the XML element handlers. The handler on top of element_stack receives every start
// and end tag until it pops itself.
class element {
public:
    explicit element(std::string name) : name_(std::move(name)) {}
    virtual ~element() = default;
    virtual void set_attrs(const char** attrs) { (void)attrs; }
    virtual void startElement(const char* name, const char** attrs) {
        (void)name;
        (void)attrs;
    }
    virtual void endElement(const char* name) { (void)name; }
    virtual void characterData(const char* text, int len) {
        (void)text;
        (void)len;
    }
    const std::string& handler_name() const { return name_; }

protected:
    void push();
    void pop();

private:
    std::string name_;
};

// Handlers whose element is open, innermost last. Left empty between header files.
extern std::vector<element*> element_stack;

class elem : public element {
public:
    elem() : element("elem") {}
    void set_attrs(const char** attrs) override;
    std::string name;
    int size = 0;
};

class entry : public element {
public:
    entry();
    void set_attrs(const char** attrs) override;
    void startElement(const char* name, const char** attrs) override;
    void endElement(const char* name) override;

    int tag = 0;
    std::string name, desc, format;
    std::vector<std::unique_ptr<elem>> fields;
};

class kelfile : public element {
public:
    kelfile();
    void startElement(const char* name, const char** attrs) override;
    void endElement(const char* name) override;

    std::string file;
    // Unsigned 64 bits: data files of 2 GiB and more are described correctly.
    std::uint64_t size = 0;
};

// The trace note of a recorder that gave up writing (a full disk, a data file it could not
// open), and the one kel-run adds to the header of a process that died.
inline constexpr const char* kRecorderStoppedNote = "KEL has been stopped";
inline constexpr const char* kCompletedByKelRunNote =
    "KEL trace not ended by its process, completed by kel-run";

// A binary field width for a field the header does not describe: reads nothing and moves
// nothing, so the record is reported out of step instead of being parsed as text.
inline constexpr int kUndescribedWidth = -1;

class kel_hdr : public element {
public:
    kel_hdr(XML_Parser parser, std::string path, std::string description);
    ~kel_hdr() override;
    kel_hdr(const kel_hdr&) = delete;
    kel_hdr& operator=(const kel_hdr&) = delete;

    // 0 read, 2 XML error (or no kel element at all), 3 file not opened.
    int read_header();
    // Parses a whole document held in memory, as read_header does with the file's content.
    int parse_document(const char* data, std::size_t size);
    int field_size(int tag, int index) const;
    void write_run_row(std::ostream& out) const;
    void dump_entries() const;
    // Lists a data file the document does not name (found beside a trace that did not end).
    void add_recovered_file(std::string file, std::uint64_t size);

    void startElement(const char* name, const char** attrs) override;
    void endElement(const char* name) override;

    bool root_seen = false;
    std::string filetype;
    int version = 0;
    int m_entry = 0, mem_block = 0, m_group = 0;
    // The process id; for the Nth image a process executed after its first, N * kImageStep
    // more (no process id reaches kImageStep).
    int pid = 0;
    static constexpr int kImageStep = 10000000;
    static constexpr int kMaxImage = 200;
    unsigned char little_endian = 1;
    std::string progname, runid, user, kvr, pacc, hostname;
    std::string description;
    // Read as 64-bit numbers; format_time takes the low 32 bits of the seconds.
    std::int64_t start_secs = 0, start_nsecs = 0, end_secs = 0, end_nsecs = 0;
    bool start_seen = false;
    // A document without time_end belongs to a process that did not finish its trace.
    bool end_seen = false;
    // The recorder's notes (its error and trace elements), the first few, each cut short.
    std::vector<std::string> errors, trace_notes;
    // Empty when the trace ran to its end; else why it was cut off, in words for a report.
    std::string cut_off_reason() const;
    std::vector<std::unique_ptr<entry>> entries;
    std::map<int, entry*> entry_by_tag;
    std::vector<std::unique_ptr<kelfile>> files;

    XML_Parser parser() const { return parser_; }
    const std::string& path() const { return path_; }
    // False when the document could not be opened at all (as opposed to not parsing).
    bool opened() const { return file_ != nullptr; }
    // True when the file was not read because it is no regular file (a FIFO, a device).
    bool refused() const { return refusal_ != nullptr; }

private:
    XML_Parser parser_;
    std::string path_;
    std::FILE* file_ = nullptr;
    int open_errno_ = 0;
    const char* refusal_ = nullptr;
};

// Expat callbacks that route tags to the top of element_stack.
void kel_start_element(void* user, const char* name, const char** attrs);
void kel_end_element(void* user, const char* name);
void kel_character_data(void* user, const char* text, int len);

// Creates the Expat parser with the document's own encoding and installs the callbacks.
XML_Parser create_header_parser();

// "YYYY-MM-DD hh:mm:ss.mmm" in local time; seconds taken as unsigned 32-bit.
std::string format_time(std::int64_t seconds, std::int64_t nanoseconds);

// Leading decimal integer as the C library's atoi reads it, without its undefined behaviour on
// overflow: the 64-bit value saturates and is then cut to int.
int kel_atoi(const char* s);
std::int64_t kel_atoll(const char* s);

}  // namespace kel
