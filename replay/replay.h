// The replay of one trace set: KelReplay owns the header model, the buffer of the data file
// being read with its field readers, and the ten per-set CSV files with the sink that writes
// them, and runs the record loop over every data file. It is the model's context (the model's
// tables are its base) and the events' field source; it reads each record, hands the event to
// the model, and keeps the model's context current.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "events/events.h"
#include "model/model.h"
#include "output/csv.h"
#include "output/csv_sink.h"
#include "rows/sink.h"
#include "tracefmt/fields.h"
#include "tracefmt/header.h"

namespace kel {

class KelReplay : public KelModel, public KelFieldSource {
public:
    KelReplay(XML_Parser parser, csv_file_names& names, sql_script& script, std::string directory,
              std::string header_path, std::string description, bool first,
              std::int64_t split_limit, rows::RowSink* rows_to = nullptr);
    ~KelReplay();
    KelReplay(const KelReplay&) = delete;
    KelReplay& operator=(const KelReplay&) = delete;

    // False when the run id cannot name output files (a path separator or ".."); the set is
    // then skipped.
    bool outputs_usable() const { return outputs_usable_; }
    // False when the file held no trace header document at all.
    bool is_header() const { return is_header_; }
    // True once a data file the header names could not be opened.
    bool data_file_failed() const { return data_file_failed_; }

    bool open_data_file();
    // True when reading must stop: the last file is done or the next cannot be opened.
    bool next_data_file();
    int record_length();
    std::uint32_t replay_records();

    // The six summary reports, in their order, after the record loop.
    void write_reports(std::uint32_t end_event);
    // For the last set of a run: the model tables are left to the end of the process instead of
    // being freed one node at a time. Files still close when the replay ends.
    void keep_model_until_exit();

    const KelTimeStamp& current_time() const { return *current_time_; }

    int little_endian = 0;
    std::unique_ptr<kel_hdr> header;
    const char* record_start = nullptr;
    const char* declared_end = nullptr;
    std::uint64_t record_number = 0;
    std::int64_t split_limit, split_base = 0, split_spare = 0;
    std::size_t current_file = 0;

    std::unique_ptr<KelTimeStamp> start_time, end_time;
    std::string directory;
    bool first;
    csv_file_names& names;
    sql_script& script;
    std::unique_ptr<csv_file> memory_csv, sbrk_csv, queryevents_csv, marker_csv, freemem_csv,
        arena_csv, arcs_csv, symbols_csv, flowdata_csv, flow_csv;
    // Every row goes to the sink; by default the CSV files above and those of the reports. With
    // another sink (rows_to) no CSV file and no import script is opened.
    CsvSink csv_sink;
    bool writes_csv() const { return sink == &csv_sink; }

private:
    void dispatch(char tag);
    // Per model, each in a file of its own.
    void dispatch_memory(char tag);
    void dispatch_process(char tag);
    void dispatch_query(char tag);
    [[noreturn]] void illegal_record(std::size_t offset);
    // Hands the loop's position to the progress line.
    void note_progress();
    void note_cut_off();
    void recover_unlisted_files();
    // A report's file, attached to the CSV sink while it lives.
    struct ReportFile {
        CsvSink& sink;
        rows::TableId table;
        std::unique_ptr<csv_file> file;
        ~ReportFile() { sink.attach(table, nullptr); }
    };
    ReportFile open_report(rows::TableId table);
    void process_report(std::uint32_t end_event);
    void hashloc_report();
    void malid_report(std::uint32_t end_event);
    void query_report();
    void run_report();
    void object_report();

    // The data file is read through a window of bounded size: buffer_ holds the file's bytes
    // from window_offset_ on, and is refilled between records so that a whole binary record is
    // always in it; an ascii line longer than the window widens it.
    bool refill(const char* keep_from);
    std::uint64_t file_offset(const char* p) const {
        return window_offset_ + static_cast<std::uint64_t>(p - buffer_.get());
    }

    std::unique_ptr<char[]> buffer_;
    std::size_t buffer_cap_ = 0, buffer_size_ = 0;
    std::uint64_t window_offset_ = 0;
    // Bytes of the file (as far as the header states them) not yet in the window.
    std::uint64_t file_left_ = 0;
    // Bytes the header states beyond what the file holds: read as filler, never allocated.
    std::uint64_t missing_ = 0;
    std::FILE* data_ = nullptr;
    void close_data_file();
    // Data files the header lists (those after them were found beside it by name).
    std::size_t listed_files_ = 0;
    std::unique_ptr<KelTimeStamp> current_time_;
    bool outputs_usable_ = true;
    bool is_header_ = true;
    bool data_file_failed_ = false;
    bool binary_ = false;
    // The record just framed runs past the end of the data.
    bool cut_off_ = false;
    // The time of the first time stamp record, for a header that lacks its start.
    std::string first_time_text_;
};

}  // namespace kel
