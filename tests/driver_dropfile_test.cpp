// The drop-file reader: whole files as the boards' writers lay them out,
// their line ends and padding, values it must not trust, and the files it
// must refuse without reading or waiting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "driver/internal.h"
#include "dropfile_layouts.h"
#include "harness/fixture.h"

namespace {

Lines with_lines(Lines lines, size_t count, const std::string &filler) {
    lines.resize(count, filler);
    return lines;
}

Lines appended(Lines lines, const Lines &more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

Lines door32_with(size_t line, const std::string &value) {
    Lines lines = DOOR32_SYS;
    lines[line - 1] = value;
    return lines;
}

Lines replaced(Lines lines, size_t line, const std::string &value) {
    lines[line - 1] = value;
    return lines;
}

struct Result {
    bool ok;
    Caller caller;
    std::string reason;
};

// Reads path with a caller and a reason full of junk beforehand, so that a
// field the reader forgets to set shows.
Result read_drop(const std::string &path) {
    Result r;
    std::memset(&r.caller, 'x', sizeof r.caller);
    char reason[160];
    std::memset(reason, 'x', sizeof reason);
    r.ok = dropfile_read(path.c_str(), &r.caller, reason, sizeof reason);
    EXPECT_NE(std::memchr(reason, '\0', sizeof reason), nullptr);
    r.reason = reason;
    return r;
}

struct Expected {
    long long node;
    long long user_number;
    std::string name;
};

void expect_caller(const Result &r, const Expected &want) {
    EXPECT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(r.caller.node, want.node);
    EXPECT_EQ(r.caller.user_number, want.user_number);
    ASSERT_NE(std::memchr(r.caller.name, '\0', CALLER_NAME_CAP), nullptr);
    EXPECT_EQ(escape_bytes(r.caller.name), escape_bytes(want.name));
}

void expect_unknown(const Caller &caller) {
    EXPECT_EQ(caller.node, 0);
    EXPECT_EQ(caller.user_number, 0);
    EXPECT_STREQ(caller.name, "");
}

struct FileCase {
    std::string what;
    const char *file_name;
    std::string bytes;
    Expected want;
};

void check_cases(const std::vector<FileCase> &cases) {
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        write_file(dir.file(c.file_name), c.bytes);
        expect_caller(read_drop(dir.file(c.file_name)), c.want);
    }
}

TEST(DropFile, ReadsEachBoardsLayout) {
    const Lines notes = {"", "; written by the board's door setup", "; node 3, local"};
    check_cases({
        {"DOOR.SYS of 52 lines: the alias",
         "DOOR.SYS",
         joined(door_sys_52("Countess")),
         {3, 17, "Countess"}},
        {"DOOR.SYS of 52 lines without an alias: the real name",
         "DOOR.SYS",
         joined(door_sys_52("")),
         {3, 17, "Ada Lovelace"}},
        {"DOOR.SYS of 31 lines", "DOOR.SYS", joined(DOOR_SYS_31), {3, 17, "Ada Lovelace"}},
        {"DOOR.SYS of 31 lines padded with blank lines to 52",
         "DOOR.SYS",
         joined(with_lines(DOOR_SYS_31, 52, "")),
         {3, 17, "Ada Lovelace"}},
        {"DOOR.SYS of 31 lines followed by notes",
         "DOOR.SYS",
         joined(appended(DOOR_SYS_31, notes)),
         {3, 17, "Ada Lovelace"}},
        {"DOOR.SYS of 16 lines: no user number",
         "DOOR.SYS",
         joined(with_lines(DOOR_SYS_31, 16, "")),
         {3, 0, "Ada Lovelace"}},
        {"DOOR.SYS of 52 lines written with LF",
         "door.sys",
         joined(door_sys_52("Countess"), "\n"),
         {3, 17, "Countess"}},
        {"DOOR32.SYS: the alias, never the socket handle",
         "DOOR32.SYS",
         joined(DOOR32_SYS),
         {3, 17, "Countess"}},
        {"DOOR32.SYS without an alias",
         "DOOR32.SYS",
         joined(door32_with(7, "")),
         {3, 17, "Ada Lovelace"}},
        {"DORINFO1.DEF of 13 lines", "DORINFO1.DEF", joined(DORINFO_DEF), {1, 0, "ADA LOVELACE"}},
        {"DORINFO1.DEF of 12 lines without a last name",
         "DORINFO1.DEF",
         joined(replaced(with_lines(DORINFO_DEF, 12, ""), 8, "")),
         {1, 0, "ADA"}},
        {"CHAIN.TXT of 32 lines", "CHAIN.TXT", joined(CHAIN_TXT, "\n"), {0, 17, "Countess"}},
        {"CHAIN.TXT without an alias",
         "CHAIN.TXT",
         joined(replaced(CHAIN_TXT, 2, ""), "\n"),
         {0, 17, "Ada Lovelace"}},
    });
}

// Line ends, padding and trimming, on DOOR32.SYS, whose three values all
// come from lines of their own.
TEST(DropFile, LineEndsAndPaddingAreTrimmed) {
    const Expected ada = {3, 17, "Countess"};
    std::string mixed;
    for (size_t i = 0; i < DOOR32_SYS.size(); i++) {
        mixed += DOOR32_SYS[i] + (i % 2 ? "\n" : "\r\n");
    }
    check_cases({
        {"LF", "DOOR32.SYS", joined(DOOR32_SYS, "\n"), ada},
        {"CRLF and LF in one file", "DOOR32.SYS", mixed, ada},
        {"no line end after the last line", "DOOR32.SYS", joined(DOOR32_SYS, "\r\n", false), ada},
        {"CRLF translated twice", "DOOR32.SYS", joined(DOOR32_SYS, "\r\r\n"), ada},
        {"numbers padded with spaces, names with trailing spaces and tabs", "Door32.Sys",
         joined(replaced(replaced(door32_with(5, "   17"), 11, "3   "), 7, " \tCountess \t ")),
         ada},
        {"a tab inside the name",
         "DOOR32.SYS",
         joined(door32_with(7, "Count\tess")),
         {3, 17, "Count ess"}},
        {"code page 437 bytes and upper case",
         "DOOR32.SYS",
         joined(door32_with(7, "J\x94RG \x8EHLER")),
         {3, 17, "J\x94RG \x8EHLER"}},
        {"a CR alone inside a line",
         "DOOR32.SYS",
         joined(door32_with(7, "Count\ress")),
         {3, 17, "Count ess"}},
    });
}

// Short files, empty lines and numbers that are not whole numbers from 1
// up: each such value is unknown, the rest of the file still counts.
TEST(DropFile, MissingLinesAndUntrustedNumbersAreUnknown) {
    const std::string long_name(300, 'N');
    const std::string cut_at_space = std::string(126, 'N') + " Z";
    std::vector<FileCase> cases = {
        {"only six lines",
         "DOOR32.SYS",
         joined(Lines(DOOR32_SYS.begin(), DOOR32_SYS.begin() + 6)),
         {0, 17, "Ada Lovelace"}},
        {"one line without its end", "CHAIN.TXT", "17", {0, 17, ""}},
        {"only line ends", "DOOR.SYS", "\r\n\r\n\r\n\r\n", {0, 0, ""}},
        {"blank values",
         "DOOR32.SYS",
         joined(replaced(replaced(replaced(door32_with(5, "  "), 6, "\t"), 7, ""), 11, "")),
         {0, 0, ""}},
        {"a long name is cut",
         "DOOR32.SYS",
         joined(door32_with(7, long_name)),
         {3, 17, std::string(CALLER_NAME_CAP - 1, 'N')}},
        {"a cut leaves no space at the end",
         "DOOR32.SYS",
         joined(door32_with(7, cut_at_space)),
         {3, 17, std::string(126, 'N')}},
        {"a DORINFO name of two long halves is cut",
         "DORINFO2.DEF",
         joined(replaced(replaced(DORINFO_DEF, 7, long_name), 8, "X")),
         {2, 0, std::string(CALLER_NAME_CAP - 1, 'N')}},
        {"a first name cut in its spaces leaves no room for the last",
         "DORINFO2.DEF",
         joined(replaced(DORINFO_DEF, 7, std::string(125, 'N') + "    YOUNG")),
         {2, 0, std::string(125, 'N')}},
        {"only the last name",
         "DORINFO2.DEF",
         joined(replaced(DORINFO_DEF, 7, "")),
         {2, 0, "LOVELACE"}},
    };
    const struct {
        const char *value;
        long long number;
    } numbers[] = {
        {"1", 1},   {"0007", 7},       {"2147483647", CALLER_NUMBER_MAX}, {"0", 0},     {"-1", 0},
        {"+5", 0},  {"2147483648", 0}, {"99999999999999999999999999", 0}, {"12abc", 0}, {"1.5", 0},
        {"1 2", 0}, {"0x10", 0},
    };
    for (const auto &n : numbers) {
        std::string what = std::string("number \"") + n.value + "\"";
        cases.push_back({what,
                         "DOOR32.SYS",
                         joined(replaced(door32_with(5, n.value), 11, n.value)),
                         {n.number, n.number, "Countess"}});
    }
    check_cases(cases);
}

// The name says the kind in any case; DORINFOn.DEF says the node too.
TEST(DropFile, NameSaysTheKindAndTheDorinfoNode) {
    const struct {
        const char *name;
        bool drop_file;
        long long node;
    } names[] = {
        {"DORINFO1.DEF", true, 1},      {"DORINFO3.DEF", true, 3},
        {"DORINFO10.DEF", true, 10},    {"DORINFO0.DEF", true, 10},
        {"dorinfo2.def", true, 2},      {"DORINFOA.DEF", true, 0},
        {"DORINFOz.DEF", true, 0},      {"DORINFO00.DEF", true, 0},
        {"DORINFO012.DEF", true, 12},   {"DORINFO99999999999.DEF", true, 0},
        {"DORINFO.DEF", false, 0},      {"DORINFO1A.DEF", false, 0},
        {"DORINFOAB.DEF", false, 0},    {"DORINFO-1.DEF", false, 0},
        {"DORINFOZ.DEF", true, 0},      {"DORINFOa.DEF", true, 0},
        {"DORINFO_.DEF", false, 0},     {"DORINFO@.DEF", false, 0},
        {"DORINFO1.DEF.bak", false, 0}, {"DOOR.SYS.bak", false, 0},
        {"DOOR32.TXT", false, 0},       {"XDOOR.SYS", false, 0},
        {"chain.txt", true, 0},         {"dOOR.sYS", true, 0},
    };
    for (const auto &n : names) {
        SCOPED_TRACE(n.name);
        ScratchDir dir;
        write_file(dir.file(n.name), joined(DORINFO_DEF));
        Result r = read_drop(dir.file(n.name));
        EXPECT_EQ(r.ok, n.drop_file) << r.reason;
        EXPECT_EQ(r.caller.node, n.node);
        if (!n.drop_file) {
            EXPECT_EQ(r.reason.rfind("not a drop file (not named DOOR.SYS", 0), 0u) << r.reason;
            expect_unknown(r.caller);
        }
    }
}

// Files that are no drop files at all give no caller and say why.
TEST(DropFile, BinaryEmptyAndLargeFilesAreRefused) {
    std::string junk;
    for (int i = 0; i < 4096; i++) {
        junk += (char)((i * 7919 + 13) % 256);
    }
    // The node is the file's last byte, so that a read cut short loses it.
    std::string largest = joined(DOOR32_SYS, "\r\n", false);
    largest.insert(largest.size() - 3, std::string(DROPFILE_MAX - largest.size(), ' '));
    const struct {
        const char *what;
        std::string bytes;
        const char *reason;  // "" when the file is read
    } files[] = {
        {"empty", "", "not a drop file (empty)"},
        {"one byte over 64 KiB", largest + " ", "not a drop file (larger than 64 KiB)"},
        {"far over 64 KiB", std::string(1 << 20, 'a'), "not a drop file (larger than 64 KiB)"},
        {"binary junk", junk, "not a drop file (control bytes)"},
        {"a NUL in a line", joined(door32_with(7, std::string("Coun\0tess", 9))),
         "not a drop file (control bytes)"},
        {"an escape sequence", joined(door32_with(7, "\x1b[2JCountess")),
         "not a drop file (control bytes)"},
        {"a DOS end-of-file mark", joined(DOOR32_SYS) + "\x1a", "not a drop file (control bytes)"},
        {"a DEL", joined(door32_with(7, "Count\x7f")), "not a drop file (control bytes)"},
        {"exactly 64 KiB", largest, ""},
    };
    for (const auto &f : files) {
        SCOPED_TRACE(f.what);
        ScratchDir dir;
        write_file(dir.file("DOOR32.SYS"), f.bytes);
        Result r = read_drop(dir.file("DOOR32.SYS"));
        EXPECT_EQ(r.ok, f.reason[0] == '\0');
        EXPECT_EQ(r.reason, f.reason);
        if (r.ok) {
            expect_caller(r, {3, 17, "Countess"});
        } else {
            expect_unknown(r.caller);
        }
    }
}

// Only a regular file is read, and nothing else is waited for: a FIFO
// with or without a writer, a device, a directory.
TEST(DropFile, OnlyARegularFileIsRead) {
    ScratchDir dir;
    ASSERT_EQ(mkfifo(dir.file("DOOR.SYS").c_str(), 0600), 0);
    Result fifo = read_drop(dir.file("DOOR.SYS"));
    EXPECT_FALSE(fifo.ok);
    EXPECT_EQ(fifo.reason, "not a regular file");
    expect_unknown(fifo.caller);

    int writer = open(dir.file("DOOR.SYS").c_str(), O_RDWR);  // a FIFO that never gets data
    EXPECT_GE(writer, 0) << std::strerror(errno);
    EXPECT_EQ(read_drop(dir.file("DOOR.SYS")).reason, "not a regular file");
    if (writer >= 0) {
        close(writer);
    }

    ASSERT_EQ(symlink("/dev/null", dir.file("DOOR32.SYS").c_str()), 0);
    EXPECT_EQ(read_drop(dir.file("DOOR32.SYS")).reason, "not a regular file");

    ASSERT_EQ(mkdir(dir.file("CHAIN.TXT").c_str(), 0700), 0);
    Result directory = read_drop(dir.file("CHAIN.TXT"));
    EXPECT_FALSE(directory.ok);
    EXPECT_EQ(directory.reason, "not a regular file");

    Result missing = read_drop(dir.file("DORINFO1.DEF"));
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.reason, std::strerror(ENOENT));
    expect_unknown(missing.caller);
}

TEST(DropFile, ReasonIsCutToItsBuffer) {
    ScratchDir dir;
    Caller caller;
    char reason[8];
    EXPECT_FALSE(dropfile_read(dir.file("DOOR.SYS").c_str(), &caller, reason, sizeof reason));
    EXPECT_EQ(std::string(reason), std::string(std::strerror(ENOENT)).substr(0, 7));
    char untouched = 'u';
    EXPECT_FALSE(dropfile_read(dir.file("DOOR.SYS").c_str(), &caller, &untouched, 0));
    EXPECT_EQ(untouched, 'u');
}

}  // namespace
