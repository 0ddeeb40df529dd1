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
    const char *sql[3];  // run in order; null past the last
};

static const SchemaStep STEPS[] = {
    // A sysop may make the documented table (and its index) by hand before
    // the first play: it is adopted with its rows, which the summaries
    // count once step 3 is made.
    {1,
     {"CREATE TABLE IF NOT EXISTS plays (at INTEGER, tag TEXT, node INTEGER, user_number "
      "INTEGER, user_name TEXT, seconds INTEGER);"
      "CREATE INDEX IF NOT EXISTS plays_at ON plays (at);",
      nullptr, nullptr}},
    // Step 2 made summaries that triggers counted into at every insert,
    // built from every play in the step's one transaction. Step 3 drops
    // them; a history of version 1 passes over them rather than build what
    // the next step drops.
    {2, {nullptr, nullptr, nullptr}},
    {SUMMARY_VERSION, {SUMMARY_SCHEMA, SUMMARY_TABLES, SUMMARY_TRIGGERS}},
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
    // A step that drops big tables frees their pages without overwriting
    // them first, so that it stays short at any size.
    int code = version < history_schema_version()
                   ? sqlite3_exec(db, "PRAGMA secure_delete = FAST", nullptr, nullptr, nullptr)
                   : SQLITE_OK;
    for (const SchemaStep &step : STEPS) {
        if (step.user_version <= version || code != SQLITE_OK) {
            continue;
        }
        for (const char *sql : step.sql) {
            if (sql != nullptr && code == SQLITE_OK) {
                code = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
            }
        }
        // PRAGMA takes no bound parameter; the number is the step's own.
        char bump[48];
        std::snprintf(bump, sizeof bump, "PRAGMA user_version = %d", step.user_version);
        if (code == SQLITE_OK) {
            code = sqlite3_exec(db, bump, nullptr, nullptr, nullptr);
        }
    }
    if (code != SQLITE_OK) {
        failure_from(connection, code, failure);
        return false;
    }
    return true;
}
