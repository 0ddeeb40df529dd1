// The play history over its life, as whole runs of the built executable:
// the files it is made of, the readers that hold it open, and the states
// that other programs and killed runs leave it in.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "faults_rows.h"
#include "harness/fixture.h"
#include "harness/process.h"

namespace {

// The first column of the first row of sql, as text ("" when none).
std::string query(const std::string &path, const std::string &sql) {
    sqlite3 *db = nullptr;
    std::string value;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
        value = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return value;
}

void execute(sqlite3 *db, const std::string &sql) {
    char *error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error != nullptr ? error : "");
    sqlite3_free(error);
}

// The history and its files are the door user's alone, whatever the umask
// the board runs its doors with.
TEST(HistoryLife, TheDoorUsersAloneWhateverTheUmask) {
    for (mode_t mask : {022, 0, 077, 0277}) {
        SCOPED_TRACE(mask);
        ProgramDir dir;
        dir.put(ABC);
        mode_t before = umask(mask);
        RunResult r = dir.run({"-t", "A"});
        umask(before);
        EXPECT_EQ(r.status, 0) << r.err;
        for (const char *name : {"quorvel.db", "quorvel.db-wal", "quorvel.db-shm"}) {
            EXPECT_EQ(mode_of(dir.file(name)) & 07777, 0600u) << name;
        }
        EXPECT_EQ(query(dir.file("quorvel.db"), "SELECT count(*) FROM plays"), "1");
    }
}

// A reader that holds a read transaction keeps the log from starting over:
// every door run makes it longer. Past the mark a run says so, once; when
// the reader lets go, the next run folds the log in and says nothing.
TEST(HistoryLife, ALogThatAReaderKeepsGrowingIsTold) {
    ProgramDir dir;
    dir.put(ABC);
    ASSERT_EQ(dir.run({"-t", "A"}).status, 0);
    const std::string db = dir.file("quorvel.db");
    sqlite3 *reader = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &reader), SQLITE_OK);
    execute(reader, "BEGIN; SELECT count(*) FROM plays");
    RunResult r = dir.run({"-t", "A"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "") << "a log short of the mark is not told";
    // Another writer fills the log past the mark while the reader holds on.
    sqlite3 *writer = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
    execute(writer, "CREATE TABLE filler(b); INSERT INTO filler VALUES (zeroblob(4500000))");
    r = dir.run({"-t", "A"});
    EXPECT_EQ(r.status, 0);
    const std::string wal = db + "-wal";
    struct stat st = {};
    ASSERT_EQ(stat(wal.c_str(), &st), 0);
    EXPECT_EQ(r.err, "quorvel: " + wal + " has grown to " + std::to_string(st.st_size >> 20) +
                         " MiB: a reader has held the history open since it was smaller (a "
                         "transaction left open in an sqlite3 shell or a script?); the log starts "
                         "over once it lets go\n");
    // The reader stays open, out of its transaction, so that no close of
    // the test's own folds the log in: the door run must.
    execute(reader, "COMMIT");
    sqlite3_close(writer);
    r = dir.run({"-t", "A"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(stat(wal.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "the log started over";
    sqlite3_close(reader);
    EXPECT_EQ(query(db, "SELECT count(*) FROM plays"), "4");
}

}  // namespace
