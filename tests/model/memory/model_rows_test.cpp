// The model on its own: events fed in from record text, the typed rows it hands to a capturing
// sink read back by column name. No trace file, no replay, no CSV.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "events/events.h"
#include "model/model.h"
#include "support/captured_rows.h"

namespace kel::test {
namespace {

// The fields of one ascii record after its tag, read by the events as the replay's reader would.
class TextFields : public KelFieldSource {
public:
    // The reader is installed with both flags off before any record is set. Only the lookup's
    // address is kept, so it must outlive these fields; restart rebuilds them each time it builds
    // a new model.
    explicit TextFields(const LocationLookup& locations) {
        reader_.install(false, false);
        locations_ = &locations;
    }
    // The text is moved into text_ before the reader is pointed at it, so the buffer stays valid
    // until the next call replaces it. The source itself is returned, so an event can be built
    // straight from the call.
    KelFieldSource& record(std::string text) {
        text_ = std::move(text);
        reader_.set_buffer(text_.data(), text_.data() + text_.size());
        return *this;
    }

private:
    // Owns the bytes the reader's buffer points into.
    std::string text_;
};

// Each test starts with a model writing to sink_. A test that needs another sink calls restart
// with it, which throws away the model and all its state.
class ModelRows : public ::testing::Test {
protected:
    ModelRows() { restart(sink_); }

    // A fresh model handing its rows to sink.
    void restart(rows::RowSink& sink) {
        // The counters shared across models are cleared, so every restart numbers its records from
        // the start. The tests expect the first allocation to be rec 1.
        run_counters = {};
        // The model reads time_ by reference through follow_time_text. Assigning it later, as
        // tests do with "T2", changes the time column of every row made afterwards.
        time_ = "T1";
        model_ = std::make_unique<KelModel>();
        model_->set_up_tables("T0");
        model_->sink = &sink;
        model_->follow_time_text(time_);
        // The fields are rebuilt on the new model's location lookup. The old ones point into the
        // model that make_unique just replaced.
        fields_ = std::make_unique<TextFields>(*model_->hashlocs);
    }

    void reserve(std::uint32_t id) {
        // Tests reserve an id before they allocate, free or release under it.
        model_->reserve(std::make_unique<KelReserveId>(fields_->record(" " + std::to_string(id) + " 64 0 1 oic:mod\n")));
    }
    // Record fields: id, 0, address, moved-from address, size, total size, 0. The total is always
    // size + 16, so a 100-byte block books 116, and 30 bytes books 46. A moved_from of 0 means the
    // block was not moved.
    void malloc_wf(std::uint32_t id, std::int64_t addr, std::uint32_t size, std::int64_t moved_from = 0) {
        KelMallocWF e(fields_->record(" " + std::to_string(id) + " 0 " + std::to_string(addr) + " " +
                                      std::to_string(moved_from) + " " + std::to_string(size) + " " +
                                      std::to_string(size + 16) + " 0\n"));
        model_->allocation(e);
    }
    // The same record as malloc_wf but without the moved-from field.
    void malloc_nf(std::uint32_t id, std::int64_t addr, std::uint32_t size) {
        KelMallocNF e(fields_->record(" " + std::to_string(id) + " 0 " + std::to_string(addr) + " " +
                                      std::to_string(size) + " " + std::to_string(size + 16) + " 0\n"));
        model_->allocation(e);
    }
    // The model finds the block by address. An address that is not live prints an error but still
    // books a memory row.
    void free(std::uint32_t id, std::int64_t addr) {
        KelFree e(fields_->record(" " + std::to_string(id) + " 0 " + std::to_string(addr) + " 0\n"));
        model_->allocation(e);
    }
    // An in-place resize of the block at addr to the new size. The row's size_change is new minus
    // old, so 10 becoming 30 gives 20.
    void realloc_in_place(std::uint32_t id, std::int64_t addr, std::uint32_t size) {
        KelFreeRealloc e(fields_->record(" " + std::to_string(id) + " 0 " + std::to_string(addr) + " 0 " +
                                         std::to_string(size) + " " + std::to_string(size + 16) + " 0\n"));
        model_->allocation(e);
    }

    // A cell's index among a row's cells, by its column name in the schema.
    static std::size_t cell_of(rows::TableId table, std::string_view name) {
        const auto stored = rows::table(table).stored();
        for (std::size_t i = rows::kLeadColumns; i < stored.size(); ++i)
            if (stored[i]->name == name) return i - rows::kLeadColumns;
        ADD_FAILURE() << "no column " << name;
        return 0;
    }
    static std::string col(const CapturedRow& row, std::string_view name) {
        return row.at(cell_of(row.table, name));
    }
    // A copy of the rows the sink captured for one table, in the order they were handed over.
    std::vector<CapturedRow> of(rows::TableId t) const { return sink_.of(t); }

    std::string time_ = "T1";
    std::unique_ptr<KelModel> model_;
    CapturedRows sink_;
    std::unique_ptr<TextFields> fields_;
};

// A row handed to the sink must carry exactly its table's cells after the lead columns. A mismatch
// names the category that broke.
TEST_F(ModelRows, EveryRowHasItsTablesCellCount) {
    reserve(5);
    malloc_wf(5, 4096, 100);
    free(5, 4096);
    for (const auto& r : sink_.rows)
        EXPECT_EQ(r.cells.size(), rows::table(r.table).cell_count() - rows::kLeadColumns)
            << rows::table(r.table).category;
}

TEST_F(ModelRows, FreeAndReallocLinkToTheAllocationTheyEnd) {
    ::testing::internal::CaptureStdout();
    reserve(5);
    malloc_wf(5, 4096, 100);         // rec 1
    malloc_wf(5, 8192, 10);          // rec 2
    free(5, 4096);                   // rec 3, ends rec 1
    realloc_in_place(5, 8192, 30);   // rec 4, continues rec 2
    free(5, 12288);                  // never allocated: booked, linked to nothing
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error in FREE: illegal address"), std::string::npos) << out;

    const auto mem = of(rows::TableId::memory);
    // Five rows, because the illegal free books one too.
    ASSERT_EQ(mem.size(), 5u);
    struct {
        const char* tag;
        const char* rec;
        const char* linked;
        const char* size_change;
    } want[] = {{"a", "1", "0", "100"}, {"a", "2", "0", "10"}, {"f", "3", "1", "-100"},
                {"r", "4", "2", "20"}, {"f", "5", "0", "0"}};
    for (std::size_t i = 0; i < mem.size(); ++i) {
        EXPECT_EQ(col(mem[i], "tag"), want[i].tag) << i;
        EXPECT_EQ(col(mem[i], "rec"), want[i].rec) << i;
        EXPECT_EQ(col(mem[i], "linked_rec"), want[i].linked) << i;
        EXPECT_EQ(col(mem[i], "size_change"), want[i].size_change) << i;
        EXPECT_EQ(col(mem[i], "time"), "T1");
    }
    // One row per ended allocation: the allocation's rec, the ending rec, then the ending tag. The
    // illegal free adds none.
    const auto freed = of(rows::TableId::freemem);
    ASSERT_EQ(freed.size(), 2u);
    EXPECT_EQ(freed[0].text(), "1;3;f");
    EXPECT_EQ(freed[1].text(), "2;4;r");
    // What stays live: the reallocated block with its new size.
    EXPECT_EQ(col(mem[3], "malid_live_size"), "30");
    // 30 + 16 from realloc_in_place's total size.
    EXPECT_EQ(col(mem[3], "malid_live_tot_size"), "46");
}

TEST_F(ModelRows, AMovedBlockNamesTheAllocationItContinues) {
    reserve(5);
    malloc_wf(5, 4096, 100);        // rec 1
    free(5, 4096);                  // rec 2
    // The moved-from address 4096 was last held by rec 1 and freed by rec 2. The link names the
    // allocation, rec 1, not the free.
    malloc_wf(5, 8192, 200, 4096);  // rec 3, moved from rec 1's block
    const auto mem = of(rows::TableId::memory);
    ASSERT_EQ(mem.size(), 3u);
    EXPECT_EQ(col(mem[2], "extra_address"), "4096");
    EXPECT_EQ(col(mem[2], "linked_rec"), "1");
}

TEST_F(ModelRows, PeaksKeepTheHighestLiveBytesAtEachLevel) {
    reserve(5);
    reserve(6);
    malloc_wf(5, 4096, 100);
    malloc_wf(6, 8192, 50);
    free(5, 4096);
    malloc_wf(5, 4096, 30);
    // Id 5 peaked at 100 (116 total) before its free, and now holds 30. Globally, 100 + 50 = 150
    // was the peak, and 50 + 30 = 80 is live now.
    const auto last = of(rows::TableId::memory).back();
    EXPECT_EQ(col(last, "malid_live_size"), "30");
    EXPECT_EQ(col(last, "malid_peak_size"), "100");
    EXPECT_EQ(col(last, "malid_peak_tot_size"), "116");
    EXPECT_EQ(col(last, "global_live_size"), "80");
    EXPECT_EQ(col(last, "global_peak_size"), "150");
    EXPECT_EQ(col(last, "proc_peak_size"), "150");
}

TEST_F(ModelRows, AnSqlOperationPairsEntryAndExitAndNamesItsMemoryRows) {
    reserve(5);
    KelQueryIn in(fields_->record(" 0 112 select 1\n"));  // 'p'
    // Entering the query marks the memory rows that follow with this operation's number until its
    // exit.
    model_->query_in(in);
    malloc_wf(5, 4096, 100);
    time_ = "T2";
    KelQueryOut out(fields_->record(" 7 0\n"));
    // The operation's row is made at the exit, so it carries the exit's time T2 and qid 7. rec_end
    // is 1, the allocation made during the query; rec_start is 0, since no record came before the
    // entry.
    model_->query_out(out);
    malloc_wf(5, 8192, 10);
    // An exit without an entry completes nothing.
    KelQueryOut stray(fields_->record(" 8 0\n"));
    // No entry is open here, so no second operation row appears.
    model_->query_out(stray);

    const auto ops = of(rows::TableId::queryevents);
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(col(ops[0], "query_nr"), "1");
    EXPECT_EQ(col(ops[0], "time"), "T2");
    EXPECT_EQ(col(ops[0], "qid"), "7");
    EXPECT_EQ(col(ops[0], "linked_qid"), "7");
    EXPECT_EQ(col(ops[0], "type"), "p");
    EXPECT_EQ(col(ops[0], "rec_start"), "0");
    EXPECT_EQ(col(ops[0], "rec_end"), "1");
    const auto mem = of(rows::TableId::memory);
    EXPECT_EQ(col(mem[0], "sql_op"), "1");
    EXPECT_EQ(col(mem[1], "sql_op"), "0");
    ASSERT_NE(model_->queries->find(7), nullptr);
    EXPECT_EQ(model_->queries->find(7)->query, "select 1");
}

TEST_F(ModelRows, HeapGrowthIsBookedAndShownOnLaterRows) {
    reserve(5);
    // A growth of 4096; the first heap row is numbered 0.
    KelSbrk grow(fields_->record(" 65536 4096\n"));
    model_->heap(grow);
    // The gap spans 73728 − 69632 = 4096 bytes and takes heap row 1.
    KelSbrkGap gap(fields_->record(" 69632 73728\n"));
    model_->heap(gap);
    // A second growth of 8192, making 4096 + 8192 = 12288 grown in two steps.
    KelSbrk more(fields_->record(" 73728 8192\n"));
    model_->heap(more);
    malloc_wf(5, 4096, 100);

    const auto heap = of(rows::TableId::sbrk);
    ASSERT_EQ(heap.size(), 3u);
    EXPECT_EQ(col(heap[0], "tag"), "S");
    EXPECT_EQ(col(heap[0], "heap_row"), "0");
    EXPECT_EQ(col(heap[0], "growth_bytes"), "4096");
    EXPECT_EQ(col(heap[1], "tag"), "G");
    EXPECT_EQ(col(heap[1], "size"), "4096");
    EXPECT_EQ(col(heap[1], "gap_count"), "1");
    EXPECT_EQ(col(heap[2], "heap_row"), "2");
    EXPECT_EQ(col(heap[2], "growth_count"), "2");
    const auto mem = of(rows::TableId::memory).back();
    EXPECT_EQ(col(mem, "growth_bytes"), "12288");
    EXPECT_EQ(col(mem, "growth_count"), "2");
    EXPECT_EQ(col(mem, "gap_bytes"), "4096");
    EXPECT_EQ(col(mem, "gap_count"), "1");
}

// A sink that reads some cells of the memory rows: it must get those cells as a sink that reads
// every cell gets them, whichever sections of the row the others fall in.
class SomeMemoryCells : public CapturedRows {
public:
    // Only the memory table is masked; every other table is read in full.
    explicit SomeMemoryCells(rows::CellMask m) : mask(m) {}
    rows::CellMask reads(rows::TableId table) const override {
        return table == rows::TableId::memory ? mask : rows::CellMask().set();
    }
    rows::CellMask mask;
};

TEST_F(ModelRows, ASinkReadingSomeCellsGetsThemAsAFullRowHasThem) {
    // The same steps run once per sink. Each run follows a restart, so numbering and model state
    // match the full run.
    const auto scenario = [&] {
        reserve(5);
        reserve(6);
        KelSbrk grow(fields_->record(" 65536 4096\n"));
        model_->heap(grow);
        KelQueryIn in(fields_->record(" 0 112 select 1\n"));
        model_->query_in(in);
        malloc_wf(5, 4096, 100);
        malloc_nf(6, 8192, 40);
        time_ = "T2";
        malloc_wf(6, 12288, 7);
        realloc_in_place(5, 4096, 300);
        ::testing::internal::CaptureStdout();
        free(5, 99999);  // an illegal free
        ::testing::internal::GetCapturedStdout();
        free(5, 4096);
        KelFreeId drop(fields_->record(" 6 0 0 0\n"));
        model_->release_id(drop, false);
        malloc_wf(6, 4096, 9);
    };
    CapturedRows full;
    restart(full);
    scenario();
    const auto want = full.of(rows::TableId::memory);
    // The full run's memory rows, against which every masked run is compared.
    ASSERT_EQ(want.size(), 8u);

    // Sets the bit of each named column's cell index, using the same index cell_of gives for the
    // captured rows.
    const auto mask_of = [](std::initializer_list<std::string_view> names) {
        rows::CellMask m;
        for (const auto name : names) m.set(cell_of(rows::TableId::memory, name));
        return m;
    };
    const struct {
        const char* what;
        rows::CellMask mask;
    } cases[] = {
        {"none", rows::CellMask()},
        {"one of each section",
         mask_of({"time", "arc", "sql_op", "linked_rec", "color_live_count", "malid_alloc_size", "proc_peak_size",
                  "procid_records", "proccol_live_size", "global_nofree_count", "gap_count"})},
        {"late sections only", mask_of({"global_peak_size", "gap_count"})},
        {"past the live figures only", mask_of({"color_records", "malid_peak_size", "proc_alloc_count"})},
        {"the report's",
         mask_of({"time", "tag", "rec", "pid", "sql_op", "location", "malid", "color", "address", "size",
                  "tot_size", "linked_rec", "malid_live_size", "color_live_size", "proc_live_size",
                  "global_live_size", "global_live_tot_size", "global_nofree_size"})},
    };
    for (const auto& c : cases) {
        SomeMemoryCells some(c.mask);
        restart(some);
        scenario();
        const auto got = some.of(rows::TableId::memory);
        ASSERT_EQ(got.size(), want.size()) << c.what;
        for (std::size_t r = 0; r < got.size(); ++r) {
            // Even unread cells keep the row at its full cell count.
            ASSERT_EQ(got[r].cells.size(), want[r].cells.size()) << c.what << " row " << r;
            for (std::size_t i = 0; i < got[r].cells.size(); ++i) {
                // Only the read cells must match; the others may hold anything.
                if (c.mask[i]) {
                    EXPECT_EQ(got[r].at(i), want[r].at(i)) << c.what << " row " << r << " cell " << i;
                }
            }
        }
        // The other tables are read whole.
        EXPECT_EQ(some.of(rows::TableId::freemem).size(), full.of(rows::TableId::freemem).size()) << c.what;
    }
}

}  // namespace
}  // namespace kel::test
