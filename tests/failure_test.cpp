// The wording of every kind of failure, as the messages show it.
#include "failure/failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

TEST(Failure, EachKindHasItsOneWording) {
    Failure errno_kind = {};
    failure_note(&errno_kind, "/b/quorvel.ans", EACCES);
    Failure unknown = {};
    failure_note(&unknown, "/b/x", 0);  // a call that failed without saying why
    Failure link = {};
    failure_note(&link, "/b/quorvel.db", FAILURE_LINK_REFUSED);
    Failure reason = {};
    failure_note_reason(&reason, "/b/quorvel.db", "file is not a database");
    const struct {
        const Failure *failure;
        FailureVerb verb;
        const char *text;
    } rows[] = {
        {&errno_kind, FAILURE_WRITE, "cannot write /b/quorvel.ans: Permission denied"},
        {&errno_kind, FAILURE_READ, "cannot read /b/quorvel.ans: Permission denied"},
        {&errno_kind, FAILURE_LOCK, "cannot lock /b/quorvel.ans: Permission denied"},
        {&unknown, FAILURE_WRITE, "cannot write /b/x: Input/output error"},
        {&reason, FAILURE_READ, "cannot read /b/quorvel.db: file is not a database"},
        {&reason, FAILURE_READ_DROP,
         "cannot read the drop file /b/quorvel.db: file is not a database"},
        // Whatever was being done, a refused link says only that.
        {&link, FAILURE_WRITE, "/b/quorvel.db is a link made by another user; not followed"},
        {&link, FAILURE_READ, "/b/quorvel.db is a link made by another user; not followed"},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        char text[FAILURE_TEXT_CAP];
        EXPECT_TRUE(failure_text(rows[i].failure, rows[i].verb, text, sizeof text)) << i;
        EXPECT_STREQ(text, rows[i].text) << "row " << i;
    }
    // A note after a reason is an errno again.
    failure_note(&reason, "/b/quorvel.db", ENOSPC);
    char text[FAILURE_TEXT_CAP];
    failure_text(&reason, FAILURE_WRITE, text, sizeof text);
    EXPECT_STREQ(text, "cannot write /b/quorvel.db: No space left on device");
}

// A buffer too small for the line gets what fits, terminated, and says so.
TEST(Failure, ATextCutShortIsTerminatedAndTold) {
    Failure failure = {};
    failure_note(&failure, "/b/quorvel.ans", EACCES);
    char text[12];
    std::memset(text, '#', sizeof text);
    EXPECT_FALSE(failure_text(&failure, FAILURE_WRITE, text, sizeof text));
    EXPECT_STREQ(text, "cannot writ");
}

}  // namespace
