// Both bulletins byte for byte against small entry files.
#include "bulletin/bulletin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "bulletin/internal.h"
#include "driver/internal.h"
#include "harness/fixture.h"
#include "harness/process.h"
#include "report_lines.h"
#include "store/store.h"

namespace {

const std::string ANSI_HEAD = "\x1b[2J\x1b[1;34mQuorvel/LNX v1.0, Door Game Usage Statistics\n";
const std::string ASCII_HEAD = "\n\rQuorvel/LNX v1.0, Door Game Usage Statistics\n\n";
const std::string ASCII_RULE =
    "===================================+===+====+=================================\n";

std::string ansi_rule(char junction) {
    std::string j(1, junction);
    return std::string(35, '\xcd') + j + std::string(3, '\xcd') + j + std::string(4, '\xcd') + j +
           std::string(34, '\xcd') + "\n";
}

std::string pad34(const std::string &name) {
    return name.size() >= 34 ? name.substr(0, 34) : name + std::string(34 - name.size(), ' ');
}

// One row from the texts it shows: the name, the count as printed, the
// percentage as printed, and the bar's length.
std::string ansi_row(const std::string &name, const std::string &count, const std::string &pct,
                     size_t bar) {
    return "\x1b[1;37m" + pad34(name) + " \x1b[1;34m\xba\x1b[1;33m" + count + "\x1b[1;34m\xba" +
           pct + "%\x1b[1;34m\xba \x1b[1;31m" + std::string(bar, '\xdf') + "\x1b[1;34m \n";
}

std::string ascii_row(const std::string &name, const std::string &count, const std::string &pct,
                      size_t bar) {
    return pad34(name) + " |" + count + "|" + pct + "%| " + std::string(bar, '\xdf') + "\n";
}

struct Row {
    std::string name, count, pct;
    size_t bar;
};

struct Case {
    const char *what;
    std::vector<Entry> entries;
    std::string trailer;
    std::vector<Row> rows;
    std::string total;
};

const std::string NAME40 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";

const Case CASES[] = {
    {"all counts 0",
     {{"A", "Alpha", 0}, {"B", "Beta", 0}},
     "|PA",
     {{"Alpha", "000", "  0", 0}, {"Beta", "000", "  0", 0}},
     "0"},
    {"single entry", {{"S", "Solo", 7}}, "|PA", {{"Solo", "007", "100", 33}}, "7"},
    {"1 of 3",
     {{"T", "Two", 2}, {"O", "One", 1}},
     "|PA",
     {{"Two", "002", " 67", 22}, {"One", "001", " 33", 11}},
     "3"},
    {"four-digit count",
     {{"B", "Big", 1234}, {"S", "Small", 1}},
     "|PA",
     {{"Big", "1234", "100", 33}, {"Small", "001", "  0", 0}},
     "1235"},
    {"40-character display name",
     {{"L", NAME40, 1}, {"H", "Half", 1}},
     "|PA",
     {{NAME40.substr(0, 34), "001", " 50", 16}, {"Half", "001", " 50", 16}},
     "2"},
    {"display name holding %s",
     {{"P", "100%s sure %d", 3}},
     "|PA",
     {{"100%s sure %d", "003", "100", 33}},
     "3"},
    {"empty trailer", {{"A", "Alpha", 1}}, "", {{"Alpha", "001", "100", 33}}, "1"},
    {"rows in file order",
     {{"L", "Low", 1}, {"H", "High", 3}},
     "end",
     {{"Low", "001", " 25", 8}, {"High", "003", " 75", 25}},
     "4"},
};

class Bulletin : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(store_open(dir.path().c_str()));
        ansi_path = dir.file("out.ans");
    }
    // Both bulletins of the entry file holding doors, from the report of
    // all time a run builds of it; true if both were written.
    bool write_both(const std::vector<Entry> &entries, const std::string &trailer) {
        dir.put(entries);
        Report report = tally_report();
        bool ansi = bulletin_written(bulletin_ansi, report, ansi_path, trailer.c_str());
        bool ascii = bulletin_written(bulletin_ascii, report, dir.file("out.asc"), trailer.c_str());
        return ansi && ascii;
    }
    static Report tally_report() {
        ReportRequest request;
        ReportRead read;
        RunPlays own;
        Report report;
        report_build(&request, &read, &own, &report);
        return report;
    }
    EntryDir dir;
    std::string ansi_path;
};

TEST_F(Bulletin, BothBulletinsByteForByte) {
    for (const Case &c : CASES) {
        EXPECT_TRUE(write_both(c.entries, c.trailer)) << c.what;
        std::string ansi = ANSI_HEAD + ansi_rule('\xcb');
        std::string ascii = ASCII_HEAD + ASCII_RULE;
        for (const Row &r : c.rows) {
            ansi += ansi_row(r.name, r.count, r.pct, r.bar);
            ascii += ascii_row(r.name, r.count, r.pct, r.bar);
        }
        ansi += ansi_rule('\xca') + "\x1b[1;37mTotal Door Usage: \x1b[1;33m" + c.total + "\n" +
                c.trailer + "\n\r";
        ascii += ASCII_RULE + "Total Door Usage: " + c.total + "\n" + c.trailer + "\n\r";
        EXPECT_EQ(escape_bytes(read_file(dir.file("out.ans"))), escape_bytes(ansi)) << c.what;
        EXPECT_EQ(escape_bytes(read_file(dir.file("out.asc"))), escape_bytes(ascii)) << c.what;
    }
}

TEST_F(Bulletin, MissingEntryFileGivesFrameAndZeroTotal) {
    Report report = tally_report();
    EXPECT_TRUE(report.doors.empty());
    EXPECT_TRUE(bulletin_written(bulletin_ascii, report, dir.file("out.asc"), ""));
    EXPECT_EQ(read_file(dir.file("out.asc")),
              ASCII_HEAD + ASCII_RULE + ASCII_RULE + "Total Door Usage: 0\n\n\r");
}

TEST_F(Bulletin, UnopenableBulletinIsSkippedAndTheOtherWritten) {
    ansi_path = dir.file("no/such/dir.ans");
    EXPECT_FALSE(write_both({{"A", "Alpha", 1}}, "|PA"));
    EXPECT_FALSE(file_exists(dir.file("no/such/dir.ans")));
    EXPECT_TRUE(file_exists(dir.file("out.asc")));
}

TEST_F(Bulletin, DamagedCountsKeepBarsInBoundsAndTotalExact) {
    // Counts from outside: negative, and sums past 32 bits.
    write_both({{"A", "Up", INT32_MAX}, {"B", "Down", -5}, {"C", "Also", INT32_MAX}}, "");
    std::string ascii = read_file(dir.file("out.asc"));
    EXPECT_NE(ascii.find("Total Door Usage: 4294967289\n"), std::string::npos) << ascii;
    EXPECT_NE(ascii.find(ascii_row("Down", "-005", " -0", 0)), std::string::npos)
        << escape_bytes(ascii);
    write_both({{"A", "Plus", 10}, {"B", "Minus", -9}}, "");
    ascii = read_file(dir.file("out.asc"));
    EXPECT_NE(ascii.find(ascii_row("Plus", "010", "1000", 33)), std::string::npos)
        << escape_bytes(ascii);
    EXPECT_NE(ascii.find(ascii_row("Minus", "-009", "-900", 0)), std::string::npos)
        << escape_bytes(ascii);
}

// Both bulletins as the rows, total and trailer give them.
std::string ansi_of(const std::vector<Row> &rows, const std::string &total,
                    const std::string &trailer) {
    std::string ansi = ANSI_HEAD + ansi_rule('\xcb');
    for (const Row &r : rows) {
        ansi += ansi_row(r.name, r.count, r.pct, r.bar);
    }
    return ansi + ansi_rule('\xca') + "\x1b[1;37mTotal Door Usage: \x1b[1;33m" + total + "\n" +
           trailer + "\n\r";
}

std::string ascii_of(const std::vector<Row> &rows, const std::string &total,
                     const std::string &trailer) {
    std::string ascii = ASCII_HEAD + ASCII_RULE;
    for (const Row &r : rows) {
        ascii += ascii_row(r.name, r.count, r.pct, r.bar);
    }
    return ascii + ASCII_RULE + "Total Door Usage: " + total + "\n" + trailer + "\n\r";
}

// -m cuts the rows of both bulletins, after the sort (or in file order with
// -n); the total and every share stay those of all entries.
TEST(BulletinListedMax, RowsCutSharesOfTheWhole) {
    // Sorted: Four 40, Three 30 and Tie 30 (a tie across the cut at 2), One 10.
    const std::vector<Entry> entries = {
        {"C", "Three", 30}, {"A", "One", 10}, {"D", "Four", 40}, {"T", "Tie", 30}};
    const Row four{"Four", "040", " 36", 12}, three{"Three", "030", " 27", 9},
        tie{"Tie", "030", " 27", 9}, one{"One", "010", "  9", 3};
    const struct {
        std::vector<std::string> args;
        std::vector<Row> rows;
    } cases[] = {
        {{"-m", "1", "-o"}, {four}},
        {{"-o", "-m", "2"}, {four, three}},  // the tie keeps its file order: Tie is cut
        {{"-m", "4", "-o"}, {four, three, tie, one}},
        {{"-m", "99999999999999999999999", "-o"}, {four, three, tie, one}},
        // One past the largest size: multiplying on would wrap round to 0.
        {{"-m", "18446744073709551616", "-o"}, {four, three, tie, one}},
        {{"-m", "9", "-m", "3", "-o"}, {four, three, tie}},  // the last one wins
        {{"-n", "-m", "2"}, {three, one}},
        {{"-m", "007", "-n"}, {three, one, four, tie}},
    };
    for (const auto &c : cases) {
        ProgramDir dir;
        const std::string &program = dir.program;
        dir.put(entries);
        RunResult r = run_program(program, program, c.args);
        std::string what = c.args[0] + " " + c.args[1] + " " + c.args[2];
        EXPECT_EQ(r.status, 0) << what << ": " << r.err;
        EXPECT_EQ(escape_bytes(read_file(dir.file("quorvel.ans"))),
                  escape_bytes(ansi_of(c.rows, "110", "|PA")))
            << what;
        EXPECT_EQ(escape_bytes(read_file(dir.file("quorvel.asc"))),
                  escape_bytes(ascii_of(c.rows, "110", "|PA")))
            << what;
    }
}

TEST(BulletinListedMax, RefusedValuesListEveryEntry) {
    const std::vector<Entry> entries = {{"B", "Big", 3}, {"S", "Small", 1}};
    const std::vector<Row> all = {{"Big", "003", " 75", 25}, {"Small", "001", " 25", 8}};
    for (const char *value : {"0", "-1", "3x", "", " 2", "+2", "1.5"}) {
        ProgramDir dir;
        const std::string &program = dir.program;
        dir.put(entries);
        RunResult r = run_program(program, program, {"-m", "1", "-m", value});
        EXPECT_EQ(r.status, 2) << value;
        EXPECT_EQ(r.err, std::string("quorvel: -m: \"") + value +
                             "\" is not a whole number from 1 up; every door is listed\n");
        EXPECT_EQ(escape_bytes(read_file(dir.file("quorvel.asc"))),
                  escape_bytes(ascii_of(all, "4", "|PA")))
            << value;
    }
}

// A period ranked by time played: the count column and the total show
// whole hours, rounded down; the shares and bars are of the seconds.
TEST(BulletinTime, HoursInTheCountColumnSharesOfTheSeconds) {
    Report report =
        report_of({door_line("A", "Long", 9000), door_line("B", "Hour less a second", 3599),
                   door_line("C", "Half", 1800)},
                  14399);
    report.period.bounded = true;
    report.rank = RANK_TIME;
    const std::vector<Row> rows = {{"Long", "002", " 63", 20},
                                   {"Hour less a second", "000", " 25", 8},
                                   {"Half", "000", " 13", 4}};
    EXPECT_EQ(escape_bytes(rendered(bulletin_ascii, report, "|PA")),
              escape_bytes(ascii_of(rows, "3", "|PA")));
    EXPECT_EQ(escape_bytes(rendered(bulletin_ansi, report, "|PA")),
              escape_bytes(ansi_of(rows, "3", "|PA")));
    // By players the counts are the callers, as plays are shown.
    report.rank = RANK_PLAYERS;
    EXPECT_NE(rendered(bulletin_ascii, report, "").find(ascii_row("Long", "9000", " 63", 20)),
              std::string::npos);
}

TEST(BulletinBar, LengthFollowsTheStoredPercentage) {
    const struct {
        float pct;
        size_t len;
    } cases[] = {{0.0f, 0},    {2.99f, 0}, {3.0f, 1},   {50.0f, 16}, {99.0f, 33},
                 {100.0f, 33}, {-4.0f, 0}, {1e30f, 33}, {-1e30f, 0}, {NAN, 0}};
    for (const auto &c : cases) {
        char bar[BAR_CAP];
        std::memset(bar, 'x', sizeof bar);
        EXPECT_EQ(bar_build(c.pct, bar), static_cast<int>(c.len)) << c.pct;
        EXPECT_EQ(std::string(bar), std::string(c.len, '\xdf')) << c.pct;
        EXPECT_EQ(bar[BAR_MAX], '\0');
    }
    EXPECT_FLOAT_EQ(bulletin_percentage(1, 3), 33.333334f);
    EXPECT_EQ(bulletin_percentage(5, 0), 0.0f);
}

}  // namespace
