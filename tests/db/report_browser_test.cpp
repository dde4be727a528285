// The report page of the demo run opened in headless Chromium: a checking script added to a
// copy of the page switches every chart view, measures the drawn paths, sorts a table and
// reads the figures, and the DOM it leaves is compared with the report's JSON. A screenshot
// of the page is kept beside the test binary (report_demo.png) for people to look at.
#include <gtest/gtest.h>

#include <filesystem>

#include "db/json_mini.h"
#include "db/report.h"
#include "db/stacks_fixture.h"
#include "support/test_util.h"

namespace kel::test {
namespace {

// The KEL_CHROMIUM variable wins over the two fixed paths and is returned without checking that it
// exists. An empty result means no browser, which both tests below treat as a failure, not a skip.
std::string chromium() {
    if (const char* c = std::getenv("KEL_CHROMIUM")) return c;
    for (const char* c : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (std::filesystem::exists(c)) return c;
    return "";
}

// Builds the command prefix only: callers append the page and the action. timeout bounds a browser
// that hangs at 120 seconds. Each run gets the profile directory passed in, so the two runs in the
// first test (profile1, profile2) do not share a profile.
std::string browser(const std::string& profile) {
    return "timeout 120 " + chromium() +
           " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
           " --disable-background-networking --disable-component-update --disable-sync"
           " --hide-scrollbars --user-data-dir=" + profile;
}

// Runs first in the page's head: catches every error and console.error of the page.
const char* const catcher =
    "<script>window.kelErrors=[];window.addEventListener('error',function(e){kelErrors.push(String(e.message));});"
    "(function(){var ce=console.error;console.error=function(){kelErrors.push([].join.call(arguments,' '));"
    "ce.apply(console,arguments);};})();</script>";

// Runs after the page's own script.
const char* const checker = R"(<script>
(function(){
  var out={errors:kelErrors,panels:[],tables:{},figures:{}};
  document.querySelectorAll('.panel').forEach(function(p){
    var pr={pid:p.getAttribute('data-trace-set'),views:{}};
    p.querySelectorAll('.tabs button').forEach(function(b){
      b.click();
      var v=b.getAttribute('data-view');
      var svg=p.querySelector('svg.chart[data-view="'+v+'"]');
      var L=+svg.getAttribute('data-plot-left'),R=+svg.getAttribute('data-plot-right');
      var paths=svg.querySelectorAll('path.layer'),lo=1e9,hi=-1e9,h=0;
      paths.forEach(function(q){var bb=q.getBBox();lo=Math.min(lo,bb.x);hi=Math.max(hi,bb.x+bb.width);h=Math.max(h,bb.height);});
      var shown=0;p.querySelectorAll('svg.chart').forEach(function(s){if(s.getBoundingClientRect().height>0)++shown;});
      pr.views[v]={paths:paths.length,left:Math.round(lo-L),right:Math.round(R-hi),height:Math.round(h),shown:shown,
                   visible:svg.getBoundingClientRect().height>0,
                   legend:p.querySelectorAll('ul.legend[data-view="'+v+'"] li').length};
    });
    out.panels.push(pr);
  });
  document.querySelectorAll('table.sortable').forEach(function(t){out.tables[t.id]=t.tBodies[0].rows.length;});
  document.querySelectorAll('[data-figure]').forEach(function(f){
    out.figures[f.getAttribute('data-figure')]={value:String(f.getAttribute('data-value')),text:f.textContent};});
  var t=document.getElementById('sites'),th=t.tHead.rows[0].cells[2];
  th.click();th.click();
  var v=[].map.call(t.tBodies[0].rows,function(r){return +r.cells[2].getAttribute('data-sort');});
  out.sorted=v.every(function(x,i){return i===0||v[i-1]<=x;});
  out.errors=kelErrors;
  var pre=document.createElement('pre');pre.id='kel-check';pre.textContent=JSON.stringify(out);
  document.body.appendChild(pre);
})();
</script>)";

// --dump-dom writes the pre's JSON text with HTML entities; this turns them back before parsing.
// &amp; comes last so that a literal "&amp;lt;" ends as "&lt;", not "<". Advancing p past each
// replacement keeps inserted text from being scanned again.
std::string unescape(std::string s) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"&lt;", "<"}, {"&gt;", ">"}, {"&nbsp;", " "},
                                   {"&amp;", "&"}})
        for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
    return s;
}

// The demo run of 100 orders goes through kel -R, then one report call prints the JSON to standard
// output and writes the page. r, the first run in that JSON, is what the DOM figures are checked
// against.
TEST(ReportPage, DemoPageDrawsItsChartsAndTablesInChromium) {
    if (chromium().empty()) FAIL() << "chromium not found: tools/setup.sh installs it (or set KEL_CHROMIUM)";
    TempDir top;
    const std::string runs = top / "runs";
    ASSERT_EQ(run_command("KEL_TRACE='1," + runs + ",,,demo' " KEL_DEMO " --orders 100").status, 0);
    const std::string dir = runs + "/demo";
    ASSERT_EQ(run_command(KEL_BINARY " -R " + dir).status, 0);
    const std::string page = top / "demo.html";
    const auto rep = run_command(KEL_DB_BINARY " report " + dir + " --json --html " + page);
    ASSERT_EQ(rep.status, 0) << rep.err;
    const Json doc = Json::parse(rep.out);
    const Json& r = doc["runs"][0];

    const std::string html = read_file(page);
    for (const char* external : {"http://", "https://", "<link", " src="})
        EXPECT_EQ(html.find(external), std::string::npos) << "the page refers outside itself: " << external;

    std::string checked = html;
    // 6 is the length of "<head>", so the catcher sits before every script of the page. The
    // checker goes before the last </body>, after the page's own script has run.
    checked.insert(checked.find("<head>") + 6, catcher);
    checked.insert(checked.rfind("</body>"), checker);
    write_file(top / "checked.html", checked);
    const auto dom = run_command(browser(top / "profile1") + " --dump-dom file://" + (top / "checked.html"));
    ASSERT_EQ(dom.status, 0) << dom.err;
    // b + 20 skips the 20 characters of the opening pre tag, and e - b - 20 is the length of the
    // JSON between the tags.
    const std::size_t b = dom.out.find("<pre id=\"kel-check\">"), e = dom.out.find("</pre>", b);
    ASSERT_NE(b, std::string::npos) << "the checking script did not run:\n" << dom.err;
    const Json c = Json::parse(unescape(dom.out.substr(b + 20, e - b - 20)));

    EXPECT_TRUE(c["errors"].items.empty()) << c["errors"][0].s;
    // Errors the browser itself reports on standard error are checked as well as those the catcher
    // collected in the page.
    EXPECT_EQ(dom.err.find("Uncaught"), std::string::npos) << dom.err;

    // One panel per trace set, every view drawn across the whole run, one view shown at a time.
    ASSERT_EQ(c["panels"].items.size(), r["trace_sets"].items.size());
    for (const auto& p : c["panels"].items) {
        // The checker clicks every tab button, so the four entries are the four views after each
        // was selected in turn.
        ASSERT_EQ(p["views"].fields.size(), 4u) << p["pid"].s;
        for (const auto& [name, v] : p["views"].fields) {
            SCOPED_TRACE("trace set " + p["pid"].s + " view " + name);
            EXPECT_GE(v["paths"].n, 1);
            EXPECT_TRUE(v["visible"].b);
            // shown counts the panel's charts with a nonzero height after the click, so exactly
            // one chart is visible per view.
            EXPECT_EQ(v["shown"].n, 1);
            EXPECT_GE(v["legend"].n, 2);
            // within a pixel of each end
            EXPECT_LE(std::abs(v["left"].n), 1);
            EXPECT_LE(std::abs(v["right"].n), 1);
            EXPECT_GT(v["height"].n, 20) << "the chart has a shape";
        }
    }
    for (const char* t : {"leaks", "sites", "statements", "ids", "colours", "sessions"})
        EXPECT_GT(c["tables"][t].n, 0) << t;
    // The statements table has one body row per statement in the JSON run.
    EXPECT_EQ(static_cast<std::size_t>(c["tables"]["statements"].n), r["statements"].items.size());
    // The checker clicks the third header cell of the sites table twice and then tests that
    // data-sort never decreases down the rows.
    EXPECT_TRUE(c["sorted"].b) << "sites sorted by bytes after two clicks";

    // The figures on the page are those of --json.
    for (const char* k : {"peak_bytes", "leaked_bytes"}) {
        // data-value carries the exact count and the text its human_bytes form, so both the number
        // and its formatting are checked.
        EXPECT_EQ(c["figures"][k]["value"].s, std::to_string(r[k].n)) << k;
        EXPECT_EQ(c["figures"][k]["text"].s, kel::db::human_bytes(r[k].n)) << k;
    }
    for (const char* k : {"leaked_blocks", "allocations", "frees"})
        EXPECT_EQ(c["figures"][k]["value"].s, std::to_string(r[k].n)) << k;

    // The path is relative to the working directory. Removing the file first means the size check
    // can only see this run's screenshot, since file_size throws when the file is absent.
    const std::string shot = std::filesystem::absolute("report_demo.png").string();
    std::filesystem::remove(shot);
    const auto s = run_command(browser(top / "profile2") + " --window-size=1280,2400 --screenshot=" + shot +
                               " file://" + page);
    ASSERT_EQ(s.status, 0) << s.err;
    // Only a lower bound on the image's size is checked; the picture itself is left for people to
    // look at.
    EXPECT_GT(std::filesystem::file_size(shot), 10000u);
}


// Drives the flame graph as a user would: hover, click to zoom, search, reset, another measure;
// what is drawn after each step is read back against the fixture's figures.
const char* const flame_checker = R"(<script>
(function(){
  var out={errors:kelErrors};
  var box=document.querySelector('.flame'),svg=box.querySelector('svg.flame-graph');
  function frames(){return [].map.call(svg.querySelectorAll('g.frame'),function(g){var r=g.querySelector('rect');
    return {name:g.getAttribute('data-name'),x:Math.round(10*r.getAttribute('x')),w:Math.round(10*r.getAttribute('width')),
            ancestor:g.classList.contains('ancestor'),match:g.classList.contains('match')};});}
  function find(name){return [].filter.call(svg.querySelectorAll('g.frame'),function(g){return g.getAttribute('data-name')===name;})[0];}
  function status(){return box.querySelector('.flame-status').textContent;}
  out.width=+svg.getAttribute('viewBox').split(' ')[2];
  out.before=frames();
  var r=find('save (/src/s.c:30)').querySelector('rect'),b=r.getBoundingClientRect();
  r.dispatchEvent(new MouseEvent('mousemove',{bubbles:true,clientX:b.left+2,clientY:b.top+2}));
  var tip=box.querySelector('.flame-tip');
  out.tip={shown:!tip.hidden&&tip.getBoundingClientRect().height>0,text:tip.textContent};
  find('load (/src/l.c:20)').querySelector('rect').dispatchEvent(new MouseEvent('click',{bubbles:true}));
  out.zoomed=frames();
  var s=box.querySelector('.flame-search');s.value='XMALLOC';s.dispatchEvent(new Event('input',{bubbles:true}));
  out.search={frames:frames(),status:status()};
  box.querySelector('.flame-reset').click();
  out.reset={frames:frames(),status:status()};
  box.querySelector('.tabs button[data-measure="2"]').click();
  out.leaked={frames:frames(),status:status()};
  out.errors=kelErrors;
  var pre=document.createElement('pre');pre.id='kel-check';pre.textContent=JSON.stringify(out);
  document.body.appendChild(pre);
})();
</script>)";

struct Drawn {
    double x = 0, w = 0;  // sent in tenths: the JSON reader takes integers
    bool ancestor = false, match = false;
};

// The frames drawn, by name; a name drawn twice keeps each under name#n.
std::map<std::string, Drawn> drawn(const Json& frames) {
    // Frames come in DOM order. A repeated name gets the first free suffix from #2 up: a third
    // "walk" would be stored as "walk#3".
    std::map<std::string, Drawn> out;
    for (const auto& f : frames.items) {
        std::string name = f["name"].s;
        for (int n = 2; out.count(name); ++n) name = f["name"].s + "#" + std::to_string(n);
        out[name] = {static_cast<double>(f["x"].n) / 10, static_cast<double>(f["w"].n) / 10, f["ancestor"].b,
                     f["match"].b};
    }
    return out;
}

// Uses the call-stack fixture written as a binary trace, so the page has a flame graph. Its known
// byte totals give the expected widths and percentages.
TEST(ReportPage, FlameGraphZoomsSearchesAndShowsFiguresInChromium) {
    if (chromium().empty()) FAIL() << "chromium not found: tools/setup.sh installs it (or set KEL_CHROMIUM)";
    TempDir top;
    ASSERT_EQ(write_trace(top.path(), "st", Form::binary, stack_scenario()), 0);
    const std::string dir = top / "st";
    ASSERT_EQ(run_command(KEL_BINARY " -R " + dir).status, 0);
    const std::string page = top / "st.html";
    const auto rep = run_command(KEL_DB_BINARY " report " + dir + " --html " + page);
    ASSERT_EQ(rep.status, 0) << rep.err;
    const std::string html = read_file(page);
    for (const char* external : {"http://", "https://", "<link", " src="})
        EXPECT_EQ(html.find(external), std::string::npos) << "the page refers outside itself: " << external;

    std::string checked = html;
    checked.insert(checked.find("<head>") + 6, catcher);
    checked.insert(checked.rfind("</body>"), flame_checker);
    write_file(top / "checked.html", checked);
    const auto dom = run_command(browser(top / "profile") + " --window-size=1280,1000 --dump-dom file://" +
                                 (top / "checked.html"));
    ASSERT_EQ(dom.status, 0) << dom.err;
    const std::size_t b = dom.out.find("<pre id=\"kel-check\">"), e = dom.out.find("</pre>", b);
    ASSERT_NE(b, std::string::npos) << "the checking script did not run:\n" << dom.err;
    const Json c = Json::parse(unescape(dom.out.substr(b + 20, e - b - 20)));
    EXPECT_TRUE(c["errors"].items.empty()) << c["errors"][0].s;
    EXPECT_EQ(dom.err.find("Uncaught"), std::string::npos) << dom.err;

    // Allocated bytes: 428 in all, 390 under main, 200 of it under save.
    const double W = static_cast<double>(c["width"].n);
    // The viewBox width is the scale for every expected width below. A tiny W would make the 0.2
    // tolerance meaningless against the tenths the checker rounds to.
    ASSERT_GT(W, 100);
    const auto width_is = [&](const std::map<std::string, Drawn>& f, const std::string& name, double share) {
        ASSERT_TRUE(f.count(name)) << name;
        // The tolerance covers rounding: the checker sends widths in tenths of a viewBox unit.
        EXPECT_NEAR(f.at(name).w, W * share, 0.2) << name;
    };
    const auto before = drawn(c["before"]);
    width_is(before, "all", 1);
    // 390/428 is about 0.911, so with a viewBox 1000 wide main must be about 911.2 units wide.
    width_is(before, "main (/src/m.c:10)", 390.0 / 428);
    width_is(before, "save (/src/s.c:30)", 200.0 / 428);
    // The #2 comes from drawn(): the second g.frame named walk in DOM order.
    width_is(before, "walk (/src/w.c:7)#2", 50.0 / 428);  // recursion: one box per depth
    width_is(before, "deep_function_number_99 (/src/deep.c:99)", 8.0 / 428);

    // The mousemove lands 2 pixels inside save's box. Its tip shows save's 200 of 428 allocated
    // bytes, 46.7%.
    EXPECT_TRUE(c["tip"]["shown"].b);
    EXPECT_NE(c["tip"]["text"].s.find("save (/src/s.c:30)"), std::string::npos) << c["tip"]["text"].s;
    EXPECT_NE(c["tip"]["text"].s.find("allocated: 200 B (46.7%)"), std::string::npos) << c["tip"]["text"].s;
    EXPECT_NE(c["tip"]["text"].s.find("leaked: 0 B (0.0%)"), std::string::npos) << c["tip"]["text"].s;

    // Zoomed into load: it and what it called fill the width, its callers stay above, faded.
    const auto zoomed = drawn(c["zoomed"]);
    // Only all, main, load and xmalloc remain: the zoom drops every frame outside load's subtree
    // except load's ancestors.
    EXPECT_EQ(zoomed.size(), 4u);
    width_is(zoomed, "load (/src/l.c:20)", 1);
    width_is(zoomed, "xmalloc (/src/x.c:5)", 1);
    EXPECT_TRUE(zoomed.count("all") && zoomed.at("all").ancestor);
    EXPECT_TRUE(zoomed.count("main (/src/m.c:10)") && zoomed.at("main (/src/m.c:10)").ancestor);
    EXPECT_FALSE(zoomed.count("save (/src/s.c:30)"));

    // The search ignores case and counts each match's bytes once.
    const auto searched = drawn(c["search"]["frames"]);
    EXPECT_TRUE(searched.at("xmalloc (/src/x.c:5)").match);
    EXPECT_FALSE(searched.at("load (/src/l.c:20)").match);
    // Zoomed into load, only one xmalloc frame is drawn. Its 140 B is the whole of load, so the
    // share is 100.0% of the zoomed root.
    EXPECT_EQ(c["search"]["status"].s, "1 matching frame, 140 B (100.0%)");
    const auto reset = drawn(c["reset"]["frames"]);
    EXPECT_TRUE(reset.at("xmalloc (/src/x.c:5)").match && reset.at("xmalloc (/src/x.c:5)#2").match);
    // The search stays active through the reset. Both xmalloc frames now match, and 340 of 428
    // bytes gives 79.4%.
    EXPECT_EQ(c["reset"]["status"].s, "2 matching frames, 340 B (79.4%)");

    // Leaked: 198 B, of which save and the thread leaked nothing.
    const auto leaked = drawn(c["leaked"]["frames"]);
    // The tab with data-measure 2 shows leaked bytes. main holds 190 of the 198 leaked, and frames
    // that leaked nothing are not drawn.
    width_is(leaked, "main (/src/m.c:10)", 190.0 / 198);
    EXPECT_FALSE(leaked.count("save (/src/s.c:30)"));
    EXPECT_FALSE(leaked.count("worker (/src/t.c:3)"));
    // The matching xmalloc frame leaked 140 B of 198, which is 70.7%.
    EXPECT_EQ(c["leaked"]["status"].s, "1 matching frame, 140 B (70.7%)");  // save drew nothing
}

}  // namespace
}  // namespace kel::test
