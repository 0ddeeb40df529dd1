// The views counted from plays itself: what the summaries cannot give. A
// period with an end (a calendar month), the rules of the sysop's rules
// file, the seconds and the callers of a period, and the players' ranking
// with one caller a line.
//
// A period's plays are read through the index on at, so a month costs its
// own plays; the rules (and the all-time figures under them) cost one
// scan of plays. The rules are one SQL function of the reader's
// connection, quorvel_rules(user_number, user_name, seconds), over the
// request's rules, so that no rule's text is ever part of a statement.
//
// A caller is the user number where the row has one, and the name
// otherwise: "coalesce(user_number, user_name)", whose number and text
// SQLite never takes for each other.
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "history/internal.h"

#define CALLER "coalesce(user_number, user_name)"
// Where the rules are tested: the statements' text holds {R}, which is
// the rules' function where they leave plays out and "1" where they do not
// (a call a row that can only say yes would cost a scan a third of its time).
#define PASSES "{R}"
static const char RULES_CALL[] = "quorvel_rules(user_number, user_name, seconds)";

static bool ascii_same(const char *a, size_t a_len, const std::string &b) {
    if (a_len != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a_len; i++) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y) {
            return false;
        }
    }
    return true;
}

bool history_rules_pass(const PlayRules *rules, long long user_number, const char *name,
                        size_t name_len, bool timed, double seconds) {
    if (user_number != 0 &&
        std::find(rules->users.begin(), rules->users.end(), user_number) != rules->users.end()) {
        return false;
    }
    for (const std::string &excluded : rules->names) {
        if (name != nullptr && ascii_same(name, name_len, excluded)) {
            return false;
        }
    }
    return !timed || seconds >= static_cast<double>(rules->minimum);
}

// quorvel_rules(user_number, user_name, seconds): 1 when the rules let the
// row count. A value of another type than the schema's (a sysop's own
// rows) is no number, no name or no time.
static void rules_function(sqlite3_context *context, int, sqlite3_value **args) {
    const PlayRules *rules = static_cast<const PlayRules *>(sqlite3_user_data(context));
    long long user =
        sqlite3_value_type(args[0]) == SQLITE_INTEGER ? sqlite3_value_int64(args[0]) : 0;
    const char *name = nullptr;
    size_t name_len = 0;
    if (sqlite3_value_type(args[1]) == SQLITE_TEXT) {
        name = reinterpret_cast<const char *>(sqlite3_value_text(args[1]));
        name_len = static_cast<size_t>(sqlite3_value_bytes(args[1]));
    }
    int type = sqlite3_value_type(args[2]);
    bool timed = type == SQLITE_INTEGER || type == SQLITE_FLOAT;
    double seconds = timed ? sqlite3_value_double(args[2]) : 0;
    sqlite3_result_int(context, history_rules_pass(rules, user, name, name_len, timed, seconds));
}

static bool failed(HistoryReader *reader) {
    failure_from_message(&reader->connection, &reader->failure);
    return false;
}

bool scan_rules_set(HistoryReader *reader, const PlayRules *rules) {
    reader->ruled = scan_rules_any(rules);
    int rc = sqlite3_create_function_v2(
        reader->connection.db, "quorvel_rules", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
        const_cast<PlayRules *>(rules), rules_function, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK || failed(reader);
}

bool scan_rules_any(const PlayRules *rules) {
    return !rules->users.empty() || !rules->names.empty() || rules->minimum > 0;
}

static std::string text_of(sqlite3_stmt *st, int column) {
    const char *text = reinterpret_cast<const char *>(sqlite3_column_text(st, column));
    return std::string(text != nullptr ? text : "",
                       static_cast<size_t>(sqlite3_column_bytes(st, column)));
}

// Runs sql, bound by bind, handing take each row whose first column (the
// tag) is not null.
static bool rows(HistoryReader *reader, const char *sql,
                 const std::function<void(sqlite3_stmt *)> &bind,
                 const std::function<void(sqlite3_stmt *)> &take) {
    std::string text = sql;
    for (size_t at; (at = text.find(PASSES)) != std::string::npos;) {
        text.replace(at, sizeof PASSES - 1, reader->ruled ? RULES_CALL : "1");
    }
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(reader->connection.db, text.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return failed(reader);
    }
    bind(st);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (sqlite3_column_type(st, 0) != SQLITE_NULL) {
            take(st);
        }
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE || failed(reader);
}

// Binds the period as ?1 and ?2.
static std::function<void(sqlite3_stmt *)> period_bound(const Period *period) {
    return [period](sqlite3_stmt *st) {
        sqlite3_bind_int64(st, 1, period->from);
        sqlite3_bind_int64(st, 2, period->to);
    };
}

// Binds the run's caller as ?3 (its number) and ?4 (its name).
static void caller_bind(sqlite3_stmt *st, const ReportCaller *caller) {
    if (caller->user_number != 0) {
        sqlite3_bind_int64(st, 3, caller->user_number);
    } else {
        sqlite3_bind_null(st, 3);
    }
    sqlite3_bind_text(st, 4, caller->name.data(), static_cast<int>(caller->name.size()),
                      SQLITE_STATIC);
}

// The plays of the run's caller: its number's, or without one those of its
// name that have no number.
#define CALLERS_OWN                                                                                \
    "(CASE WHEN ?3 IS NOT NULL THEN user_number = ?3 ELSE user_number IS NULL AND user_name = ?4 " \
    "END)"

bool scan_window(HistoryReader *reader, const ReportRequest *request, const ReportCaller *caller,
                 ReportHistory *history) {
    const Period *period = &request->period;
    auto bound = period_bound(period);
    bool ok =
        rows(reader,
             "SELECT tag, count(*), coalesce(sum(seconds), 0), count(DISTINCT " CALLER
             "), count(seconds) FROM plays WHERE at >= ?1 AND at < ?2 AND " PASSES " GROUP BY tag",
             bound, [history](sqlite3_stmt *st) {
                 DoorFigures *door = &history->doors[text_of(st, 0)];
                 door->window_count += sqlite3_column_int64(st, 1);
                 door->window_seconds += sqlite3_column_int64(st, 2);
                 door->window_players += sqlite3_column_int64(st, 3);
                 door->window_timed += sqlite3_column_int64(st, 4);
             });
    ok = ok && rows(reader,
                    "SELECT 1, count(DISTINCT " CALLER
                    ") FROM plays WHERE at >= ?1 AND at < ?2 AND tag IS NOT NULL AND " PASSES,
                    bound, [history](sqlite3_stmt *st) {
                        history->period_players = sqlite3_column_int64(st, 1);
                    });
    if (!ok || caller == nullptr) {
        return ok;
    }
    return rows(
        reader,
        "SELECT DISTINCT tag FROM plays WHERE at >= ?1 AND at < ?2 AND " CALLERS_OWN " AND " PASSES,
        [&bound, caller](sqlite3_stmt *st) {
            bound(st);
            caller_bind(st, caller);
        },
        [history](sqlite3_stmt *st) {
            history->caller_period_doors.insert(text_of(st, 0));
            history->caller_in_period = true;
        });
}

bool scan_feed(HistoryReader *reader, const ReportRequest *request, const ReportCaller *caller,
               ReportHistory *history) {
    auto none = [](sqlite3_stmt *) {};
    bool ok = rows(reader,
                   "SELECT tag, coalesce(sum(seconds), 0), max(at), count(DISTINCT " CALLER
                   ") FROM plays WHERE " PASSES " GROUP BY tag",
                   none, [history](sqlite3_stmt *st) {
                       DoorFigures *door = &history->doors[text_of(st, 0)];
                       door->seconds = sqlite3_column_int64(st, 1);
                       door->last_played = sqlite3_column_type(st, 2) != SQLITE_NULL
                                               ? sqlite3_column_int64(st, 2)
                                               : 0;
                       door->players = sqlite3_column_int64(st, 3);
                   });
    for (int days : {7, 30}) {
        int64_t since = request->now - static_cast<int64_t>(days) * 86400;
        int64_t DoorFigures::*field = days == 7 ? &DoorFigures::plays_7d : &DoorFigures::plays_30d;
        ok = ok && rows(
                       reader,
                       "SELECT tag, count(*) FROM plays WHERE at >= ?1 AND " PASSES " GROUP BY tag",
                       [since](sqlite3_stmt *st) { sqlite3_bind_int64(st, 1, since); },
                       [history, field](sqlite3_stmt *st) {
                           history->doors[text_of(st, 0)].*field += sqlite3_column_int64(st, 1);
                       });
    }
    // The first play the rules let count, through the index on at.
    ok = ok && rows(reader,
                    "SELECT at FROM plays WHERE at IS NOT NULL AND " PASSES " ORDER BY at LIMIT 1",
                    none, [history](sqlite3_stmt *st) {
                        history->has_since = true;
                        history->since = sqlite3_column_int64(st, 0);
                    });
    if (!ok || caller == nullptr) {
        return ok;
    }
    return rows(
        reader, "SELECT DISTINCT tag FROM plays WHERE " CALLERS_OWN " AND " PASSES,
        [caller](sqlite3_stmt *st) { caller_bind(st, caller); },
        [history](sqlite3_stmt *st) { history->caller_doors.insert(text_of(st, 0)); });
}

bool scan_timed(HistoryReader *reader, const ReportRequest *, ReportHistory *history) {
    return rows(
        reader, "SELECT tag, count(seconds) FROM plays WHERE " PASSES " GROUP BY tag",
        [](sqlite3_stmt *) {},
        [history](sqlite3_stmt *st) {
            history->doors[text_of(st, 0)].timed += sqlite3_column_int64(st, 1);
        });
}

// The latest name of each number among plays, into *latest, where
// wanted says which numbers (null: every one). Every named play of each
// number comes in the order of time (then of its row): the last one seen
// is the latest.
static bool latest_names(HistoryReader *reader, const char *sql, const Period *period,
                         const std::set<long long> *wanted,
                         std::map<long long, std::pair<std::string, int64_t>> *latest) {
    return rows(reader, sql, period_bound(period), [wanted, latest](sqlite3_stmt *st) {
        long long number = sqlite3_column_int64(st, 0);
        if (wanted == nullptr || wanted->count(number) > 0) {
            (*latest)[number] = {text_of(st, 1), sqlite3_column_int64(st, 2)};
        }
    });
}

bool scan_callers(HistoryReader *reader, const ReportRequest *request, const ReportCaller *caller,
                  ReportHistory *history) {
    const Period *period = &request->period;
    const char *sql = period->bounded
                          ? "SELECT tag, user_number, user_name, count(*), coalesce(sum(seconds), "
                            "0), count(seconds) FROM plays WHERE at >= ?1 AND at < ?2 AND " CALLER
                            " IS NOT NULL AND " PASSES " GROUP BY tag, " CALLER
                          : "SELECT tag, user_number, user_name, count(*), coalesce(sum(seconds), "
                            "0), count(seconds) FROM plays WHERE " CALLER " IS NOT NULL AND " PASSES
                            " GROUP BY tag, " CALLER;
    std::vector<CallerPlays> *callers = &history->callers;
    bool ok = rows(reader, sql, period_bound(period), [callers](sqlite3_stmt *st) {
        CallerPlays pair = {"",
                            text_of(st, 0),
                            sqlite3_column_int64(st, 3),
                            0,
                            0,
                            sqlite3_column_int64(st, 4),
                            sqlite3_column_int64(st, 5)};
        if (sqlite3_column_type(st, 1) == SQLITE_INTEGER) {
            pair.user_number = sqlite3_column_int64(st, 1);
        } else if (sqlite3_column_type(st, 1) == SQLITE_NULL &&
                   sqlite3_column_type(st, 2) == SQLITE_TEXT) {
            pair.name = text_of(st, 2);
        } else {
            return;  // a number of another type than the schema's: no caller of ours
        }
        callers->push_back(pair);
    });
    // A number's name is that of its latest named play of all time. Of a
    // caller with a play in the period that is mostly one from the period's
    // start on, read through the index on at; only a caller whose plays
    // since then have no name (and the run's own) needs the rest.
    std::map<long long, std::pair<std::string, int64_t>> latest;
    ok = ok &&
         latest_names(reader,
                      period->bounded
                          ? "SELECT user_number, user_name, at FROM plays WHERE at >= ?1 "
                            "AND user_number IS NOT NULL AND typeof(user_name) = 'text' "
                            "AND " PASSES " ORDER BY user_number, at, rowid"
                          : "SELECT user_number, user_name, at FROM plays WHERE "
                            "user_number IS NOT NULL AND typeof(user_name) = 'text' AND " PASSES
                            " ORDER BY user_number, at, rowid",
                      period, nullptr, &latest);
    std::set<long long> missing;
    for (const CallerPlays &pair : *callers) {
        if (pair.user_number != 0 && latest.count(pair.user_number) == 0) {
            missing.insert(pair.user_number);
        }
    }
    if (caller != nullptr && caller->user_number != 0 && latest.count(caller->user_number) == 0) {
        missing.insert(caller->user_number);
    }
    if (ok && period->bounded && !missing.empty()) {
        ok = latest_names(reader,
                          "SELECT user_number, user_name, at FROM plays WHERE at < ?1 AND "
                          "user_number IS NOT NULL AND typeof(user_name) = 'text' AND " PASSES
                          " ORDER BY user_number, at, rowid",
                          period, &missing, &latest);
    }
    for (CallerPlays &pair : *callers) {
        auto name = pair.user_number != 0 ? latest.find(pair.user_number) : latest.end();
        if (name != latest.end()) {
            pair.name = name->second.first;
            pair.name_at = name->second.second;
        }
    }
    auto own = caller != nullptr ? latest.find(caller->user_number) : latest.end();
    if (own != latest.end()) {
        history->caller_name = own->second.first;
        history->caller_name_at = own->second.second;
    }
    return ok;
}
