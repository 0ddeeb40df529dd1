// show() and show_file() as a caller meets them: what they write to
// standard output, captured in a file. No case here waits for a key, but
// show_file() calls choose_key(), so this program links only together with
// the terminal layer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "display/internal.h"
#include "harness/fixture.h"

namespace {

TEST(DisplayShow, WritesTheResultLiterally) {
    const std::string long_argument(600, 'x');
    const struct {
        std::function<void()> call;
        std::string out;
    } rows[] = {
        {[] { show("~SMHello~SM"); }, "\nHello\n"},
        // A "%" from an argument is never used as a format again.
        {[] { show("%s", "100%s done %d"); }, "100%s done %d"},
        {[] { show("~SM%2d) %5d %-20s %-40s", 1, 42, "tag", "Name"); },
         "\n 1)    42 tag                  Name                                    "},
        {[] { show("%s", "\x94\x80\xb0"); }, "\xcd\xbb\xb0"},
        {[] { show("%s~SM", "`0F"); }, "\x1b[1;37;40m\n"},
        // Cut quietly to 511 characters; too long for any replacement.
        {[&] { show("%s~SM", long_argument.c_str()); }, std::string(511, 'x')},
        // "@" only as the very first byte; alone it names no file.
        {[] { show(" @nofile"); }, " @nofile"},
        {[] { show("@"); }, ""},
        {[] { show("%s", "@/nonexistent/news.txt"); }, ""},
        // With standard input on /dev/null the pause and the key after it
        // return at once; the bytes are those a terminal gets.
        {[] {
             int saved = dup(0);
             int null_fd = open("/dev/null", O_RDONLY);
             dup2(null_fd, 0);
             Failure failure = {};
             failure_note(&failure, "/x/quorvel.dat", EACCES);
             show_write_failure(&failure);
             dup2(saved, 0);
             close(null_fd);
             close(saved);
         },
         "\nUnable to write to /x/quorvel.dat\n\n[PAUSE]\b\b\b\b\b\b\b\x1b[1;37;40m"},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        std::string out = capture_stdout(rows[i].call);
        EXPECT_EQ(out, rows[i].out) << "row " << i << ": got " << escape_bytes(out);
    }
}

TEST(DisplayShow, FileLinesGoThroughTheStagesUnformatted) {
    ScratchDir dir;
    write_file(dir.file("news.txt"), "~SMa%sb`0F\n\x94 %d\n");
    const std::string expected = "\na%sb\x1b[1;37;40m\n\xcd %d\n";
    int result = 0;
    EXPECT_EQ(capture_stdout([&] { result = show_file(dir.file("news.txt").c_str()); }), expected);
    EXPECT_EQ(result, 1);
    // "@" through an argument and "@" in the format are the same thing.
    EXPECT_EQ(capture_stdout([&] { show("%s", ("@" + dir.file("news.txt")).c_str()); }), expected);
    EXPECT_EQ(capture_stdout([&] { show("@%s", dir.file("news.txt").c_str()); }), expected);

    EXPECT_EQ(capture_stdout([&] { result = show_file(dir.file("missing").c_str()); }), "");
    EXPECT_EQ(result, 0);
}

TEST(DisplayShow, AtLinesInAFile) {
    ScratchDir dir;
    write_file(dir.file("inner"), "inner\n");
    // The path is the rest of the line as read, line end included, so only
    // a last line without one names a file.
    write_file(dir.file("outer"), "a\n@" + dir.file("inner") + "\nb\n@" + dir.file("inner"));
    EXPECT_EQ(capture_stdout([&] { show_file(dir.file("outer").c_str()); }), "a\nb\ninner\n");

    // A file that names itself is shown FILE_NEST_MAX times, then no more.
    write_file(dir.file("self"), "x\n@" + dir.file("self"));
    std::string out = capture_stdout([&] { show_file(dir.file("self").c_str()); });
    std::string expected;
    for (int i = 0; i < FILE_NEST_MAX; i++) {
        expected += "x\n";
    }
    EXPECT_EQ(out, expected);
}

}  // namespace
