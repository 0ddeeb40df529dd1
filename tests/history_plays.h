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

// Each summary the views read, and the same figures counted from plays
// itself: the two queries give the same rows while the summaries are right.
struct SummaryRecount {
    const char *summary;
    const char *recount;
};
inline const SummaryRecount SUMMARY_RECOUNTS[] = {
    {"SELECT tag, plays, seconds, last_at, players FROM door_totals ORDER BY tag",
     "SELECT tag, count(*), coalesce(sum(seconds), 0), max(at), count(DISTINCT user_name) "
     "FROM plays WHERE tag IS NOT NULL GROUP BY tag ORDER BY tag"},
    {"SELECT tag, day, plays FROM door_days ORDER BY tag, day",
     "SELECT tag, (at - ((at % 86400) + 86400) % 86400) / 86400 AS d, count(*) FROM plays "
     "WHERE tag IS NOT NULL AND at IS NOT NULL GROUP BY tag, d ORDER BY tag, d"},
    {"SELECT tag, user_name, plays FROM door_players ORDER BY tag, user_name",
     "SELECT tag, user_name, count(*) FROM plays WHERE tag IS NOT NULL AND user_name IS NOT "
     "NULL GROUP BY tag, user_name ORDER BY tag, user_name"},
};
