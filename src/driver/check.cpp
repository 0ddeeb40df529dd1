// --check and --repair: what the history's check found and what was
// mended, told on standard output for the sysop (a cron job's mail); and
// what a door run's commit found about the history, told on standard error.
#include <cstdio>
#include <cstring>

#include "display/display.h"
#include "driver/internal.h"
#include "history/history.h"
#include "store/store.h"

// One line per part of what the check found.
static void health_tell(const char *path, const HistoryHealth *h) {
    std::printf("%s: %lld play%s, schema version %d\n", path, h->plays, h->plays == 1 ? "" : "s",
                h->version);
    if (h->problems > 0) {
        std::printf("the file: damaged; integrity_check finds %d problem%s, the first: %s\n",
                    h->problems, h->problems == 1 ? "" : "s", h->first_problem);
        return;
    }
    std::printf("the file: integrity_check finds nothing wrong\n");
    int ours = history_schema_version();
    if (h->version < ours) {
        std::printf("the summaries: not made yet; the next door run builds them\n");
        return;
    }
    if (h->version > ours) {
        std::printf("the summaries: of a newer schema than this quorvel's (%d); not compared\n",
                    ours);
        return;
    }
    if (h->missing_triggers[0] != '\0') {
        std::printf("the triggers: missing %s\n", h->missing_triggers);
    } else {
        std::printf("the triggers: all there\n");
    }
    if (h->missing_tables[0] != '\0') {
        std::printf("the summary tables: missing %s\n", h->missing_tables);
    }
    if (h->differing[0] != '\0') {
        std::printf("the summaries: differ from a recount of the plays in %s\n", h->differing);
    } else if (h->missing_tables[0] == '\0') {
        std::printf("the summaries: equal to a recount of the plays\n");
    }
}

static void mended_tell(const HistoryMended *m, long long plays) {
    if (m->migrated) {
        std::printf(
            "mended: the schema brought up to version %d, its summaries built from the "
            "plays\n",
            history_schema_version());
    }
    if (m->tables[0] != '\0') {
        std::printf("mended: made the summary tables %s\n", m->tables);
    }
    if (m->rebuilt) {
        std::printf("mended: the summaries rebuilt from the %lld play%s\n", plays,
                    plays == 1 ? "" : "s");
    }
    if (m->triggers[0] != '\0') {
        std::printf("mended: made the triggers %s\n", m->triggers);
    }
    if (!m->migrated && !m->rebuilt && m->triggers[0] == '\0') {
        std::printf("mended: nothing needed mending\n");
    }
}

// The last line: whether the history is whole, and what to do if not.
static int verdict_tell(const HistoryHealth *h, const char *program, bool repaired) {
    if (history_whole(h)) {
        std::printf("the history is whole\n");
        return 0;
    }
    if (h->problems > 0) {
        std::printf(
            "the history is damaged: --repair mends only the summaries and their "
            "triggers, never the file or its plays; keep a copy of the file and see "
            "the README on a damaged history\n");
    } else if (!repaired) {
        std::printf("the history needs mending: run %s --check --repair\n", program);
    } else {
        std::printf("the history is still not whole\n");
    }
    return EXIT_NOT_WRITTEN;
}

int check_run(const char *db_path, const char *program, bool repair) {
    HistoryHealth health;
    Failure failure = {};
    int found = history_check(db_path, &health, &failure);
    if (found == HISTORY_FAILED) {
        failure_tell(&failure, FAILURE_READ);
        return EXIT_NOT_WRITTEN;
    }
    if (found == HISTORY_NONE) {
        std::printf("%s: no play history yet; nothing to check\n", db_path);
        return 0;
    }
    health_tell(db_path, &health);
    if (!repair || health.problems > 0 || history_whole(&health)) {
        if (repair && history_whole(&health)) {
            std::printf("mended: nothing needed mending\n");
        }
        return verdict_tell(&health, program, false);
    }
    HistoryMended mended;
    if (history_repair(db_path, &health, &mended, &failure) == HISTORY_FAILED) {
        failure_tell(&failure, FAILURE_WRITE);
        return EXIT_NOT_WRITTEN;
    }
    mended_tell(&mended, health.plays);
    if (history_check(db_path, &health, &failure) == HISTORY_FAILED) {
        failure_tell(&failure, FAILURE_READ);
        return EXIT_NOT_WRITTEN;
    }
    if (!history_whole(&health)) {
        health_tell(db_path, &health);
    }
    return verdict_tell(&health, program, true);
}

bool notes_tell(const HistoryNotes *notes, const char *program) {
    bool whole = notes->missing_triggers[0] == '\0';
    if (!whole) {
        // The row is in, but the summaries the views read no longer follow.
        message_line(
            "quorvel: %s lacks the trigger%s %s, so its summaries no longer follow the plays; "
            "run %s --check --repair\n",
            notes->database, std::strchr(notes->missing_triggers, ',') != nullptr ? "s" : "",
            notes->missing_triggers, program);
    }
    if (notes->log_bytes > 0) {
        // The rows are in; the run says why the log will not start over.
        message_line(
            "quorvel: %s has grown to %lld MiB: a reader has held the history open since it was "
            "smaller (a transaction left open in an sqlite3 shell or a script?); the log "
            "starts over once it lets go\n",
            notes->log, notes->log_bytes >> 20);
    }
    return whole;
}

int check_answer(const char *argv0, const std::vector<Option> &options) {
    bool repair = false;
    for (const Option &option : options) {
        repair = repair || (option.row != nullptr && option.row->name != nullptr &&
                            std::strcmp(option.row->name, "repair") == 0);
    }
    RunSettings settings;
    if (!settings_init(&settings, argv0)) {
        return EXIT_REFUSED;
    }
    Names names;
    names.program_dir = settings.program_dir;
    names.argv0 = argv0;
    names.ready = false;
    if (home_refused(&names)) {
        return EXIT_NOT_WRITTEN;
    }
    char path[STORE_PATH_CAP];
    store_file_path(STORE_DB, path, sizeof path);
    return check_run(path, names_ready(&names)->program, repair);
}
