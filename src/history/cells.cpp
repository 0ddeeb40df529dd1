// Values of SQLite's columns kept past their statement, and the rules as
// the summaries store and compare them.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "history/internal.h"

Cell cell_of(sqlite3_stmt *st, int col) {
    Cell cell;
    cell.type = sqlite3_column_type(st, col);
    if (cell.type == SQLITE_INTEGER) {
        cell.integer = sqlite3_column_int64(st, col);
    } else if (cell.type == SQLITE_FLOAT) {
        cell.real = sqlite3_column_double(st, col);
    } else if (cell.type == SQLITE_TEXT || cell.type == SQLITE_BLOB) {
        const void *bytes = cell.type == SQLITE_TEXT
                                ? static_cast<const void *>(sqlite3_column_text(st, col))
                                : sqlite3_column_blob(st, col);
        int n = sqlite3_column_bytes(st, col);
        if (bytes != nullptr && n > 0) {
            cell.bytes.assign(static_cast<const char *>(bytes), static_cast<size_t>(n));
        }
    }
    return cell;
}

int cell_bind(sqlite3_stmt *st, int col, const Cell &cell) {
    switch (cell.type) {
    case SQLITE_INTEGER:
        return sqlite3_bind_int64(st, col, cell.integer);
    case SQLITE_FLOAT:
        return sqlite3_bind_double(st, col, cell.real);
    case SQLITE_TEXT:
        return sqlite3_bind_text(st, col, cell.bytes.data(), static_cast<int>(cell.bytes.size()),
                                 SQLITE_TRANSIENT);
    case SQLITE_BLOB:
        return sqlite3_bind_blob(st, col, cell.bytes.data(), static_cast<int>(cell.bytes.size()),
                                 SQLITE_TRANSIENT);
    default:
        return sqlite3_bind_null(st, col);
    }
}

// The order of SQLite's types in a sort: null, numbers, texts, blobs.
static int type_rank(const Cell &cell) {
    switch (cell.type) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
        return 1;
    case SQLITE_TEXT:
        return 2;
    case SQLITE_BLOB:
        return 3;
    default:
        return 0;
    }
}

int cell_compare(const Cell &a, const Cell &b) {
    int ra = type_rank(a), rb = type_rank(b);
    if (ra != rb) {
        return ra < rb ? -1 : 1;
    }
    if (ra == 0) {
        return 0;
    }
    if (ra == 1) {
        if (a.type == SQLITE_INTEGER && b.type == SQLITE_INTEGER) {
            return a.integer < b.integer ? -1 : a.integer > b.integer ? 1 : 0;
        }
        double x = a.type == SQLITE_INTEGER ? static_cast<double>(a.integer) : a.real;
        double y = b.type == SQLITE_INTEGER ? static_cast<double>(b.integer) : b.real;
        return x < y ? -1 : x > y ? 1 : 0;
    }
    size_t n = std::min(a.bytes.size(), b.bytes.size());
    int order = n > 0 ? std::memcmp(a.bytes.data(), b.bytes.data(), n) : 0;
    if (order != 0) {
        return order < 0 ? -1 : 1;
    }
    return a.bytes.size() < b.bytes.size() ? -1 : a.bytes.size() > b.bytes.size() ? 1 : 0;
}

bool cell_is_number(const Cell &cell) {
    return cell.type == SQLITE_INTEGER || cell.type == SQLITE_FLOAT;
}

std::string cell_key(const Cell &cell) {
    char number[40];
    switch (cell.type) {
    case SQLITE_INTEGER:
        std::snprintf(number, sizeof number, "n%lld", static_cast<long long>(cell.integer));
        return number;
    case SQLITE_FLOAT:
        // A whole real is the integer it equals, as SQLite compares them.
        if (cell.real == std::floor(cell.real) && std::fabs(cell.real) < 9e18) {
            std::snprintf(number, sizeof number, "n%lld", static_cast<long long>(cell.real));
        } else {
            std::snprintf(number, sizeof number, "r%.17g", cell.real);
        }
        return number;
    case SQLITE_TEXT:
        return "t" + cell.bytes;
    case SQLITE_BLOB:
        return "b" + cell.bytes;
    default:
        return "";
    }
}

bool cell_second(const Cell &cell, int64_t *second) {
    double floor_of;
    if (cell.type == SQLITE_INTEGER) {
        *second = cell.integer;
    } else if (cell.type == SQLITE_FLOAT && std::isfinite(cell.real)) {
        floor_of = std::floor(cell.real);
        if (floor_of < static_cast<double>(HOUR_AT_MIN) ||
            floor_of >= static_cast<double>(HOUR_AT_MAX)) {
            return false;
        }
        *second = static_cast<int64_t>(floor_of);
    } else {
        return false;
    }
    return *second >= HOUR_AT_MIN && *second < HOUR_AT_MAX;
}

// ---------------------------------------------------------------------------
// Rules

// A name as the rules match it: A-Z as a-z, every other byte as it is.
static std::string name_folded(const std::string &name) {
    std::string folded = name;
    for (char &c : folded) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return folded;
}

std::string rules_text(const HistoryRules *rules) {
    std::set<long long> users(rules->users.begin(), rules->users.end());
    std::set<std::string> names;
    for (const std::string &name : rules->names) {
        names.insert(name_folded(name));
    }
    std::string text;
    char line[48];
    if (rules->minimum > 0) {
        std::snprintf(line, sizeof line, "minimum %lld\n", rules->minimum);
        text += line;
    }
    for (long long user : users) {
        std::snprintf(line, sizeof line, "user %lld\n", user);
        text += line;
    }
    // A name may hold any byte but a line end: its length keeps it whole.
    for (const std::string &name : names) {
        std::snprintf(line, sizeof line, "name %zu ", name.size());
        text += line + name + "\n";
    }
    return text;
}

int rules_count(const HistoryRules *rules) {
    std::set<long long> users(rules->users.begin(), rules->users.end());
    std::set<std::string> names;
    for (const std::string &name : rules->names) {
        names.insert(name_folded(name));
    }
    return static_cast<int>(users.size() + names.size());
}

bool rules_store(sqlite3 *db, const char *table, const HistoryRules *rules) {
    char sql[96];
    std::snprintf(sql, sizeof sql, "DELETE FROM %s", table);
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return false;
    }
    std::snprintf(sql, sizeof sql, "INSERT OR IGNORE INTO %s(kind, value) VALUES (?1, ?2)", table);
    sqlite3_stmt *st = nullptr;
    int code = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    auto put = [&](int kind, bool text, long long number, const std::string &name) {
        if (code != SQLITE_OK) {
            return;
        }
        sqlite3_reset(st);
        sqlite3_bind_int(st, 1, kind);
        code = text ? sqlite3_bind_text(st, 2, name.data(), static_cast<int>(name.size()),
                                        SQLITE_STATIC)
                    : sqlite3_bind_int64(st, 2, number);
        code = code == SQLITE_OK ? sqlite3_step(st) : code;
        code = code == SQLITE_DONE ? SQLITE_OK : code;
    };
    for (long long user : rules->users) {
        put(RULE_USER, false, user, "");
    }
    for (const std::string &name : rules->names) {
        put(RULE_NAME, true, 0, name);
    }
    if (rules->minimum > 0) {
        put(RULE_MINIMUM, false, rules->minimum, "");
    }
    sqlite3_finalize(st);
    return code == SQLITE_OK;
}

bool rules_read(sqlite3 *db, HistoryRules *rules) {
    *rules = HistoryRules();
    sqlite3_stmt *st = nullptr;
    int code = sqlite3_prepare_v2(db, "SELECT kind, value FROM summary_rules", -1, &st, nullptr);
    while (code == SQLITE_OK && (code = sqlite3_step(st)) == SQLITE_ROW) {
        int kind = sqlite3_column_int(st, 0);
        if (kind == RULE_USER) {
            rules->users.push_back(sqlite3_column_int64(st, 1));
        } else if (kind == RULE_NAME) {
            const char *name = reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
            rules->names.emplace_back(name != nullptr ? name : "");
        } else if (kind == RULE_MINIMUM) {
            rules->minimum = sqlite3_column_int64(st, 1);
        }
        code = SQLITE_OK;
    }
    sqlite3_finalize(st);
    return code == SQLITE_DONE;
}

bool history_rules_pass(const PlayRules *rules, long long user_number, const char *name,
                        size_t name_len, bool timed, double seconds) {
    // A number of 0 or less is recorded as none (history.cpp), and so is
    // never excluded.
    for (long long user : rules->users) {
        if (user_number > 0 && user == user_number) {
            return false;
        }
    }
    if (name != nullptr) {
        std::string folded = name_folded(std::string(name, name_len));
        for (const std::string &excluded : rules->names) {
            if (name_folded(excluded) == folded) {
                return false;
            }
        }
    }
    return !timed || rules->minimum <= 0 || seconds >= static_cast<double>(rules->minimum);
}
