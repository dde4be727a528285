// The record loop: frames every record, builds its event, hands it to the models and writes
// the rows that belong to it.
#include <cstring>
#include <iostream>

#include "events/events.h"
#include "output/progress.h"
#include "replay/replay.h"
#include "tracefmt/records.h"
#include "tracefmt/settings.h"

namespace kel {

// Runs after the tag byte is consumed. It returns the body length and sets declared_end and
// cut_off_. Binary records carry a two-byte length after the tag. Text records end at a newline,
// and the returned length excludes that newline. next_data_file keeps kAhead bytes ahead when the
// file allows, so a short binary window here means the file ends inside the record.
int KelReplay::record_length() {
    FieldReader& r = reader_;
    cut_off_ = false;
    const auto left = static_cast<std::size_t>(r.end() - r.cursor());
    if (binary_) {
        // Too few bytes for a length field: everything left is skipped and the record counts as
        // cut off.
        if (left < 2) {
            r.set_cursor(r.end());
            declared_end = r.end();
            cut_off_ = true;
            return 0;
        }
        const auto len = static_cast<std::uint16_t>(r.slot(FieldReader::kU16));
        r.set_cursor(r.cursor() + 2);
        // Example: a length of 20 with only 10 bytes left in the window marks the record cut off,
        // and declared_end stops at the window's end.
        if (static_cast<std::size_t>(r.end() - r.cursor()) < len) {
            declared_end = r.end();
            cut_off_ = true;
        } else {
            declared_end = r.cursor() + len;
        }
        return len;
    }
    const auto* nl = left ? static_cast<const char*>(std::memchr(r.cursor(), '\n', left)) : nullptr;
    // A line longer than what the window holds: widen it until the line ends or the file does.
    while (!nl && refill(record_start)) {
        const auto ahead = static_cast<std::size_t>(r.end() - r.cursor());
        nl = static_cast<const char*>(std::memchr(r.cursor(), '\n', ahead));
    }
    // No newline before the end of the file: the remaining bytes form a cut-off record.
    if (!nl) {
        const auto rest = static_cast<std::size_t>(r.end() - r.cursor());
        declared_end = r.end();
        cut_off_ = true;
        return static_cast<int>(rest);
    }
    declared_end = nl + 1;
    const auto len = static_cast<int>(nl - r.cursor());
    // An empty line is stepped over at once, with the cursor placed past its newline.
    if (len == 0) r.set_cursor(declared_end);
    return len;
}

// Prints the record number and offset on stdout and flushes every output so the rows written so
// far are kept. Only then does it call fatal_read_error.
void KelReplay::illegal_record(std::size_t offset) {
    if (debug_level >= 2) std::cerr << std::endl;
    std::cout << "Illegal event detected. record nr: " << record_number << '\n'
              << "File offset: " << static_cast<std::uint64_t>(offset) << '\n';
    std::cout.flush();
    flush_all_outputs();
    fatal_read_error();
}

std::uint32_t KelReplay::replay_records() {
    current_time_->set(header->start_secs, header->start_nsecs);
    if (!header->start_seen) current_time_->time_text.clear();
    // Only the memory, queryevents and freemem files split at split_limit.
    for (csv_file* f : {memory_csv.get(), queryevents_csv.get(), freemem_csv.get()})
        if (f) f->set_split(true, split_limit, 0);

    // Both early exits still write the cut-off reason and return the memory event count.
    if (header->files.empty()) {
        std::cerr << "no data file listed in " << header->path() << '\n';
        note_cut_off();
        return run_counters.memory_events;
    }
    current_file = 0;
    if (!open_data_file()) {
        std::cerr << "cannot open file " << header->files[0]->file << '\n';
        note_cut_off();
        return run_counters.memory_events;
    }
    write_marker_row("Record", "Begin", current_time_->time_text, "Begin of measurement");
    if (progress_active) {
        std::uint64_t stated = 0;
        // The progress total is the sum of the sizes the header states, not the sizes on disk.
        for (const auto& f : header->files) stated += f->size;
        progress_set_total(stated);
    }

    FieldReader& r = reader_;
    bool stop = next_data_file();
    while (!stop) {
        end_if_signalled();
        // Flushing and progress run once every 256 records.
        if ((record_number & 0xff) == 0) {
            flush_if_due();
            if (progress_active) note_progress();
        }
        record_start = r.cursor();
        // next_data_file returns false with the cursor at the end only while missing_ is above
        // zero, so this position is filler.
        if (r.cursor() == r.end()) {
            // The header states more bytes than the file holds: they read as '@' filler.
            ++record_number;
            illegal_record(static_cast<std::size_t>(file_offset(r.cursor())) + (binary_ ? 3 : 1));
        }
        const char tag = *r.cursor();
        r.set_cursor(r.cursor() + 1);
        const int length = record_length();
        ++record_number;
        if (debug_level >= 2)
            std::cerr << "tag: " << tag << " size: " << length << " eventnr: " << record_number;
        // An unknown tag is fatal. The check comes after record_length, so the reported offset
        // lies past the length field.
        if (descriptor_index(tag) < 0) illegal_record(static_cast<std::size_t>(file_offset(r.cursor())));
        if (cut_off_) {
            if (debug_level >= 2) std::cerr << '\n';
            std::cout << "record " << record_number << " cut off at end of file "
                      << header->files[current_file]->file << '\n';
            r.set_cursor(r.end());
            // Clearing missing_ lets next_data_file leave this file instead of reading its filler.
            missing_ = 0;
            stop = next_data_file();
            continue;
        }
        r.clear_overrun();
        dispatch(tag);
        if (!binary_) {
            // Text records resume at declared_end whatever the event read, which skips any unread
            // fields and the newline.
            r.set_cursor(declared_end);
        } else if (r.cursor() != declared_end) {
            std::cout << "OUT OF SYNC!!! record: " << record_number << "Corrected...\n";
            r.set_cursor(declared_end);
        }
        stop = next_data_file();
    }
    note_cut_off();
    write_marker_row("Record", "End", current_time_->time_text, "End of measurement");
    progress_end_set(record_number);
    return run_counters.memory_events;
}

// A trace that did not run to its end says why, so that what it left live is not taken for leaks.
void KelReplay::note_cut_off() {
    const std::string reason = header->cut_off_reason();
    if (!reason.empty()) write_marker_row("Record", "Cut off", current_time_->time_text, reason);
}

// Progress bytes are the offset in the current file plus the stated sizes of all earlier files.
void KelReplay::note_progress() {
    std::uint64_t bytes = file_offset(reader_.cursor());
    for (std::size_t i = 0; i < current_file && i < header->files.size(); ++i)
        bytes += header->files[i]->size;
    progress_update(bytes, record_number);
}

void KelReplay::dispatch(char tag) {
    switch (tag) {
        case 'C': {
            const KelMarker e(*this);
            e.print(std::cerr);
            write_marker_row("Marker", "", current_time_->time_text, e.text);
            break;
        }
        case 'T': {
            const KelTimeStamp e(*this);
            // Every row written after this record carries this time.
            current_time_->set(e.tv_secs, e.tv_nsecs);
            // The first timestamp text seen is kept once and never replaced.
            if (first_time_text_.empty()) first_time_text_ = current_time_->time_text;
            current_time_->print(std::cerr);
            break;
        }
        case 'H': case 'a': case 'n': case 'f': case 'r': case 'S': case 'G': case 'M':
        case 'R': case 'c': case 'F': case 'Z':
            dispatch_memory(tag);
            break;
        case 'Q': case 'q':
            dispatch_query(tag);
            break;
        default:
            // Every tag not listed above goes here, including tags that dispatch_process ignores.
            dispatch_process(tag);
            break;
    }
}

}  // namespace kel
