// Templates: the parser's table of cases (what a template writes of a
// small report, and what it refuses and where), and the naming rule for
// the names it inserts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "bulletin/bulletin.h"
#include "bulletin/internal.h"
#include "harness/fixture.h"
#include "report_lines.h"

namespace {

// 2026-12-22 09:30:00 UTC, 10:30 in the time zone the tests set.
const int64_t NOW = 1797931800;

// Central European time, spelled out so that no zone file is needed.
class LocalTime : public ::testing::Test {
   protected:
    void SetUp() override {
        const char *tz = getenv("TZ");
        had_tz = tz != nullptr;
        old_tz = had_tz ? tz : "";
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
    }
    void TearDown() override {
        if (had_tz) {
            setenv("TZ", old_tz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    bool had_tz = false;
    std::string old_tz;
};

// Three doors of a period, the history's figures on the first two, and two
// players; the third door nobody timed or played in it.
Report sample() {
    Report r = report_of({door_line("LORD", "Legend of the Red Dragon", 273),
                          door_line("TW", "Trade Wars 2002", 246), door_line("BRE", "Barren", 0)},
                         519);
    r.period.bounded = true;
    r.period.days = 30;
    std::snprintf(r.period.name, sizeof r.period.name, "Last 30 days");
    r.written = NOW;
    r.history = HISTORY_READ;
    r.has_since = true;
    r.since = NOW - int64_t{400} * 86400;
    DoorFigures &lord = r.doors[0].history;
    lord.window_seconds = 3 * 3600 + 5 * 60 + 9;
    lord.window_timed = 10;
    lord.window_players = 7;
    lord.players = 11;
    lord.last_played = NOW - 3600;
    lord.plays_7d = 40;
    lord.plays_30d = 273;
    r.doors[1].history.window_seconds = 59;
    r.doors[1].history.window_timed = 1;
    r.players = {{"Ann", 136, 4000, 12, 1}, {"Bob", 5, 0, 0, 0}};
    r.players_listed = 2;
    r.players_total = 141;
    return r;
}

std::string render(const std::string &tpl, const Report &report) {
    std::string out;
    EXPECT_TRUE(bulletin_template(tpl.data(), tpl.size(), &report, &out)) << tpl;
    return out;
}

std::string refusal(const std::string &tpl) {
    unsigned needs = 0;
    char error[TEMPLATE_ERROR_CAP];
    if (template_check(tpl.data(), tpl.size(), &needs, error, sizeof error)) {
        return "(accepted)";
    }
    return error;
}

struct Case {
    const char *tpl;
    const char *out;
};

TEST_F(LocalTime, FieldsWriteTheReportsFigures) {
    const Case cases[] = {
        // Bytes outside fields pass as they are: codes, ANSI, art, stray braces.
        {"|04\x01n\x1b[1;31m\xdb\xdb }} { x}", "|04\x01n\x1b[1;31m\xdb\xdb }} { x}"},
        {"{{lbrace}}{ {{lbrace}}", "{{ {"},
        {"{{#doors}}{{rank}}.{{tag}}={{count}};{{/doors}}", "1.LORD=273;2.TW=246;3.BRE=0;"},
        // Widths: left by default, cut to the width; right-aligned too wide
        // keeps the first columns; numbers are padded but never cut.
        {"{{#doors}}[{{name:10}}]{{/doors}}", "[Legend of ][Trade Wars][Barren    ]"},
        {"{{#doors}}[{{name:>10}}]{{/doors}}", "[Legend of ][Trade Wars][    Barren]"},
        {"{{#doors}}[{{count:>5}}|{{count:05}}|{{count:2}}|{{count:<4}}]{{/doors}}",
         "[  273|00273|273|273 ][  246|00246|246|246 ][    0|00000|0 |0   ]"},
        // Shares as the bulletins round them; bars of the total and of the top door.
        {"{{#doors}}{{percent:>3}}% {{share}} [{{bar:10}}] [{{topbar:10}}]\n{{/doors}}",
         " 53% 52.6 [\xdf\xdf\xdf\xdf\xdf     ] [\xdf\xdf\xdf\xdf\xdf\xdf\xdf\xdf\xdf\xdf]\n"
         " 47% 47.4 [\xdf\xdf\xdf\xdf      ] [\xdf\xdf\xdf\xdf\xdf\xdf\xdf\xdf\xdf ]\n"
         "  0% 0.0 [          ] [          ]\n"},
        // Time played and per timed play; a door nobody timed is empty, padded.
        {"{{#doors}}[{{time:>6}}|{{average:5}}|{{players:02}}]{{/doors}}",
         "[  3:05|18:30|07][  0:00|0:59 |00][      |     |00]"},
        {"{{#doors}}[{{average:06}}]{{/doors}}", "[018:30][000:59][      ]"},
        // Dates in local time; the defaults; none where nothing was played.
        {"{{written}}|{{written:%d.%m. %H:%M}}|{{since}}",
         "2026-12-22 10:30|22.12. 10:30|2025-11-17"},
        {"{{#doors}}[{{last_played:>11}}]{{/doors}}", "[ 2026-12-22][           ][           ]"},
        {"{{#doors}}{{plays_7d}}/{{plays_30d}} {{/doors}}", "40/273 0/0 0/0 "},
        {"{{period}}, {{days}} days: {{total}} in {{door_count}} doors, {{player_count}} players",
         "Last 30 days, 30 days: 519 in 3 doors, 2 players"},
        {"{{#players}}{{rank}} {{name:4}}{{plays:>4}} {{time:>5}} {{door}}\n{{/players}}",
         "1 Ann  136  1:06 Trade Wars 2002\n2 Bob    5       Legend of the Red Dragon\n"},
        {"{{^players}}nobody{{/players}}", ""},
        // A line of a section's tag alone writes nothing, its line end included.
        {"top\n  {{#doors}} \n{{tag}}\r\n\t{{/doors}}\r\nend", "top\nLORD\r\nTW\r\nBRE\r\nend"},
        {"{{#doors}}\n{{tag}} {{/doors}}", "LORD TW BRE "},
        {"a {{#doors}}\n{{/doors}}", "a \n\n\n"},
        {"{{#players}}\n{{name}}\n{{/players}}", "Ann\nBob\n"},
    };
    Report report = sample();
    for (const Case &c : cases) {
        EXPECT_EQ(escape_bytes(render(c.tpl, report)), escape_bytes(c.out)) << c.tpl;
    }
}

// -m's cut and a view with no player and no history: sections follow the
// listed lines; every history figure is empty but its width.
TEST(Template, ListedLinesAndNoHistory) {
    Report report = sample();
    report.listed = 1;
    report.players_listed = 1;
    EXPECT_EQ(render("{{#doors}}{{tag}} {{/doors}}{{#players}}{{name}}{{/players}}", report),
              "LORD Ann");
    Report bare = report_of({door_line("A", "Alpha", 2), door_line("B", "Beta", 0)}, 2);
    EXPECT_EQ(render("{{period}}|{{days:3}}|{{since:4}}|{{#doors}}{{last_played:3}}{{time}}"
                     "{{average:2}}|{{/doors}}{{^players}}none{{/players}}",
                     bare),
              "All time|   |    |     |     |none");
    // The widest zero padding.
    EXPECT_EQ(render("{{total:0999}}", report), std::string(996, '0') + "519");
    // The top door at 0: no bar cell anywhere.
    Report zero = report_of({door_line("A", "Alpha", 0)}, 0);
    EXPECT_EQ(render("{{#doors}}[{{bar:3}}{{topbar:2}}]{{/doors}}", zero), "[     ]");
}

// A period ranked by time: count and total are whole hours, as the door
// bulletins show them; percent, share and both bars are of the seconds.
TEST(Template, FiguresFollowTheRankKey) {
    Report report = report_of({door_line("A", "Long", 9000), door_line("B", "Short", 1800)}, 10800);
    report.period.bounded = true;
    report.rank = RANK_TIME;
    EXPECT_EQ(render("{{total}}:{{#doors}}{{count:03}} {{percent}} {{share}} "
                     "[{{bar:6}}][{{topbar:5}}] {{/doors}}",
                     report),
              "3:002 83 83.3 [\xdf\xdf\xdf\xdf\xdf ][\xdf\xdf\xdf\xdf\xdf] 000 17 16.7 "
              "[\xdf     ][\xdf    ] ");
}

TEST(Template, RefusalsNameTheLineAndTheField) {
    const Case cases[] = {
        {"a\n{{cuont}}", "line 2: unknown field \"{{cuont}}\""},
        {"{{count}}",
         "line 1: \"{{count}}\" stands outside its section ({{#doors}} for a door's "
         "field, {{#players}} for a player's)"},
        {"{{#doors}}{{plays}}{{/doors}}",
         "line 1: \"{{plays}}\" stands outside its section ({{#doors}} for a door's field, "
         "{{#players}} for a player's)"},
        {"{{^players}}{{name}}{{/players}}",
         "line 1: \"{{name}}\" stands outside its section ({{#doors}} for a door's field, "
         "{{#players}} for a player's)"},
        {"{{#door}}", "line 1: unknown section \"{{#door}}\""},
        {"\n\n{{#doors}}\n", "line 3: \"{{#doors}}\" is never closed"},
        {"{{#doors}}{{#players}}",
         "line 1: \"{{#players}}\" stands inside another section "
         "(sections do not nest)"},
        {"{{/players}}", "line 1: \"{{/players}}\" closes no open section"},
        {"{{#doors}}{{/players}}", "line 1: \"{{/players}}\" closes no open section"},
        {"x\r\n{{name\r\n}}", "line 2: \"{{name\" is not closed on its line"},
        {"{{total", "line 1: \"{{total\" is not closed on its line"},
        {"{{}}", "line 1: unknown field \"{{}}\""},
        {"{{total:}}", "line 1: bad width or format in \"{{total:}}\""},
        {"{{total:1000}}", "line 1: bad width or format in \"{{total:1000}}\""},
        {"{{total:0}}", "line 1: bad width or format in \"{{total:0}}\""},
        {"{{total:5x}}", "line 1: bad width or format in \"{{total:5x}}\""},
        {"{{period:%Y}}", "line 1: bad width or format in \"{{period:%Y}}\""},
        {"{{#doors}}{{bar}}{{/doors}}", "line 1: \"{{bar}}\" needs its width, as in {{bar:30}}"},
        {"{{#doors}}{{topbar:>9}}{{/doors}}", "line 1: bad width or format in \"{{topbar:>9}}\""},
        {"{{aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa}}",
         "line 1: unknown field \"{{aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...}}\""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(refusal(c.tpl), c.out) << c.tpl;
        std::string out = "left";
        Report report = sample();
        EXPECT_FALSE(bulletin_template(c.tpl, std::strlen(c.tpl), &report, &out)) << c.tpl;
        EXPECT_EQ(out, "") << c.tpl;
    }
}

// What a template asks of the history: nothing for the tally's figures,
// the doors' figures, the players' ranking.
TEST(Template, NeedsFollowItsFields) {
    const struct {
        const char *tpl;
        unsigned needs;
    } cases[] = {
        {"{{period}}{{total}}{{#doors}}{{name}}{{count}}{{bar:5}}{{/doors}}", 0},
        {"{{#doors}}{{time}}{{/doors}}", TEMPLATE_FIGURES | TEMPLATE_TIMES},
        {"{{since}}", TEMPLATE_FIGURES},
        {"{{^players}}{{/players}}", TEMPLATE_PLAYERS},
        {"{{player_count}}{{#doors}}{{last_played}}{{/doors}}",
         TEMPLATE_FIGURES | TEMPLATE_PLAYERS},
    };
    for (const auto &c : cases) {
        unsigned needs = 99;
        char error[TEMPLATE_ERROR_CAP];
        ASSERT_TRUE(template_check(c.tpl, std::strlen(c.tpl), &needs, error, sizeof error))
            << error;
        EXPECT_EQ(needs, c.needs) << c.tpl;
    }
}

// An output past its bound is refused whole, not cut.
TEST(Template, OutputPastItsBoundIsRefused) {
    std::vector<DoorLine> lines(20000, door_line("T", "Tag", 1));
    Report report = report_of(lines, 20000);
    std::string tpl = "{{#doors}}{{name:999}}{{/doors}}";
    std::string out = "left";
    EXPECT_FALSE(bulletin_template(tpl.data(), tpl.size(), &report, &out));
    EXPECT_EQ(out, "");
    report.listed = 100;
    EXPECT_TRUE(bulletin_template(tpl.data(), tpl.size(), &report, &out));
    EXPECT_EQ(out.size(), 99900u);
    // The bound itself is an output; a byte more is not.
    lines.assign(TEMPLATE_OUT_MAX / 512, door_line("T", "Tag", 1));
    report = report_of(lines, lines.size());
    tpl = "{{#doors}}{{name:512}}{{/doors}}";
    EXPECT_TRUE(bulletin_template(tpl.data(), tpl.size(), &report, &out));
    EXPECT_EQ(out.size(), size_t{TEMPLATE_OUT_MAX});
    tpl += "!";
    EXPECT_FALSE(bulletin_template(tpl.data(), tpl.size(), &report, &out));
}

// A name never carries a board's code into the output: not its own, and
// not one its first or last bytes make with the template's bytes beside
// it. The template's own codes stay, and so does the rest of the name.
TEST(Template, NamesCarryNoCode) {
    const struct {
        const char *name;
        const char *tpl;
        const char *out;
    } cases[] = {
        {"|04|16BOOM", "{{name}}",
         "\xb3"
         "04\xb3"
         "16BOOM"},
        {"@X1FHI", "{{name}}", "\xa6X1FHI"},
        {"@x4e", "{{name}}", "\xa6x4e"},
        {"@xfa", "{{name}}", "\xa6xfa"},
        {"@PAUSE@ x", "{{name}}", "@PAUSE\xa6 x"},
        {"Bob|PA", "|07{{name}}|PA", "|07Bob\xb3PA|PA"},
        // The name's last bytes and the template's next ones.
        {"Bob|0", "{{name}}4 |PA",
         "Bob\xb3"
         "04 |PA"},
        {"Bob@X0", "{{name}}F", "Bob\xa6X0F"},
        {"Bob@", "{{name}}CLS@",
         "Bob\xa6"
         "CLS@"},
        // The template's bytes before the name and its first ones.
        {"04Bob", "|{{name}}|",
         "\xb3"
         "04Bob|"},
        {"PAUSE", "@{{name}}@", "\xa6PAUSE@"},
        {"X1F", "@{{name}}", "\xa6X1F"},
        // What is no code passes: a lone "|" or "@" before a space, a mail
        // address, and the template's own codes around a name.
        {"A | B @ C", "{{name}}", "A | B @ C"},
        {"me@host.org", "{{name}} ", "me@host.org "},
        {"Ann", "@CLS@|04{{name}}@X0F|PA", "@CLS@|04Ann@X0F|PA"},
        {"Al", "@CLS@{{name}}@", "@CLS@Al@"},
        {"Bob@", "@X0F{{name}}", "@X0FBob\xa6"},
        {"1F", "@CLS@X{{name}}", "@CLS\xa6X1F"},
        // Where the template's code and the name's share an "@", the
        // template's code stays whole if it can.
        {"Bob", "@X0F{{name}}@", "@X0FBob\xa6"},
        {"Bob", "{|@C{{name}}@", "{|@CBob\xa6"},
        // A name's code that is broken leaves the template's codes before
        // it as they were read.
        {"@1@", "@C@F{{name}}B",
         "@C@F@1\xa6"
         "B"},
        // Padding parts a name from what follows; control bytes are "?".
        {"Bob|", "{{name:5}}04", "Bob| 04"},
        {"\x01"
         "cA\x03"
         "1",
         "{{name}}", "?cA?1"},
    };
    for (const auto &c : cases) {
        Report report = report_of({door_line("T", c.name, 1)}, 1);
        std::string tpl = std::string("{{#doors}}") + c.tpl + "{{/doors}}";
        EXPECT_EQ(escape_bytes(render(tpl, report)), escape_bytes(c.out))
            << c.name << " in " << c.tpl;
    }
    // Callers' names and the favourite door alike.
    Report report = report_of({door_line("T", "|PA", 1)}, 1);
    report.players = {{"@X1F", 1, 0, 0, 0}};
    report.players_listed = 1;
    EXPECT_EQ(escape_bytes(render("{{#players}}{{name}} {{door}}{{/players}}", report)),
              escape_bytes("\xa6X1F \xb3PA"));
}

// ---------------------------------------------------------------------------
// The shipped templates (examples/templates/), each against its golden bytes
// in tests/golden/templates/, rendered as a run of the month would render
// them; after a deliberate change, record them again with
// QUORVEL_RECORD_GOLDEN=1 build/tests/template_test and review the
// difference. Every line a caller sees is within 79 columns.

const char *const LOOKS[] = {"ansi/doors.ans",    "ansi/players.ans",    "pipe/doors.ans",
                             "pipe/players.ans",  "ctrl-a/doors.msg",    "ctrl-a/players.msg",
                             "pcboard/doors.pcb", "pcboard/players.pcb", "ascii/doors.asc",
                             "ascii/players.asc"};

// The month of a small board: doors of every width of count, one nobody
// timed, a door name that fills its column, and callers' names among them
// one that would paint the screen.
Report month() {
    Report r = sample();
    r.doors.push_back(door_line("FISH", "Lakeside Fishing Derby of the North", 3));
    r.doors.push_back(door_line("ZERO", "Never Played", 0));
    r.listed = r.doors.size();
    r.total = 522;
    r.doors[1].history.window_seconds = 27660;  // 7:41
    r.doors[1].history.window_timed = 200;
    r.doors[3].history.window_seconds = 720;  // 12 minutes
    r.doors[3].history.window_timed = 3;
    r.players = {{"Dragonslayer", 136, 18420, 120, 0},
                 {"Ann", 98, 3600, 50, 1},
                 {"|04|16BOOM", 12, 0, 0, 1}};
    r.players_listed = 3;
    r.players_total = 246;
    return r;
}

// The columns a line takes on a caller's screen: its bytes less the codes
// of its look, and less the line end.
size_t columns_of(const std::string &line, const std::string &look) {
    size_t columns = 0;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (c == '\r') {
            continue;
        }
        if (look == "ansi" && c == '\x1b') {
            i = line.find_first_of("mJH", i);
        } else if (look == "pipe" && c == '|' && i + 2 < line.size()) {
            i += 2;
        } else if (look == "ctrl-a" && c == '\x01') {
            i += 1;
        } else if (look == "pcboard" && line.compare(i, 2, "@X") == 0) {
            i += 3;
        } else if (look == "pcboard" && line.compare(i, 5, "@CLS@") == 0) {
            i += 4;
        } else {
            columns++;
        }
    }
    return columns;
}

TEST_F(LocalTime, ShippedTemplatesRenderTheirGoldenBytes) {
    const char *record = getenv("QUORVEL_RECORD_GOLDEN");
    bool recording = record != nullptr && record[0] != '\0' && std::string(record) != "0";
    for (const Report &report : {month(), report_of({door_line("A", "Alpha", 0)}, 0)}) {
        bool empty = report.players_listed == 0;
        for (const char *look : LOOKS) {
            std::string tpl =
                read_file(std::string(QUORVEL_SOURCE_DIR "/examples/templates/") + look + ".tpl");
            ASSERT_FALSE(tpl.empty()) << look;
            std::string out = render(tpl, report);
            std::string golden = std::string(QUORVEL_SOURCE_DIR "/tests/golden/templates/") + look +
                                 (empty ? ".empty" : "");
            if (recording) {
                write_file(golden, out);
            }
            EXPECT_EQ(escape_bytes(out), escape_bytes(read_file(golden))) << look;
            std::string kind = std::string(look).substr(0, std::string(look).find('/'));
            size_t start = 0, end;
            while ((end = out.find('\n', start)) != std::string::npos) {
                EXPECT_LE(columns_of(out.substr(start, end - start), kind), 79u)
                    << look << ": " << escape_bytes(out.substr(start, end - start));
                start = end + 1;
            }
        }
    }
}

}  // namespace
