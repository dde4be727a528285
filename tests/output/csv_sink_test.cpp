// The CSV sink: typed rows laid out by the schema, with the labels, the object/function separator
// inside pair columns, the multi-line terminator and the ambiguity note the loader relies on.
#include "output/csv_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/test_util.h"
#include "tracefmt/settings.h"

namespace kel {
namespace {

using rows::CellRow;
using rows::TableId;

class CsvSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_csv_flush(csv_flush::every_row);
        ASSERT_TRUE(script.open(dir.path(), "R1", 1, true));
    }
    void TearDown() override { field_separator = objfun_separator = ';'; }

    // Writes the row into a fresh file of its table and returns the file's text.
    std::string written(TableId table, const CellRow& row) {
        {
            csv_file file(names, script, rows::table(table).category, dir.path(), "R1", true);
            CsvSink sink;
            sink.attach(table, &file);
            sink.begin_run({"R1", -5});
            sink.row(table, row.cells());
            sink.end_run();
        }
        return test::read_file(dir / ("kel.R1." + rows::table(table).category + ".1.csv"));
    }

    test::TempDir dir;
    csv_file_names names;
    sql_script script;
};

TEST_F(CsvSinkTest, LeadColumnsComeFromTheRunAndLabelsFromTheSchema) {
    CellRow row;
    // "freemem": two record numbers and the kind.
    row.add(std::uint64_t{7}, std::uint64_t{9}, 'f');
    EXPECT_EQ(written(TableId::freemem, row), "R1;-5;7;9;f\n");

    // "memory" shows its section labels in front of their first column.
    CellRow mem;
    mem.add("T");
    for (std::size_t i = 1; i < rows::table(TableId::memory).cell_count() - rows::kLeadColumns; ++i)
        mem.add(static_cast<std::int64_t>(i % 3) - 1);
    const std::string text = written(TableId::memory, mem);
    for (const char* label : {";color;", ";malid;", ";process;", ";process m;", ";process c;", ";global;", ";sbrk;"})
        EXPECT_NE(text.find(label), std::string::npos) << label << " in " << text;
}

TEST_F(CsvSinkTest, PairColumnsJoinWithTheObjectFunctionSeparator) {
    field_separator = ',';
    objfun_separator = '@';
    CellRow row;
    // "arena": time, counter, info number, the context columns, then three figures.
    row.add("T", 1u, 2u);
    row.add(9u, 1u, 3u, 4u, 5u, -1, 6u, 7, "fn", 0, "args", 0u);
    row.add(10u, 20u, 30u);
    EXPECT_EQ(written(TableId::arena, row), "R1,-5,T,1,2,9,1,3,4,5@-1,6@7,fn,0,args,0,10,20,30\n");
}

// One sink lays out each table once and keeps it while the separators stay: a later run, or
// separators changed between rows, must show in the very next row.
TEST_F(CsvSinkTest, OneSinkFollowsTheRunAndTheSeparatorsOfEachRow) {
    CellRow row;
    row.add("T", 1u, 2u);
    row.add(9u, 1u, 3u, 4u, 5u, -1, 6u, 7, "fn", 0, "args", 0u);
    row.add(10u, 20u, 30u);
    {
        csv_file file(names, script, "arena", dir.path(), "R1", true);
        CsvSink sink;
        sink.attach(TableId::arena, &file);
        sink.begin_run({"R1", -5});
        sink.row(TableId::arena, row.cells());
        field_separator = ',';
        objfun_separator = '@';
        sink.row(TableId::arena, row.cells());
        sink.end_run();
        // The same separator inside pairs as between fields: the pair spans two fields.
        objfun_separator = ',';
        sink.begin_run({"R22", 123456});
        sink.row(TableId::arena, row.cells());
        sink.end_run();
    }
    EXPECT_EQ(test::read_file(dir / "kel.R1.arena.1.csv"),
              "R1;-5;T;1;2;9;1;3;4;5;-1;6;7;fn;0;args;0;10;20;30\n"
              "R1,-5,T,1,2,9,1,3,4,5@-1,6@7,fn,0,args,0,10,20,30\n"
              "R22,123456,T,1,2,9,1,3,4,5,-1,6,7,fn,0,args,0,10,20,30\n");
}

TEST_F(CsvSinkTest, MultiLineRowsEndWithTheTerminatorAndAnEmptyGroupIsItAlone) {
    CellRow group;
    group.add(3u, 1u, 0, std::uint64_t{64}, std::uint64_t{2}, "int:a\nchar:b\n");
    CellRow none;
    {
        csv_file file(names, script, "flowdata", dir.path(), "R1", true);
        CsvSink sink;
        sink.attach(TableId::flowdata, &file);
        sink.begin_run({"R1", 4});
        sink.row(TableId::flowdata, group.cells());
        sink.row(TableId::flowdata, none.cells());
    }
    EXPECT_EQ(test::read_file(dir / "kel.R1.flowdata.1.csv"), "R1;4;3;1;0;64;2;int:a\nchar:b\n<<>>\n<<>>\n");
}

TEST_F(CsvSinkTest, TextsBlankTheirLineBreaksAndASeparatorInsideIsNoted) {
    CellRow row;
    row.add(std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{0}, "T", "Marker", "", "a;b\nc");
    // The marker text is the row's free last field: its separator is its own.
    EXPECT_EQ(written(TableId::marker, row), "R1;-5;1;2;0;T;Marker;;a;b c\n");
    EXPECT_EQ(script.text().find("ambiguous"), std::string::npos);

    CellRow proc;
    proc.add(1u, "s;x", 0u, 0u, 0u, "T0", "T1", std::uint64_t{0}, std::uint64_t{1});
    EXPECT_EQ(written(TableId::process, proc), "R1;-5;1;s;x;0;0;0;T0;T1;0;1\n");
    EXPECT_NE(script.text().find("ambiguous"), std::string::npos) << script.text();
}


// Texts of every short length and some long ones, alone or several to a row, with a separator or
// a line break at either end or inside: copied whole, line breaks blanked, and a separator inside
// a field other than the free last one noted. Also one-character cells, which take another path.
TEST_F(CsvSinkTest, TextsOfAnyLengthAndCharactersKeepTheirBytes) {
    const auto blanked = [](std::string t) {
        for (char& c : t)
            if (c == '\n' || c == '\r') c = ' ';
        return t;
    };
    // The file's text, and whether its script notes the row as ambiguous.
    const auto written_noted = [&](TableId table, const CellRow& row) {
        sql_script own;
        EXPECT_TRUE(own.open(dir.path(), "R2", 1, true));
        {
            csv_file file(names, own, rows::table(table).category, dir.path(), "R2", true);
            CsvSink sink;
            sink.attach(table, &file);
            sink.begin_run({"R1", -5});
            sink.row(table, row.cells());
            sink.end_run();
        }
        return std::pair(test::read_file(dir / ("kel.R2." + rows::table(table).category + ".1.csv")),
                         own.text().find("ambiguous") != std::string::npos);
    };
    std::vector<std::size_t> lengths;
    for (std::size_t n = 1; n <= 40; ++n) lengths.push_back(n);
    for (std::size_t n : {63, 64, 127, 128, 129, 300, 5000}) lengths.push_back(n);
    for (const std::size_t n : lengths) {
        for (const char special : {'\0', ';', '\n', '\r'}) {
            for (const std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
                std::string t(n, 'x');
                for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<char>('a' + i % 26);
                if (special) t[at] = special;
                CellRow row;
                row.add(std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{0}, "T", std::string_view(t), t, t);
                const auto [text, noted] = written_noted(TableId::marker, row);
                EXPECT_EQ(text, "R1;-5;1;2;0;T;" + blanked(t) + ";" + blanked(t) + ";" + blanked(t) + "\n")
                    << n << " " << int(special) << " " << at;
                EXPECT_EQ(noted, special == ';') << n << " " << at;
            }
        }
    }
    for (const char c : {'f', ';', '\n'}) {
        CellRow row;
        row.add(std::uint64_t{7}, std::uint64_t{9}, c);
        const auto [text, noted] = written_noted(TableId::freemem, row);
        EXPECT_EQ(text, std::string("R1;-5;7;9;") + (c == '\n' ? ' ' : c) + "\n");
        EXPECT_EQ(noted, c == ';') << c;
    }
}

}  // namespace
}  // namespace kel
