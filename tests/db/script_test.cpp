// The import script's line forms and the CSV row splitter, on small texts.
#include <gtest/gtest.h>

#include "db/load.h"

namespace kel::db {
namespace {

const std::string preamble =
    "USE KEL\nDECLARE @RUNID varchar(10)\nDECLARE @Path varchar(100)\n\nSET @RUNID = 'R42'\n"
    "SET @Path = '$(ScriptDir)\\'\n\n";

// Returns the message of the LoadError that parsing throws, or an empty string when the text
// parses; any other exception is left to reach the test.
std::string error_of(const std::string& text) {
    try {
        parse_import_script("s.sql", text);
    } catch (const LoadError& e) {
        return e.what();
    }
    return "";
}

TEST(ImportScript, ReadsTheLinesKelWrites) {
    const auto s = parse_import_script(
        "s.sql", preamble +
                     "execute Do_Import_Kel_Csv_File_Memory @Path, 'R42', 'memory1', 'memory', '1';\n"
                     "execute Do_Import_Kel_Csv_File @Path, 'R42', 'queries1', 'queries', '1', '<<>>';\n"
                     "execute Do_Import_Kel_Csv_File_Memory @Path, 'R42', 'memory1', 'memory', '12';\n");
    EXPECT_EQ(s.run_id, "R42");
    ASSERT_EQ(s.imports.size(), 3u);
    EXPECT_EQ(s.imports[1].category, "queries");
    EXPECT_EQ(s.imports[2].part, 12);
    EXPECT_EQ(s.imports[2].line, 10);
}

TEST(ImportScript, RunIdLiteralsAndWindowsLineEnds) {
    std::string text = preamble;
    // Five characters replace "'R42'" on the SET line; the doubled quote is SQL's escape, so the
    // run id read back is o'k.
    text.replace(text.find("'R42'"), 5, "'o''k'");
    text += "execute Do_Import_Kel_Csv_File @Path, 'o''k', 'runs1', 'runs', '1';\n";
    std::string crlf;
    // The same script with every LF turned into CR LF, which must parse exactly as the LF form
    // does.
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    for (const auto& t : {text, crlf}) {
        const auto s = parse_import_script("s.sql", t);
        EXPECT_EQ(s.run_id, "o'k");
        ASSERT_EQ(s.imports.size(), 1u);
    }
}

TEST(ImportScript, RefusesEveryOtherLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "s.sql:1: import script ends inside its preamble"},
        {"USE KEL\n", "s.sql:2: import script ends inside its preamble"},
        {preamble + "\n", "s.sql:8: not an import line: \"\""},
        {preamble + "execute Do_Import_Kel_Csv_File @Path, 'R42', 'runs1', 'runs', '1'; DROP TABLE runs;\n",
         "s.sql:8: unexpected text after the arguments: \"; DROP TABLE runs;\""},
        {preamble + "execute Do_Import_Kel_Csv_File @Path, 'R43', 'runs1', 'runs', '1';\n",
         "s.sql:8: run id \"R43\" differs from SET @RUNID \"R42\""},
        {preamble + "execute Do_Import_Kel_Csv_File @Path, 'R42', 'users1', 'users', '1';\n",
         "s.sql:8: unknown category \"users\""},
        {preamble + "execute Do_Import_Kel_Csv_File @Path, 'R42', 'runs1', 'runs', '0';\n",
         "s.sql:8: part number \"0\" is not a positive number"},
        {preamble + "execute Do_Import_Kel_Csv_File @Path, 'R42', 'runs1', 'runs', '1', '<<>>';\n",
         "s.sql:8: '<<>>' is only for queries and flowdata"},
        {preamble + "execute Do_Import_Kel_Csv_File @Path, 'R42', 'runsX', 'runs', '1';\n",
         "s.sql:8: second argument \"runsX\" is not \"runs\" and a version"},
        {preamble + "execute Do_Import_Kel_Csv_File @Path, 'R42', 'runs1', 'runs, '1';\n",
         "s.sql:8: import line needs four quoted arguments"},
    };
    // rfind(message, 0) == 0 holds only when the error starts with the expected text, so a message
    // may carry more after it.
    for (const auto& [text, message] : cases)
        EXPECT_EQ(error_of(text).rfind(message, 0), 0u) << error_of(text) << "\nwanted: " << message;

    // Run ids that would lead outside the run directory.
    for (const char* run : {"../up", "a/b", ".."}) {
        std::string text = preamble;
        text.replace(text.find("'R42'"), 5, std::string("'") + run + "'");
        EXPECT_NE(error_of(text).find("s.sql:5: run id"), std::string::npos) << run;
    }
}

// Flattens each parsed row into its values, each followed by '|'. The run id "R" and part 1 are
// passed to the parser; in the expected rows the last two fields are 1 and the line the row starts
// on.
std::vector<std::string> rows_of(const std::string& category, const std::string& content,
                                 Separators seps = {}) {
    std::vector<std::string> out;
    // find_table is dereferenced without a check, so the category must be a known table.
    parse_rows(*find_table(category), "f.csv", content, "R", 1, seps, [&](const std::vector<Value>& v) {
        std::string s;
        // A Value is shown as its number when it holds an integer, and as its text otherwise.
        for (const auto& x : v) s += (x.integer ? std::to_string(x.number) : std::string(x.text)) + "|";
        out.push_back(s);
    });
    return out;
}

TEST(Rows, MultiLineRowsAndTextsWithSeparators) {
    // Groups of symbols end with a line of their own; a process without symbols writes only that.
    EXPECT_EQ(rows_of("flowdata", "<<>>\nR;1;7;3;0;24;2;var:int a\nvar:char b;c\n<<>>\n<<>>\n"),
              std::vector<std::string>{"R|1|7|3|0|24|2|var:int a\nvar:char b;c|1|2|"});
    EXPECT_EQ(rows_of("queries", "R;1;7;3;3;t1;t2;t3;select ';'\nfrom x<<>>\nR;1;7;4;4;t1;t2;t3;<<>>\n"),
              (std::vector<std::string>{"R|1|7|3|3|t1|t2|t3|select ';'\nfrom x|1|1|",
                                        "R|1|7|4|4|t1|t2|t3||1|3|"}));
    // The last column takes the rest of the line, separators and all, so "a;b;c" stays one text.
    EXPECT_EQ(rows_of("marker", "R;1;0;0;0;t;Marker;;a;b;c\n"),
              std::vector<std::string>{"R|1|0|0|0|t|Marker||a;b;c|1|1|"});
}

TEST(Rows, TextsAreStoredAsUtf8) {
    // Valid UTF-8 stays as it is; any other text is read as the Latin-1 the header declares.
    const struct {
        const char* in;
        const char* stored;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xe9", "caf\xc3\xa9"},
        {"na\xc3\xafve", "na\xc3\xafve"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"x\xc3", "x\xc3\x83"},                      // a sequence cut off
        {"\xc0\xaf", "\xc3\x80\xc2\xaf"},             // overlong
        {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},  // a surrogate
        {"\xe9t\xc3\xa9", "\xc3\xa9t\xc3\x83\xc2\xa9"},  // mixed: the whole text is Latin-1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(rows_of("color", std::string("R;1;5;0;") + c.in + "\n"),
                  std::vector<std::string>{std::string("R|1|5|0|") + c.stored + "|1|1|"});
    }
}

TEST(Rows, IntegersKeepTheirBits) {
    // Both extremes keep their 64 bits: 18446744073709551615 is all ones, which reads back as the
    // signed -1.
    EXPECT_EQ(rows_of("freemem", "R;-9223372036854775808;18446744073709551615;0;f\n"),
              std::vector<std::string>{"R|-9223372036854775808|-1|0|f|1|1|"});
    // Each input must be refused: a lone sign, a leading blank, a '+' sign, an empty field, and a
    // value one below the 64-bit minimum.
    for (const char* bad : {"R;1;2;-;f\n", "R;1;2; 3;f\n", "R;1;2;+3;f\n", "R;1;2;;f\n",
                            "R;1;-9223372036854775809;3;f\n"})
        EXPECT_THROW(rows_of("freemem", bad), LoadError) << bad;
}

TEST(Rows, PairColumnsSplitAtTheObjectFunctionSeparator) {
    // With ':' as the second separator, each pair such as "12:-1" splits into two fields.
    std::string row = "R;1;t;5;S;0;0;7;3;4;2;12:-1;13:2;fn;-5;args;9;100;4096;4096;1;0;0\n";
    EXPECT_EQ(rows_of("sbrk", row, {';', ':'}).at(0),
              "R|1|t|5|S|0|0|7|3|4|2|12|-1|13|2|fn|-5|args|9|100|4096|4096|1|0|0|1|1|");
    try {
        // Writing ';' instead of ':' splits the row into 24 fields, one more than the 23 expected,
        // and the error points at the separators.
        row.replace(row.find("12:-1"), 5, "12;-1");
        rows_of("sbrk", row, {';', ':'});
        // Reached only if the malformed row is accepted without a throw.
        FAIL();
    } catch (const LoadError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("f.csv:1: sbrk row has 24 fields, 23 expected: either the "
                                              "separators given differ from kel's", 0), 0u) << e.what();
    }
}

}  // namespace
}  // namespace kel::db
