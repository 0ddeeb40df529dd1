// The run's views of the play history: the period bulletins (-w), the
// players' bulletins (-U) and the feed with the history's figures (-j).
//
// The history is read before the store's lock is taken, so that a busy
// database (SQLite waits for it) never holds up another node's count; the
// list of the entries is then loaded, joined with it and written under the
// exclusive lock, as every bulletin is.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bulletin/bulletin.h"
#include "display/display.h"
#include "driver/internal.h"
#include "history/history.h"
#include "store/store.h"
#include "text/cp437.h"

// What was read of the history, before the list is at hand; the reader
// stays in its read transaction for the players, who are counted by the
// list's doors.
struct ViewRead {
    bool failed = false;
    HistoryReader reader;
    HistoryView doors;
};

static void history_read(const ViewRequest *request, time_t now, ViewRead *read,
                         ViewOutcome *outcome) {
    char path[STORE_PATH_CAP];
    store_file_path(STORE_DB, path, sizeof path);
    read->reader.budget = request->door_run ? HISTORY_FOLD_SOME : HISTORY_FOLD_ALL;
    int opened = history_read_open(&read->reader, path);
    HistoryAsk ask;
    ask.window = request->window_days > 0;
    ask.period.from = static_cast<int64_t>(now) - int64_t{request->window_days} * 86400;
    ask.feed = request->json_path != nullptr;
    ask.now = now;
    bool ok = opened != HISTORY_FAILED && history_figures_read(&read->reader, &ask, &read->doors);
    if (!ok) {
        read->failed = true;
        outcome->history_failed = true;
        outcome->failure = read->reader.failure;
        history_read_close(&read->reader);
    }
}

static void failure_log(ViewOutcome *outcome, const Failure *failure) {
    failure_tell(failure, FAILURE_WRITE);
    outcome->not_written = true;
}

// A list for the door bulletins of the period: each row showing its window
// count (the rows ranked by it already), the total the window's.
static void period_list(const EntryList *list, int64_t window_total, size_t listed_max,
                        EntryList *period) {
    rows_cut(list, listed_max != 0 ? listed_max : list->rows.size(), period);
    for (EntryRow &row : period->rows) {
        row.count =
            row.window_count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(row.window_count);
    }
    period->total = window_total;
}

static void period_write(const ViewRequest *request, const EntryList *list, int64_t window_total,
                         ViewOutcome *outcome) {
    EntryList period;
    period_list(list, window_total, request->listed_max, &period);
    const char *paths[2] = {request->ansi_path, request->ascii_path};
    for (int i = 0; i < 2; i++) {
        if (paths[i] == nullptr) {
            continue;
        }
        Failure failure = {};
        if (!(i == 0 ? bulletin_ansi : bulletin_ascii)(&period, paths[i], request->trailer,
                                                       &failure)) {
            failure_log(outcome, &failure);
        }
    }
}

// The players' ranking as the bulletins show it: names in code page 437,
// each caller's most-played door by its display name.
static bool players_list(ViewRead *read, const EntryList *list, time_t now, int window_days,
                         std::vector<PlayerRow> *ranked, PlayersList *players) {
    std::vector<std::string> tags(list->rows.size());
    for (size_t i = 0; i < list->rows.size(); i++) {
        cp437_to_utf8(list->rows[i].tag, &tags[i]);
    }
    HistoryPeriod period;
    period.from = static_cast<int64_t>(now) - static_cast<int64_t>(window_days) * 86400;
    if (!history_players_read(&read->reader, window_days > 0 ? &period : nullptr, tags, ranked)) {
        return false;
    }
    players->rows.reserve(ranked->size());
    players->total = 0;
    for (const PlayerRow &row : *ranked) {
        players->rows.push_back({row.name.c_str(), row.plays, list->rows[row.door].display});
        players->total += row.plays;
    }
    return true;
}

static void players_write(const ViewRequest *request, ViewRead *read, const EntryList *list,
                          time_t now, ViewOutcome *outcome) {
    std::vector<PlayerRow> ranked;
    PlayersList players;
    if (!players_list(read, list, now, request->window_days, &ranked, &players)) {
        outcome->history_failed = true;
        outcome->failure = read->reader.failure;
        return;
    }
    if (request->listed_max != 0 && request->listed_max < players.rows.size()) {
        players.rows.resize(request->listed_max);  // shrinks: never allocates
    }
    static const char *const SUFFIX[2] = {".ans", ".asc"};
    for (int i = 0; i < 2; i++) {
        char path[PLAYERS_BASE_CAP + 4];
        std::snprintf(path, sizeof path, "%s%s", request->players_base, SUFFIX[i]);
        Failure failure = {};
        if (!(i == 0 ? bulletin_players_ansi : bulletin_players_ascii)(
                &players, path, request->trailer, &failure)) {
            failure_log(outcome, &failure);
        }
    }
}

static void feed_write(const ViewRequest *request, const ViewRead *read, const EntryList *list,
                       int64_t window_total, time_t now, ViewOutcome *outcome) {
    FeedHistory history;
    history.window_days = request->window_days;
    history.window_total = window_total;
    history.has_since = read->doors.has_since;
    history.since = read->doors.since;
    Failure failure = {};
    if (!bulletin_json(list, request->json_path, now, &failure,
                       read->failed ? nullptr : &history)) {
        failure_log(outcome, &failure);
    }
}

static void views_of_list(const ViewRequest *request, ViewRead *read, EntryList *list, time_t now,
                          ViewOutcome *outcome) {
    int64_t window_total = 0;
    if (!read->failed) {
        history_view_fill(&read->doors, list, &window_total);
    }
    if (request->window_days > 0 && !read->failed) {
        rows_rank(list, RANK_WINDOW_COUNT);
        period_write(request, list, window_total, outcome);
    }
    if (request->players_base != nullptr && request->players_base[0] != '\0' && !read->failed) {
        players_write(request, read, list, now, outcome);
    }
    if (request->json_path != nullptr) {
        feed_write(request, read, list, read->failed ? 0 : window_total, now, outcome);
    }
}

void views_write(const ViewRequest *request, time_t now, ViewOutcome *outcome) {
    ViewRead read;
    history_read(request, now, &read, outcome);
    store_lock_exclusive();
    EntryList list;
    entries_load(&list);
    views_of_list(request, &read, &list, now, outcome);
    store_unlock();
    history_read_close(&read.reader);
}
