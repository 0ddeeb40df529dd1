// A sysop's look at the whole history (--check) and the mending of what
// quorvel itself keeps beside the plays (--repair): the summaries and the
// triggers that keep them. The plays are never changed here.
//
// A door run meets only the pages its own statements read: damage
// elsewhere in the file, a summary edited by hand or a trigger dropped are
// not seen by it (beyond a missing trigger, which it says). The check reads
// every page (SQLite's integrity_check) and counts the plays afresh.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>

#include "history/internal.h"

enum {
    PROBLEMS_MAX = 100,  // integrity_check's findings counted; the first is told
};

// The one number sql gives.
static bool number_of(sqlite3 *db, const char *sql, long long *n) {
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    rc = rc == SQLITE_OK ? sqlite3_step(st) : rc;
    if (rc == SQLITE_ROW) {
        *n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return rc == SQLITE_ROW;
}

static bool integrity(sqlite3 *db, HistoryHealth *health) {
    char sql[48];
    std::snprintf(sql, sizeof sql, "PRAGMA integrity_check(%d)", PROBLEMS_MAX);
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        const char *line = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        if (line == nullptr || std::strcmp(line, "ok") != 0) {
            if (health->problems++ == 0) {
                std::snprintf(health->first_problem, sizeof health->first_problem, "%s",
                              line != nullptr ? line : "");
            }
        }
        rc = SQLITE_OK;
    }
    // Damage integrity_check cannot step past ends it with SQLite's error:
    // that, too, is what it found.
    if ((rc & 0xFF) == SQLITE_CORRUPT) {
        if (health->problems++ == 0) {
            std::snprintf(health->first_problem, sizeof health->first_problem, "%s",
                          sqlite3_errmsg(db));
        }
        rc = SQLITE_DONE;
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
}

bool history_whole(const HistoryHealth *health) {
    return health->problems == 0 && health->missing_triggers[0] == '\0' &&
           health->missing_tables[0] == '\0' && health->differing[0] == '\0';
}

// One look at the history, as history_check gives it.
static int check_once(const char *path, HistoryHealth *health, Failure *failure) {
    *health = HistoryHealth();
    HistoryReader reader;
    // The check changes nothing: the summaries are compared as they stand
    // with the plays they say they count (those folded in, under the rules
    // they follow), and plays waiting to be folded in are no fault.
    reader.budget = HISTORY_FOLD_NONE;
    int opened = history_read_open(&reader, path);
    if (opened != HISTORY_OPEN) {
        if (opened == HISTORY_FAILED) {
            *failure = reader.failure;
        }
        return opened;
    }
    reader.connection.bounded = false;  // a whole check takes as long as it takes
    health->version = reader.version;
    sqlite3 *db = reader.connection.db;
    // Damage found by integrity_check is the finding; the queries after it
    // could only fail on it.
    bool read =
        integrity(db, health) &&
        (health->problems > 0 || (number_of(db, "SELECT count(*) FROM plays", &health->plays) &&
                                  (health->version != history_schema_version() ||
                                   summary_compare(&reader.connection, health))));
    if (!read) {
        failure_from_message(&reader.connection, failure);
    }
    history_read_close(&reader);
    return read ? HISTORY_OPEN : HISTORY_FAILED;
}

int history_check(const char *path, HistoryHealth *health, Failure *failure) {
    // Damage is what a second look finds too. SQLite takes a read of the
    // log that failed for a malformed file, and a failed read is no damage.
    int found = check_once(path, health, failure);
    if (found == HISTORY_OPEN && health->problems > 0) {
        found = check_once(path, health, failure);
    }
    return found;
}

int history_repair(const char *path, const HistoryHealth *found, HistoryMended *mended,
                   Failure *failure) {
    *mended = HistoryMended();
    HistoryConnection connection;
    int opened = history_open(&connection, path, HISTORY_EXISTING, failure);
    if (opened != HISTORY_OPEN) {
        return opened;
    }
    connection.bounded = false;
    mended->migrated = connection.version < history_schema_version();
    bool done = true;
    if (connection.version > history_schema_version()) {
        failure_note_reason(failure, connection.path,
                            "its schema is newer than this quorvel's; it is left as it is");
        done = false;
    } else if (!mended->migrated && !summary_mend(&connection, found, mended)) {
        failure_from_message(&connection, failure);
        done = false;
    }
    if (!done) {
        history_close(&connection, HISTORY_ROLLBACK, failure);
        return HISTORY_FAILED;
    }
    // The summaries emptied by the step or the mending are built whole now,
    // each chunk a short transaction of its own.
    if (sqlite3_exec(connection.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        failure_from_message(&connection, failure);
        history_close(&connection, HISTORY_ROLLBACK, failure);
        return HISTORY_FAILED;
    }
    bool built = !(mended->migrated || mended->rebuilt) ||
                 fold_some(&connection, nullptr, INT32_MAX, FOLD_CHUNK_MAX, FOLD_WAIT_MS, failure);
    fold_close(&connection);
    connection_close(&connection);
    return built ? HISTORY_OPEN : HISTORY_FAILED;
}
