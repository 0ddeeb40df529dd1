// Plays written straight into a history, as a sysop's own SQLite would
// write them: the time, tag, caller and seconds chosen by the test.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>

struct TestPlay {
    int64_t at;
    const char *tag;
    const char *name;  // null for an unknown caller
    int seconds;       // -1 for unknown
};

// Inserts p with the node and user number given (user_number 0: NULL).
inline void play_insert(sqlite3 *db, const TestPlay &p, int node, int user_number) {
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO plays VALUES(?1, ?2, ?3, ?4, ?5, ?6)", -1, &st,
                                 nullptr),
              SQLITE_OK);
    sqlite3_bind_int64(st, 1, p.at);
    sqlite3_bind_text(st, 2, p.tag, -1, SQLITE_STATIC);
    sqlite3_bind_int(st, 3, node);
    if (user_number != 0) {
        sqlite3_bind_int(st, 4, user_number);
    }
    if (p.name != nullptr) {
        sqlite3_bind_text(st, 5, p.name, -1, SQLITE_STATIC);
    }
    if (p.seconds >= 0) {
        sqlite3_bind_int(st, 6, p.seconds);
    }
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
}
