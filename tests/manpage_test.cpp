// The manual page: it renders without a warning, and what it states about
// options, limits and the version agrees with the program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "driver/internal.h"
#include "harness/fixture.h"
#include "harness/process.h"
#include "store/store.h"
#include "term/term.h"

namespace {

const std::string PAGE = QUORVEL_SOURCE_DIR "/man/quorvel.1";

bool have_program(const std::string &path) {
    return access(path.c_str(), X_OK) == 0;
}

// The page as plain text, 80 columns, no bold or underline, no hyphenation
// surprises from the reader's terminal.
std::string rendered() {
    RunResult r =
        run_program("/usr/bin/groff", "groff", {"-man", "-Tutf8", "-rLL=80n", "-P-cbou", PAGE});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(ManPage, RendersWithoutWarnings) {
    if (!have_program("/usr/bin/groff")) {
        GTEST_SKIP() << "groff (package groff-base) is not installed";
    }
    // -ww turns on every warning; -z formats without writing the output.
    RunResult r = run_program("/usr/bin/groff", "groff", {"-man", "-Tutf8", "-ww", "-z", PAGE});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    if (!have_program("/usr/bin/man")) {
        return;  // groff alone has checked the page
    }
    // man -l goes through the same preprocessors a sysop's man does.
    RunResult m = run_program("/usr/bin/env", "env",
                              {"MANWIDTH=80", "/usr/bin/man", "--warnings", "-l", PAGE});
    EXPECT_EQ(m.status, 0);
    EXPECT_EQ(m.err, "");
    EXPECT_NE(m.out.find("QUORVEL(1)"), std::string::npos);
}

// Every option of the table has its own entry in OPTIONS, so that a new
// option without a manual entry fails here.
TEST(ManPage, DescribesEveryOption) {
    if (!have_program("/usr/bin/groff")) {
        GTEST_SKIP() << "groff (package groff-base) is not installed";
    }
    std::string text = rendered();
    for (size_t i = 0; i < OPTION_COUNT; i++) {
        const OptionSpec &row = OPTION_TABLE[i];
        // An entry starts on its own line, indented by the section's seven
        // columns: "       -t tag", "       -e     Run the ...", "       --help".
        std::string entry = row.letter != 0 ? std::string("\n       -") + row.letter
                                            : std::string("\n       --") + row.name;
        size_t at = text.find(entry + " ");
        at = at != std::string::npos ? at : text.find(entry + "\n");
        EXPECT_NE(at, std::string::npos) << "no entry for " << entry.substr(8);
    }
}

// The figures the page gives are the ones the program enforces.
TEST(ManPage, StatesTheProgramsLimitsAndVersion) {
    std::string page = read_file(PAGE);
    EXPECT_NE(page.find(".TH QUORVEL 1 "), std::string::npos);
    EXPECT_NE(page.find("\"quorvel " QUORVEL_VERSION "\""), std::string::npos)
        << "the .TH line should name version " QUORVEL_VERSION;

    const std::string figures[] = {
        "longer than " + std::to_string(STORE_DIR_MAX) + " characters",
        "At most " + std::to_string(ANSI_PATH_CAP - 1) + " characters",
        "At most " + std::to_string(ASCII_PATH_CAP - 1) + " characters",
        "At most " + std::to_string(TRAILER_CAP - 1) + " characters",
        "up to " + std::to_string(TAG_MAX) + " characters",
        "up to " + std::to_string(DISPLAY_MAX) + " characters",
        "one " + std::to_string(RECORD_SIZE) + "-byte record per door",
        std::to_string(INACTIVITY_SECONDS) + " seconds",
        "stays at " + std::to_string(INT32_MAX),
    };
    for (size_t i = 0; i < sizeof figures / sizeof figures[0]; ++i) {
        EXPECT_NE(page.find(figures[i]), std::string::npos)
            << "row " << i << ": \"" << figures[i] << "\" not in the page";
    }
    // The inactivity notice, as the terminal tests see the program write it.
    EXPECT_NE(page.find("Keyboard inactivity has occured."), std::string::npos);
    for (const char *name : {"quorvel.dat", "quorvel.dat.tmp", "quorvel.ans", "quorvel.asc"}) {
        EXPECT_NE(page.find(std::string(".I ") + name + "\n"), std::string::npos)
            << name << " is not listed under FILES";
    }
}

}  // namespace
