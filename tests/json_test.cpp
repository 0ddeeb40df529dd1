// The JSON feed (-j): its exact text, valid JSON for any entry file, and the
// way the file is replaced.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "bulletin/bulletin.h"
#include "bulletin/internal.h"
#include "driver/driver.h"
#include "harness/fixture.h"
#include "harness/process.h"
#include "report_lines.h"
#include "text/cp437.h"

namespace {

const std::string CHECKER = QUORVEL_SOURCE_DIR "/tests/tools/check_json.py";

// Debian's own python3 when there is one (it starts at once, where a
// version manager's shim on PATH can take a quarter of a second), else the
// first on PATH; "" when there is none.
std::string python() {
    if (access("/usr/bin/python3", X_OK) == 0) {
        return "/usr/bin/python3";
    }
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        end = end == std::string::npos ? dirs.size() : end;
        std::string candidate = dirs.substr(at, end - at) + "/python3";
        if (end > at && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        at = end + 1;
    }
    return "";
}

bool have_python() {
    return !python().empty() && run_program(python(), "", {"-c", "import json"}).status == 0;
}

// Runs the independent checker over an entry file and the feed written
// from it; "" when they agree, else what it found.
std::string check_feed(const std::string &dat, const std::string &json) {
    RunResult r = run_program(python(), "", {CHECKER, dat, json});
    std::string out = r.out + r.err;
    return r.status == 0 ? "" : out.empty() ? "checker failed" : out;
}

// The feed of a report as the run builds it at the time written.
std::string feed_of(Report report, int64_t written) {
    report.written = written;
    std::string json = "old bytes";
    bulletin_json(&report, &json);
    return json;
}

TEST(JsonFeed, ExactTextOfASmallList) {
    Report list = report_of({door_line("MINES", "Deep \"Mines\" \\ \x80\xdb\x01\x7f", 6),
                             door_line("TW", "Trade Wars", 3), door_line("X", "x%s", -1)},
                            8);
    std::string json = feed_of(list, 1797931800);  // 2026-12-22 09:30:00 UTC
    EXPECT_EQ(json,
              "{\n"
              "  \"program\": \"quorvel\",\n"
              "  \"version\": \"" QUORVEL_VERSION
              "\",\n"
              "  \"written\": \"2026-12-22T09:30:00Z\",\n"
              "  \"total\": 8,\n"
              "  \"doors\": [\n"
              "    {\"rank\": 1, \"tag\": \"MINES\", \"display\": \"Deep \\\"Mines\\\" \\\\ "
              "\xc3\x87\xe2\x96\x88\xe2\x98\xba\xe2\x8c\x82\", \"count\": 6, \"percent\": 75.0},\n"
              "    {\"rank\": 2, \"tag\": \"TW\", \"display\": \"Trade Wars\", \"count\": 3, "
              "\"percent\": 37.5},\n"
              "    {\"rank\": 3, \"tag\": \"X\", \"display\": \"x%s\", \"count\": -1, "
              "\"percent\": -12.5}\n"
              "  ]\n"
              "}\n");
    json = feed_of(report_of({}, 0), 0);
    EXPECT_NE(
        json.find("\"written\": \"1970-01-01T00:00:00Z\",\n  \"total\": 0,\n  \"doors\": []\n}\n"),
        std::string::npos)
        << json;
}

// The history's keys come after the all-time ones and change none of them;
// with a window the window's keys too.
TEST(JsonFeed, ExactTextWithTheHistory) {
    Report list = report_of({door_line("TW", "Trade Wars", 3), door_line("MINES", "Mines", 6)}, 9);
    DoorFigures *tw = &list.doors[0].history;
    tw->window_count = 2;
    tw->last_played = 1797931800;
    tw->plays_7d = 2;
    tw->plays_30d = 3;
    tw->players = 1;
    tw->seconds = 600;
    list.history = HISTORY_READ;
    list.period.bounded = true;
    list.period.days = 30;
    list.total = 2;  // the period's
    list.has_since = true;
    list.since = 1797000000;
    std::string json = feed_of(list, 1797931800);
    EXPECT_EQ(json,
              "{\n"
              "  \"program\": \"quorvel\",\n"
              "  \"version\": \"" QUORVEL_VERSION
              "\",\n"
              "  \"written\": \"2026-12-22T09:30:00Z\",\n"
              "  \"total\": 9,\n"
              "  \"window_days\": 30,\n"
              "  \"window_total\": 2,\n"
              "  \"history_since\": \"2026-12-11T14:40:00Z\",\n"
              "  \"rank_by\": \"plays\",\n"
              "  \"rules\": {\"excluded\": 0, \"minimum_seconds\": 0},\n"
              "  \"doors\": [\n"
              "    {\"rank\": 1, \"tag\": \"TW\", \"display\": \"Trade Wars\", \"count\": 3, "
              "\"percent\": 33.3, \"window_count\": 2, \"last_played\": \"2026-12-22T09:30:00Z\", "
              "\"plays_7d\": 2, \"plays_30d\": 3, \"players\": 1, \"seconds\": 600},\n"
              "    {\"rank\": 2, \"tag\": \"MINES\", \"display\": \"Mines\", \"count\": 6, "
              "\"percent\": 66.7, \"window_count\": 0, \"last_played\": null, \"plays_7d\": 0, "
              "\"plays_30d\": 0, \"players\": 0, \"seconds\": 0}\n"
              "  ]\n"
              "}\n");
    // Without a window: no window keys; with no play at all: history_since null.
    list.period = Period();
    list.has_since = false;
    json = feed_of(list, 1797931800);
    EXPECT_NE(json.find("\"total\": 9,\n  \"history_since\": null,\n  \"rules\": {\"excluded\": "
                        "0, \"minimum_seconds\": 0},\n  \"doors\""),
              std::string::npos)
        << json;
    EXPECT_EQ(json.find("window"), std::string::npos) << json;
    EXPECT_EQ(json.find("rank_by"), std::string::npos) << json;
}

// A calendar period names itself and its edges in local time with the
// zone's offset; a period ranked by time or players says so and gives the
// figure it is ranked by; the rules in force are counted.
TEST(JsonFeed, ACalendarPeriodItsRankingAndItsRules) {
    Report list = report_of({door_line("TW", "Trade Wars", 3), door_line("MINES", "Mines", 6)}, 9);
    list.history = HISTORY_READ;
    list.doors[0].history.window_count = 2;
    list.doors[0].history.window_seconds = 5400;
    list.doors[0].history.window_players = 2;
    list.period.bounded = true;
    list.period.calendar = true;
    list.period.days = 31;
    std::snprintf(list.period.name, sizeof list.period.name, "December 2026");
    list.period.from = 1796079600;  // 2026-12-01 00:00 in central Europe
    list.period.to = 1798758000;    // 2027-01-01 00:00
    list.rank = RANK_TIME;
    list.total = 5400;
    list.rules_excluded = 2;
    list.rules_minimum = 45;
    const struct {
        const char *zone;
        const char *from, *to;
    } zones[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-12-01T00:00:00+01:00", "2027-01-01T00:00:00+01:00"},
        {"EST5EDT,M3.2.0,M11.1.0", "2026-11-30T18:00:00-05:00", "2026-12-31T18:00:00-05:00"},
        {"NPT-5:45", "2026-12-01T04:45:00+05:45", "2027-01-01T04:45:00+05:45"},
        {"UTC0", "2026-11-30T23:00:00+00:00", "2026-12-31T23:00:00+00:00"},
    };
    const char *old = std::getenv("TZ");
    std::string saved = old != nullptr ? old : "";
    for (const auto &z : zones) {
        setenv("TZ", z.zone, 1);
        tzset();
        std::string json = feed_of(list, 1797931800);
        EXPECT_NE(json.find("  \"total\": 9,\n"
                            "  \"period\": \"December 2026\",\n"
                            "  \"window_from\": \"" +
                            std::string(z.from) +
                            "\",\n"
                            "  \"window_to\": \"" +
                            z.to +
                            "\",\n"
                            "  \"window_days\": 31,\n"
                            "  \"window_total\": 2,\n"
                            "  \"history_since\": null,\n"
                            "  \"rank_by\": \"time\",\n"
                            "  \"window_seconds\": 5400,\n"
                            "  \"rules\": {\"excluded\": 2, \"minimum_seconds\": 45},\n"),
                  std::string::npos)
            << z.zone << "\n"
            << json;
        EXPECT_NE(json.find("\"window_count\": 2, \"window_seconds\": 5400, \"last_played\""),
                  std::string::npos)
            << json;
    }
    if (old != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    list.rank = RANK_PLAYERS;
    list.total = 2;
    std::string json = feed_of(list, 1797931800);
    EXPECT_NE(json.find("\"rank_by\": \"players\",\n  \"window_players\": 2,\n"), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"window_count\": 2, \"window_players\": 2, \"last_played\""),
              std::string::npos)
        << json;
    EXPECT_EQ(json.find("window_seconds"), std::string::npos) << json;
}

// The feed's times are written without strftime: they read as it reads
// them, across leap days, centuries, the years before 1000 and after 9999.
TEST(JsonFeed, TimesReadAsStrftimeWritesThem) {
    std::vector<time_t> times = {
        0,          -1,           951782399,    951782400,    951868800,    4107542400,
        1797931800, 253402300799, -62135596800, -62135596801, 253402300800, 1709251199};
    std::mt19937_64 rng(19);
    for (int i = 0; i < 2000; i++) {
        times.push_back(static_cast<time_t>(rng() % 253402300800ULL) - 62135596800LL);
    }
    for (time_t t : times) {
        std::string json = feed_of(report_of({}, 0), t);
        struct tm utc;
        char want[64] = "1970-01-01T00:00:00Z";
        if (gmtime_r(&t, &utc) != nullptr) {
            strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%SZ", &utc);
        }
        EXPECT_NE(json.find(std::string("\"written\": \"") + want + "\""), std::string::npos)
            << t << " " << json;
    }
}

TEST(JsonFeed, EveryByteOfCodePage437) {
    // Each byte as a one-character text, through the whole table.
    std::string all;
    for (int b = 1; b < 256; b++) {
        char text[2] = {static_cast<char>(b), '\0'};
        std::string utf8;
        cp437_to_utf8(text, &utf8);
        EXPECT_FALSE(utf8.empty()) << b;
        EXPECT_TRUE(b < 0x20 || b == 0x7F || b >= 0x80 ||
                    utf8 == std::string(1, static_cast<char>(b)))
            << b;
        // No control character survives: every byte below 0x20 and 0x7F is a glyph.
        for (unsigned char c : utf8) {
            EXPECT_TRUE(c >= 0x20 && c != 0x7F) << b;
        }
        all += utf8;
    }
    EXPECT_NE(all.find("\xe2\x98\xba\xe2\x98\xbb\xe2\x99\xa5"), std::string::npos);  // 01-03
    EXPECT_NE(all.find("\xe2\x95\x90\xe2\x95\xac"), std::string::npos);      // CD CE: double lines
    EXPECT_NE(all.find("\xe2\x96\x80\xce\xb1\xc3\x9f"), std::string::npos);  // DF E0 E1
    EXPECT_EQ(all.substr(all.size() - 2), "\xc2\xa0");                       // FF: no-break space
}

// Entry files as hostile as they come: any bytes, texts without their zero
// byte, the 32-bit limits, partial records, and a long file.
TEST(JsonFeed, SlowAnyEntryFileGivesValidJson) {
    if (!have_python()) {
        GTEST_SKIP() << "python3 is not installed";
    }
    std::mt19937 rng(4370);
    std::vector<std::string> files;
    for (int round = 0; round < 12; round++) {
        std::string bytes;
        size_t n = rng() % 30;
        for (size_t i = 0; i < n * 68; i++) {
            bytes.push_back(static_cast<char>(rng() % 256));
        }
        for (size_t i = 0; i < n && round % 3 == 0; i++) {
            int32_t limit = i % 2 ? INT32_MAX : INT32_MIN;
            std::memcpy(&bytes[i * 68 + 64], &limit, 4);
        }
        bytes += std::string(rng() % 68, '\xff');
        files.push_back(bytes);
    }
    std::string many;
    for (int i = 0; i < 100000; i++) {
        many += record_bytes(std::string(20, static_cast<char>(0x80 + i % 128)),
                             std::string(40, static_cast<char>(1 + i % 31)), i % 7 - 3);
    }
    files.push_back(many);
    for (size_t i = 0; i < files.size(); i++) {
        ProgramDir dir;
        const std::string &program = dir.program;
        write_file(dir.file("quorvel.dat"), files[i]);
        // -n keeps the rows in file order; a file without a whole record has
        // no entry, which only the editor may set up, so the run is -t.
        RunResult r = run_program(program, program, {"-n", "-o", "-j", dir.file("doors.json")});
        if (files[i].size() < 68) {
            continue;
        }
        EXPECT_EQ(r.status, 0) << i << ": " << r.err;
        EXPECT_EQ(check_feed(dir.file("quorvel.dat"), dir.file("doors.json")), "") << "file " << i;
    }
}

mode_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

ino_t inode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A feed that was there is replaced with its own permission bits; a new one
// gets the umask's.
TEST(JsonFeed, ReplacedWholeWithEveryDoorAndItsMode) {
    ProgramDir dir;
    const std::string &program = dir.program;
    write_file(dir.file("quorvel.dat"),
               records_bytes({{"A", "Alpha", 3}, {"B", "Beta", 1}, {"C", "Gamma", 2}}));
    std::string json = dir.file("doors.json");
    write_file(json, "old");
    chmod(json.c_str(), 0604);
    ino_t before = inode_of(json);
    mode_t saved = umask(027);
    RunResult r = run_program(program, program, {"-m", "1", "-j", json});
    RunResult fresh = run_program(program, program, {"-j", dir.file("new.json")});
    umask(saved);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(inode_of(json), before);  // a new file took the old one's name
    EXPECT_EQ(mode_of(json), 0604u);
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(mode_of(dir.file("new.json")), 0640u);
    unlink(dir.file("new.json").c_str());
    std::string text = read_file(json);
    EXPECT_NE(text.find("\"rank\": 3, \"tag\": \"B\""), std::string::npos)
        << text;  // -m cuts only the bulletins
    for (const char *name :
         {"doors.json", "quorvel", "quorvel.ans", "quorvel.asc", "quorvel.dat", "quorvel.lock"}) {
        EXPECT_TRUE(file_exists(dir.file(name))) << name;
    }
    EXPECT_EQ(dir.names().size(), 6u) << "a temporary file was left";
}

TEST(JsonFeed, RefusedAndUnwritablePaths) {
    ProgramDir dir;
    const std::string &program = dir.program;
    std::string dat = dir.file("quorvel.dat");
    write_file(dat, records_bytes({{"A", "Alpha", 3}}));
    const std::string too_long = dir.path() + std::string(JSON_PATH_CAP - dir.path().size(), 'j');
    const std::string fits = dir.path() + std::string(JSON_PATH_CAP - 1 - dir.path().size(), 'j');
    const struct {
        std::string path;
        int status;
        std::string err;
    } cases[] = {
        {too_long, 2,
         "quorvel: -j: the value is longer than 91 characters; the JSON file is not written\n"},
        {dat, 2, "quorvel: -j: " + dat + " is the entry file; the JSON file is not written\n"},
        {dir.file("no/such.json"), 3,
         "quorvel: cannot write " + dir.file("no/such.json") + ": No such file or directory\n"},
        {fits, 0, ""},
    };
    for (const auto &c : cases) {
        std::remove(dir.file("quorvel.asc").c_str());
        RunResult r = run_program(program, program, {"-o", "-j", c.path});
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.err, c.err) << c.path;
        EXPECT_TRUE(file_exists(dir.file("quorvel.asc"))) << c.path;  // the bulletins still come
        EXPECT_EQ(read_file(dat), records_bytes({{"A", "Alpha", 3}})) << c.path;
        EXPECT_EQ(file_exists(c.path) && c.path != dat, c.status == 0) << c.path;
    }
}

}  // namespace
