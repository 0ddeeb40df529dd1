// The history's schema, as an ordered list of steps. The database's
// PRAGMA user_version is the key of the last step applied; a run applies
// every later step in order, inside its own transaction, so that a run
// killed half-way leaves the database as it found it. A step is added at
// the end with the next key and never changed once released.
#include <sqlite3.h>

#include <cstdio>

#include "history/internal.h"

struct SchemaStep {
    int user_version;
    const char *sql;
};

static const SchemaStep STEPS[] = {
    // A sysop may make the documented table (and its index) by hand before
    // the first play: it is adopted with its rows, which step 2 counts.
    {1,
     "CREATE TABLE IF NOT EXISTS plays (at INTEGER, tag TEXT, node INTEGER, user_number INTEGER, "
     "user_name TEXT, seconds INTEGER);"
     "CREATE INDEX IF NOT EXISTS plays_at ON plays (at);"},
    {SUMMARY_VERSION, SUMMARY_SCHEMA},
};

int history_schema_version() {
    return STEPS[sizeof STEPS / sizeof STEPS[0] - 1].user_version;
}

bool schema_version(const HistoryConnection *connection, int *version, Failure *failure) {
    sqlite3_stmt *statement = nullptr;
    int code = sqlite3_prepare_v2(connection->db, "PRAGMA user_version", -1, &statement, nullptr);
    if (code == SQLITE_OK) {
        code = sqlite3_step(statement);
    }
    if (code == SQLITE_ROW) {
        *version = sqlite3_column_int(statement, 0);
        code = SQLITE_OK;
    }
    if (code != SQLITE_OK) {
        failure_from(connection, code, failure);
    }
    sqlite3_finalize(statement);
    return code == SQLITE_OK;
}

bool schema_migrate(const HistoryConnection *connection, int version, Failure *failure) {
    sqlite3 *db = connection->db;
    for (const SchemaStep &step : STEPS) {
        if (step.user_version <= version) {
            continue;
        }
        // PRAGMA takes no bound parameter; the number is the step's own.
        char bump[48];
        std::snprintf(bump, sizeof bump, "PRAGMA user_version = %d", step.user_version);
        int code = sqlite3_exec(db, step.sql, nullptr, nullptr, nullptr);
        if (code == SQLITE_OK) {
            code = sqlite3_exec(db, bump, nullptr, nullptr, nullptr);
        }
        if (code != SQLITE_OK) {
            failure_from(connection, code, failure);
            return false;
        }
    }
    return true;
}
