// The header document's text: every line as written, the parts added at rotation, failure and
// end, and values that would otherwise break the XML.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/alloc/trace_support.h"

namespace kel::test {
namespace {

class RecorderHeader : public ::testing::Test {
  protected:
    // Fixed user, root and pacc values keep the header the same from run to run, so it can be
    // compared with the golden text.
    std::vector<std::string> env(const std::string& trace) const {
        return {with_dir(trace, base.str()), "KEL_NOPID=1", "KVR_USER=tester", "KVR_ROOT=/opt/kvr",
                "KVR_PACC=pacc1"};
    }
    // Times and the host name differ from run to run.
    static std::string normalized(const std::string& h) {
        // Time lines keep only their tag, with S and N put in place of the values, and the
        // hostname value becomes H. Every line, including the last, is given a '\n'.
        std::string out;
        for (const std::string& line : lines_of(h)) {
            std::string l = line;
            // rfind at position 0 tests whether the line begins with the prefix.
            if (l.rfind("<time_", 0) == 0)
                l = l.substr(0, l.find(' ')) + " secs=\"S\" nsecs=\"N\" />";
            if (l.rfind(" <hostname ", 0) == 0) l = " <hostname value=\"H\" />";
            out += l + "\n";
        }
        return out;
    }
    TempDir base, scratch;
};

TEST_F(RecorderHeader, CompleteDocumentMatchesGoldenText) {
    const ChildResult r = run_kelwrite(env("KEL_TRACE=b,{D},,,r1"), "O\n", scratch.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string h = read_file(base.path() / "r1/kel.0.kelhdr");
    // The binary trace's header must match the golden file line for line once times and host are
    // normalized.
    EXPECT_EQ(normalized(h), read_file(KEL_ALLOC_TEST_DIR "/golden/header_bin.kelhdr"));
}

TEST_F(RecorderHeader, TimesAreMillisecondsInNanosecondsAndEndNotBeforeStart) {
    ASSERT_EQ(run_kelwrite(env("KEL_TRACE=a,{D},,,r1"), "O\n", scratch.path()).status, 0);
    const std::string h = read_file(base.path() / "r1/kel.0.kelhdr");
    long long t[4] = {};
    const std::size_t at = h.find("<time_start ");
    ASSERT_NE(at, std::string::npos);
    // The pattern requires time_end to follow time_start immediately, with all four numbers
    // present.
    ASSERT_EQ(std::sscanf(h.c_str() + at,
                          "<time_start secs=\"%lld\" nsecs=\"%lld\" />\n<time_end secs=\"%lld\" "
                          "nsecs=\"%lld\" />",
                          &t[0], &t[1], &t[2], &t[3]),
              4);
    EXPECT_LE(t[0] * 1000000000 + t[1], t[2] * 1000000000 + t[3]);
    for (long long ns : {t[1], t[3]}) {
        // Nanoseconds are whole milliseconds below one second: 250 ms, for example, appears as
        // 250000000.
        EXPECT_EQ(ns % 1000000, 0);
        EXPECT_LT(ns, 1000000000);
    }
}

TEST_F(RecorderHeader, AttributeValuesAreEscaped) {
    // The run id names a directory: Windows allows none of ", < and > in it.
#ifdef _WIN32
    const std::string run = "a&b'c", escaped = "a&amp;b'c";
#else
    // The characters &, ", < and > must come back as entities, both in the run id and in every
    // file path built from it.
    const std::string run = R"(a&b"c<>)", escaped = "a&amp;b&quot;c&lt;&gt;";
#endif
    std::vector<std::string> e = env("KEL_TRACE=a,{D},,," + run);
    e.push_back("KVR_USER=<me & you>");
    e.push_back("KVR_PACC=t\tn\nr\rc\x01x\x1f.");
    const ChildResult r = run_kelwrite(e, "O\n", scratch.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string h = read_file(base.path() / run / "kel.0.kelhdr");
    EXPECT_NE(h.find(" <runid value=\"" + escaped + "\" />\n"), std::string::npos) << h;
    EXPECT_NE(h.find(" <file value=\"./" + escaped + "/kel.0.000.keldat\" />\n"),
              std::string::npos);
    EXPECT_NE(h.find(" <user value=\"&lt;me &amp; you&gt;\" />\n"), std::string::npos);
    // Blanks would come back for the first three; XML cannot carry the others at all.
    EXPECT_NE(h.find(" <pacc value=\"t&#9;n&#10;r&#13;c?x?.\" />\n"), std::string::npos) << h;
}

TEST_F(RecorderHeader, EndingTwiceWritesTheClosingPartOnce) {
    // The second end must add nothing, and the O between the two ends must not be recorded.
    const ChildResult r =
        run_kelwrite(env("KEL_TRACE=b,{D},,,r1"), "O\nend\nO\nend\n", scratch.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string h = read_file(base.path() / "r1/kel.0.kelhdr");
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        // Stepping one past each match counts every occurrence, overlapping ones included.
        for (std::size_t at = 0; (at = h.find(what, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    EXPECT_EQ(count("<kelfile>"), 1u);
    EXPECT_EQ(count("<time_end "), 1u);
    EXPECT_EQ(count("</kel>\n"), 1u);
    EXPECT_EQ(h.substr(h.size() - 7), "</kel>\n");
    // The data file holds exactly one three-byte record, from the first O.
    EXPECT_EQ(read_file(base.path() / "r1/kel.0.000.keldat"), std::string("O\0\0", 3));
}

}  // namespace
}  // namespace kel::test
