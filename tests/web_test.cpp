// The web page of the feed, examples/web/doors.html, in a real browser: the
// page and a feed are served on 127.0.0.1 by a small web server, headless
// Chromium loads the page, and the document it ends up with is checked.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness/fixture.h"
#include "harness/process.h"
#include "harness/timing.h"

namespace {

const char CHROMIUM[] = "/usr/bin/chromium";
const char PYTHON[] = "/usr/bin/python3";

// A port on 127.0.0.1 that was free a moment ago: bound to port 0, read
// back and let go for the server to take.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

bool accepts_connections(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

// The site: the page as it is in the source tree, and the feeds a test
// puts beside it, served on 127.0.0.1 alone by Python's web server
// (tests/tools/web_server.py, which can also hand out a feed that changes).
class WebPage : public ::testing::Test {
   protected:
    void SetUp() override {
        for (const char *tool : {CHROMIUM, PYTHON}) {
            if (access(tool, X_OK) != 0) {
                if (running_in_ci()) {
                    FAIL() << tool << " is not installed (.ci/run installs it)";
                }
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        write_file(site.file("doors.html"),
                   read_file(QUORVEL_SOURCE_DIR "/examples/web/doors.html"));
        port = free_port();
        ASSERT_GT(port, 0);
        server = spawn_program(PYTHON, {QUORVEL_SOURCE_DIR "/tests/tools/web_server.py",
                                        std::to_string(port), site.path()});
        double deadline = now_seconds() + scaled_seconds(10);
        while (!accepts_connections(port) && now_seconds() < deadline) {
            usleep(20000);
        }
        ASSERT_TRUE(accepts_connections(port)) << "the web server did not start";
    }
    void TearDown() override {
        if (server > 0) {
            kill(server, SIGTERM);
            wait_status(server, 10);
        }
    }

    // The document of the site's page at path once its feed is shown, in
    // the time zone tz (TZ), so that the page's local times are known.
    // --dump-dom prints the document after the load event, which comes
    // before the page's fetch of the feed has finished; the virtual time
    // budget lets the fetch finish first. The page's clock runs through the
    // budget at once, so a budget past a minute takes in the page's first
    // refresh.
    std::string dump_dom(const std::string &path, int budget_ms, const std::string &tz) {
        ScratchDir profile;
        Launch l;
        l.program = CHROMIUM;
        l.args = {"--headless",
                  "--disable-gpu",
                  "--disable-quic",
                  "--no-first-run",
                  "--disable-background-networking",
                  "--disable-component-update",
                  "--disable-sync",
                  "--user-data-dir=" + profile.path(),
                  "--virtual-time-budget=" + std::to_string(budget_ms),
                  "--dump-dom",
                  "http://127.0.0.1:" + std::to_string(port) + path};
        if (geteuid() == 0) {
            l.args.insert(l.args.begin(), "--no-sandbox");  // its sandbox refuses root
        }
        l.env = {"HOME=" + profile.path(), "TZ=" + tz};
        l.limit_seconds = 60;
        RunResult r = launch(l);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    std::string page_dom(const std::string &query, int budget_ms = 10000,
                         const std::string &tz = "UTC") {
        return dump_dom("/doors.html" + query, budget_ms, tz);
    }

    ScratchDir site;
    int port = -1;
    pid_t server = -1;
};

// The texts of the cells of one class, in document order.
std::vector<std::string> cells(const std::string &dom, const std::string &cls) {
    std::vector<std::string> out;
    const std::string open = "<td class=\"" + cls + "\">";
    for (size_t at = dom.find(open); at != std::string::npos; at = dom.find(open, at)) {
        at += open.size();
        out.push_back(dom.substr(at, dom.find("</td>", at) - at));
    }
    return out;
}

// The program's own feed, read from feed.json beside the page: the doors
// in rank order (the program's sort), code page 437 names as their
// letters and box characters, markup in a name shown as text, and no
// history columns, since this feed has no history figures.
TEST_F(WebPage, SlowShowsTheProgramsFeedInRankOrder) {
    ProgramDir board;
    board.put({{"WORDS", "Word Ladder", 153},
               {"CAFE", "Caf\x82 <b>&amp; \xc9\xcd\xbb", 9},
               {"GALAXY", "Galactic Haulers", 412},
               {"CHESS", "Checkers and Chess", 88},
               {"MINES", "Deep Mines of Karth", 267}});
    RunResult run = board.run({"-o", "-j", site.file("feed.json")});
    ASSERT_EQ(run.status, 0) << run.err;

    std::string dom = page_dom("");
    EXPECT_EQ(cells(dom, "name"),
              (std::vector<std::string>{"Galactic Haulers", "Deep Mines of Karth", "Word Ladder",
                                        "Checkers and Chess",
                                        "Caf\xc3\xa9 &lt;b&gt;&amp;amp; \u2554\u2550\u2557"}))
        << dom;
    EXPECT_EQ(cells(dom, "count"), (std::vector<std::string>{"412", "267", "153", "88", "9"}));
    EXPECT_EQ(cells(dom, "share"),
              (std::vector<std::string>{"44.3%", "28.7%", "16.5%", "9.5%", "1.0%"}));
    EXPECT_NE(dom.find("<span style=\"width: 44.3%;\"></span>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<b id=\"total\">929</b>"), std::string::npos) << dom;
    EXPECT_TRUE(cells(dom, "last").empty());
    EXPECT_TRUE(cells(dom, "players").empty());
    EXPECT_EQ(dom.find("id=\"error\" hidden=\"\""), dom.find("id=\"error\"")) << dom;
}

// A feed named by the query, with the history's figures: the page orders
// the doors by their rank, whatever the order in the array, and shows when
// each was last played and by how many callers.
TEST_F(WebPage, SlowShowsHistoryFiguresOfTheFeedTheQueryNames) {
    write_file(site.file("other.json"),
               "{\"program\": \"quorvel\", \"version\": \"1.0.0\", "
               "\"written\": \"2026-12-22T09:30:00Z\", \"total\": 12, \"doors\": [\n"
               "{\"rank\": 2, \"tag\": \"B\", \"display\": \"Second\", \"count\": 4, "
               "\"percent\": 33.3, \"last_played\": null, \"players\": 0},\n"
               "{\"rank\": 1, \"tag\": \"A\", \"display\": \"First\", \"count\": 8, "
               "\"percent\": 66.7, \"last_played\": \"2026-12-21T23:02:09Z\", \"players\": 3}]}\n");
    std::string dom = page_dom("?feed=other.json");
    EXPECT_EQ(cells(dom, "name"), (std::vector<std::string>{"First", "Second"})) << dom;
    EXPECT_EQ(cells(dom, "last"), (std::vector<std::string>{"2026-12-21 23:02 UTC", "never"}));
    EXPECT_EQ(cells(dom, "players"), (std::vector<std::string>{"3", "0"}));
    EXPECT_NE(dom.find("<th class=\"last\">Last played</th>"), std::string::npos) << dom;
}

// The page reads its feed again every minute: after the first minute it
// shows the feed as the server then has it, and not before.
TEST_F(WebPage, SlowReadsTheFeedAgainEveryMinute) {
    const std::string feed =
        "{\"program\": \"quorvel\", \"version\": \"1.0.0\", "
        "\"written\": \"2026-12-22T09:30:00Z\", \"total\": 1, \"doors\": [\n"
        "{\"rank\": 1, \"tag\": \"A\", \"display\": \"NAME\", \"count\": 1, \"percent\": "
        "100.0}]}\n";
    write_file(site.file("first.json"),
               feed.substr(0, feed.find("NAME")) + "Before" + feed.substr(feed.find("NAME") + 4));
    write_file(site.file("second.json"),
               feed.substr(0, feed.find("NAME")) + "After" + feed.substr(feed.find("NAME") + 4));
    // Each load asks for a feed of its own ("rotating.json?1", "?2").
    EXPECT_EQ(cells(page_dom("?feed=rotating.json%3F1", 50000), "name"),
              std::vector<std::string>{"Before"});
    EXPECT_EQ(cells(page_dom("?feed=rotating.json%3F2", 70000), "name"),
              std::vector<std::string>{"After"});
}

// A feed that cannot be read is said so on the page.
TEST_F(WebPage, SlowTellsAMissingFeed) {
    std::string dom = page_dom("?feed=missing.json");
    EXPECT_TRUE(cells(dom, "name").empty());
    EXPECT_NE(dom.find("The feed missing.json could not be read (HTTP 404)."), std::string::npos)
        << dom;
}

// The text of the element with that id.
std::string text_of(const std::string &dom, const std::string &id) {
    size_t at = dom.find("id=\"" + id + "\"");
    if (at == std::string::npos) {
        return "";
    }
    at = dom.find('>', at) + 1;
    return dom.substr(at, dom.find("</", at) - at);
}

// A feed of a period (-w 30) with the history's figures: doors ranked by
// the period, their counts of all time in another order. The page names
// the period, shows its counts and shares (of window_total) in its order,
// time played, and a dash where plays were recorded without a caller or a
// time; last played in the visitor's own time zone.
const char WINDOW_FEED[] =
    "{\"program\": \"quorvel\", \"version\": \"1.0.0\", \"written\": \"2026-12-22T09:30:00Z\", "
    "\"total\": 929, \"window_days\": 30, \"window_total\": 81, "
    "\"history_since\": \"2026-01-02T03:04:05Z\", \"doors\": [\n"
    "{\"rank\": 1, \"tag\": \"MINES\", \"display\": \"Deep Mines of Karth\", \"count\": 267, "
    "\"percent\": 28.7, \"window_count\": 44, \"last_played\": \"2026-12-21T23:02:09Z\", "
    "\"plays_7d\": 9, \"plays_30d\": 44, \"players\": 5, \"seconds\": 11100},\n"
    "{\"rank\": 2, \"tag\": \"GALAXY\", \"display\": \"Galactic Haulers\", \"count\": 412, "
    "\"percent\": 44.3, \"window_count\": 37, \"last_played\": \"2026-12-20T08:00:00Z\", "
    "\"plays_7d\": 3, \"plays_30d\": 37, \"players\": 0, \"seconds\": 0},\n"
    "{\"rank\": 3, \"tag\": \"CHESS\", \"display\": \"Checkers and Chess\", \"count\": 88, "
    "\"percent\": 9.5, \"window_count\": 0, \"last_played\": null, \"plays_7d\": 0, "
    "\"plays_30d\": 0, \"players\": 0, \"seconds\": 0}]}\n";

TEST_F(WebPage, SlowShowsThePeriodOfAWindowFeed) {
    write_file(site.file("month.json"), WINDOW_FEED);
    std::string dom = page_dom("?feed=month.json");
    EXPECT_EQ(
        cells(dom, "name"),
        (std::vector<std::string>{"Deep Mines of Karth", "Galactic Haulers", "Checkers and Chess"}))
        << dom;
    EXPECT_EQ(cells(dom, "count"), (std::vector<std::string>{"44", "37", "0"}));
    EXPECT_EQ(cells(dom, "share"), (std::vector<std::string>{"54.3%", "45.7%", "0.0%"}));
    EXPECT_EQ(cells(dom, "time"), (std::vector<std::string>{"3h 05m", "\u2013", "0m"}));
    EXPECT_EQ(cells(dom, "players"), (std::vector<std::string>{"5", "\u2013", "0"}));
    EXPECT_EQ(cells(dom, "last"),
              (std::vector<std::string>{"2026-12-21 23:02 UTC", "2026-12-20 08:00 UTC", "never"}));
    EXPECT_EQ(text_of(dom, "period"), " \u2013 Last 30 days");
    EXPECT_EQ(text_of(dom, "total"), "81");
    EXPECT_EQ(text_of(dom, "scope"),
              "Plays and shares: Last 30 days; time played, last played and players: all time.");
    EXPECT_NE(dom.find("<span style=\"width: 54.3"), std::string::npos) << dom;

    // A calendar period's own name wins over its days; times follow the
    // visitor's zone.
    std::string feed = WINDOW_FEED;
    feed.insert(feed.find("\"window_days\""), "\"period\": \"December 2026\", ");
    write_file(site.file("december.json"), feed);
    dom = page_dom("?feed=december.json", 10000, "America/New_York");
    EXPECT_EQ(text_of(dom, "period"), " \u2013 December 2026");
    EXPECT_EQ(cells(dom, "last"),
              (std::vector<std::string>{"2026-12-21 18:02 EST", "2026-12-20 03:00 EST", "never"}));
}

// The layout, measured in a frame of the page: at 1280 px the doors are a
// table whose rows hold every figure on one line; at 400 px (a phone; the
// frame, as headless Chromium keeps a window at least 500 px wide) each
// door is a block. At either width nothing reaches past the frame's edge
// and no cell cuts its text. The feed has every column and long names.
TEST_F(WebPage, SlowEveryColumnFitsAt400And1280Pixels) {
    std::string feed = WINDOW_FEED;
    feed.replace(feed.find("Deep Mines of Karth"), 19, "Supercalifragilisticexpialidocious Quest");
    feed.replace(feed.find("Galactic Haulers"), 16, "Global War: Nordisk F\u00f6rbund 1999");
    write_file(site.file("wide.json"), feed);
    for (int width : {1280, 400}) {
        SCOPED_TRACE(width);
        const std::string w = std::to_string(width);
        write_file(site.file("frame.html"),
                   "<!DOCTYPE html><html><body style=\"margin:0\">\n"
                   "<iframe id=\"f\" src=\"doors.html?feed=wide.json\" style=\"border:0;width:" +
                       w +
                       "px;height:1500px\"></iframe>\n"
                       "<pre id=\"layout\">waiting</pre>\n<script>\n"
                       "function measure() {\n"
                       "  const doc = document.getElementById('f').contentDocument;\n"
                       "  if (!doc || !doc.querySelector('#doors tr')) { setTimeout(measure, 50); "
                       "return; }\n"
                       "  const width = doc.documentElement.clientWidth, out = [];\n"
                       "  if (doc.documentElement.scrollWidth > width) out.push('page ' + "
                       "doc.documentElement.scrollWidth);\n"
                       "  for (const el of doc.querySelectorAll('h1, td, th, p')) {\n"
                       "    const r = el.getBoundingClientRect();\n"
                       "    if (r.width === 0 && r.height === 0) continue;\n"
                       "    if (r.left < 0 || r.right > width + 0.5) out.push(el.className + ' "
                       "past the edge');\n"
                       "    if (el.scrollWidth > el.clientWidth + 1) out.push(el.className + ' "
                       "cut');\n"
                       "  }\n"
                       "  const tops = [...doc.querySelector('#doors tr').children].map((td) => "
                       "Math.round(td.getBoundingClientRect().top));\n"
                       "  out.push(new Set(tops).size === 1 ? 'a table' : 'blocks');\n"
                       "  document.getElementById('layout').textContent = out.join(', ');\n"
                       "}\nmeasure();\n</script></body></html>\n");
        std::string dom = dump_dom("/frame.html", 10000, "UTC");
        EXPECT_EQ(text_of(dom, "layout"), width == 400 ? "blocks" : "a table") << dom;
    }
}

}  // namespace
