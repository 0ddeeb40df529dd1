// The run sequence: banner, paths, options read and settled once, the
// history read, first-use check, options carried out in the order given,
// then sort and every output from one report.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bulletin/bulletin.h"
#include "display/display.h"
#include "driver/internal.h"
#include "editor/editor.h"
#include "history/history.h"
#include "store/store.h"
#include "term/term.h"
#include "text/cp437.h"

// The lock that could not be had: the wait ran out, or the lock file could
// not be opened or locked.
static void lock_refused(Run *run) {
    Failure failure = {};
    store_lock_failure(&failure);
    const Names *n = names_ready(&run->names);
    if (failure.error == ETIMEDOUT) {
        message_line(
            "quorvel: %s is locked by another process (waited %d s); this use was not "
            "counted\n",
            n->dir, STORE_LOCK_WAIT);
    } else if (failure.error == FAILURE_LINK_REFUSED) {
        failure_tell(&failure, FAILURE_LOCK);  // the link on the way, by its own path
    } else {
        char path[FAILURE_PATH_CAP];
        int len = std::snprintf(path, sizeof path, "%s%s", n->dir, store_name(STORE_LOCK));
        failure_note(&failure, len >= 0 ? path : failure.path, failure.error);
        failure_tell(&failure, FAILURE_LOCK);
    }
    run->not_written = true;
}

// Without a terminal the editor would wait for keys that can never come.
static bool editor_refused(Run *run) {
    if (isatty(0)) {
        return false;
    }
    message_line("quorvel: the editor needs a terminal; run %s -e on one\n",
                 names_ready(&run->names)->program);
    return true;
}

// With no entry yet, the sysop editor sets one up. A door run (-t without
// -e) happens on a caller's terminal, so it must never open the editor; its
// use is not counted, and the status says so. Neither does a quiet run (-q,
// a door-list command), which shows no screen: it does nothing and says
// so. The second line tells a sysop who installed quorvel by a link why
// the list is looked for there.
static int first_use(Run *run, const std::vector<Option> &options) {
    bool editor = options_find(options, 'e') != nullptr;
    bool door_run = options_find(options, 't') != nullptr;
    if (!editor && (door_run || run->quiet)) {
        const Names *n = names_ready(&run->names);
        if (door_run) {
            message_line(
                "quorvel: there is no door list in %s yet, so nothing is counted; run %s -e to "
                "set one up\n",
                n->dir, n->program);
        } else {
            message_line(
                "quorvel: there is no door list in %s yet, so nothing is done; run %s --add TAG "
                "NAME or %s -e to set one up\n",
                n->dir, n->program, n->program);
        }
        message_line(
            "quorvel: the door list is kept in the directory of the path quorvel was started "
            "by; a symbolic link to quorvel in another directory starts a door list of its own "
            "there\n");
        return EXIT_REFUSED;
    }
    if (editor_refused(run)) {
        return EXIT_NO_TERMINAL;
    }
    bool written = editor_run();
    if (!run->quiet) {
        std::fputs("\n\r", stdout);  // as every run ends, so the shell starts a line of its own
    }
    return written ? 0 : EXIT_NOT_WRITTEN;
}

// What the outputs of the run are, as its options settled them.
static RunOutputs outputs_of(const Run *run) {
    const RunSettings *settings = &run->settings;
    RunOutputs outputs;
    outputs.ansi_path = settings->skip_ansi ? nullptr : settings->ansi_path;
    outputs.ascii_path = settings->skip_ascii ? nullptr : settings->ascii_path;
    outputs.players_base = settings->players_base[0] != '\0' && !settings->skip_players
                               ? settings->players_base
                               : nullptr;
    outputs.json_path =
        settings->json_path[0] != '\0' && !settings->skip_json ? settings->json_path : nullptr;
    outputs.trailer = settings->trailer;
    outputs.templates = &run->templates;
    return outputs;
}

// The run's caller and the doors it may count, as the history is asked
// about them (UTF-8); false when the drop file gave neither a user number
// nor a name.
static bool caller_of(const std::vector<Option> &options, const RunHistory *history,
                      ReportCaller *caller) {
    if (!history->drop_read ||
        (history->caller.user_number == 0 && history->caller.name[0] == '\0')) {
        return false;
    }
    caller->user_number = history->caller.user_number;
    cp437_to_utf8(history->caller.name, &caller->name);
    for (const Option &option : options) {
        if (option.row != nullptr && option.row->letter == 't') {
            std::string tag;
            cp437_to_utf8(option.value, &tag);
            caller->tags.insert(tag);
        }
    }
    return true;
}

// The rules of the history's views, from quorvel.conf: only a run that
// writes a view of the history reads them, so that a line that is no rule
// never changes a door run's status. A line that is no rule is told and
// the others hold (status 2); a file that cannot be read is told and no
// rule holds (status 3).
static void rules_load(Run *run, PlayRules *rules) {
    char path[STORE_PATH_CAP];
    store_file_path(STORE_CONF, path, sizeof path);
    RulesRead read = rules_read(path, &run->names, rules);
    run->refused = read == RULES_TOLD || run->refused;
    run->not_written = read == RULES_UNREAD || run->not_written;
}

// What the run asks of its report, and the history's part of it, read with
// no lock held: a busy database never holds up another node's count.
static void history_read(Run *run, const std::vector<Option> &options) {
    const RunSettings *settings = &run->settings;
    RunOutputs outputs = outputs_of(run);
    ReportRequest *request = &run->request;
    request->now = static_cast<int64_t>(history_now());
    request->period = period_make(&settings->window, request->now);
    request->rank = request->period.bounded ? settings->rank : RANK_PLAYS;
    request->listed_max = settings->listed_max;
    unsigned needs = 0;
    for (const RunTemplate &tpl : run->templates) {
        needs |= tpl.needs;
    }
    request->figures = outputs.json_path != nullptr || (needs & TEMPLATE_FIGURES) != 0;
    request->players = outputs.players_base != nullptr || (needs & TEMPLATE_PLAYERS) != 0;
    request->times = (needs & TEMPLATE_TIMES) != 0;
    // A template is a view of the history as the other outputs are.
    if (report_needs_history(request) || !run->templates.empty()) {
        rules_load(run, &request->rules);
    }
    ReportCaller caller;
    bool known = caller_of(options, &run->history, &caller);
    char path[STORE_PATH_CAP];
    store_file_path(STORE_DB, path, sizeof path);
    report_read(request, path, known ? &caller : nullptr, options_find(options, 't') != nullptr,
                &run->reader, &run->read);
}

// The plays the options counted.
static RunPlays plays_of(const std::vector<Option> &options, const RunHistory *history) {
    RunPlays plays;
    for (const Option &option : options) {
        if (option.counted) {
            plays.tags.push_back(option.value);
        }
    }
    plays.at = history->at;
    plays.user_number = history->drop_read ? history->caller.user_number : 0;
    plays.caller_name = history->drop_read ? history->caller.name : "";
    plays.seconds = history->seconds;
    return plays;
}

// The end of a run with options: sort, then every output from one report,
// built under the lock the tally is read under: an exclusive one, so that
// a copy that changes the file waits, a copy writing an older state can
// never overwrite outputs already written from a newer one, and no two
// copies write the same file at once. A lock that cannot be had writes no
// output at all.
static void run_finish(Run *run, const std::vector<Option> &options) {
    if (run->settings.sort) {
        Failure failure = {};
        entries_sort(&failure);
        run_report(run, &failure);
    }
    if (!store_lock_exclusive()) {
        lock_refused(run);
        store_unlock();
        return;
    }
    RunOutputs outputs = outputs_of(run);
    RunPlays own = plays_of(options, &run->history);
    Report report;
    report_build(&run->request, &run->read, &own, &report);
    history_read_close(&run->reader);
    run->not_written =
        !outputs_write(&outputs, &report, &run->pending, &run->refused) || run->not_written;
    store_unlock();
}

// Words that are no option and no option's value are passed over; each is
// told, and the run ends with EXIT_REFUSED. True when there were any.
static bool words_tell(const std::vector<const char *> &words) {
    for (const char *word : words) {
        message_line("quorvel: \"%s\" is not an option; ignored\n", word);
    }
    return !words.empty();
}

// Records the run's counted uses, once its lock is let go: a busy history
// never holds up another node's count. The counts stand whatever happens here.
static void history_write(Run *run, const std::vector<Option> &options) {
    const RunHistory &history = run->history;
    if (history.counted == 0) {
        return;
    }
    const Caller *caller = history.drop_read ? &history.caller : nullptr;
    std::vector<Play> plays;
    plays.reserve(history.counted);
    for (const Option &option : options) {
        if (option.counted) {
            plays.push_back({history.at, option.value, caller ? caller->node : 0,
                             caller ? caller->user_number : 0, caller ? caller->name : "",
                             history.seconds});
        }
    }
    char path[STORE_PATH_CAP];
    store_file_path(STORE_DB, path, sizeof path);
    Failure failure = {};
    HistoryNotes notes;
    if (!history_record(path, plays.data(), plays.size(), &notes, &failure)) {
        failure_tell(&failure, FAILURE_WRITE);
        run->not_written = true;
    } else if (!notes_tell(&notes, names_ready(&run->names)->program)) {
        run->not_written = true;
    }
}

void run_out_of_memory() {
    term_restore();
    std::fputs("quorvel: out of memory; the run stops here\n", stderr);
    std::exit(EXIT_NOT_WRITTEN);
}

static int run_status(const Run *run) {
    if (run->not_written) {
        return EXIT_NOT_WRITTEN;
    }
    return run->refused ? EXIT_REFUSED : 0;
}

// A whole run of the program, as run_main gives it.
static int run_whole(Run *run, int argc, char **argv) {
    run->argv0 = argc > 0 ? argv[0] : nullptr;
    std::vector<const char *> words;
    std::vector<Option> options = options_read(argc, argv, &words);
    const Option *answer = options_answer(options);
    if (answer != nullptr) {
        return answer->row->answer(run->argv0, options);
    }
    // "v1.0" here and in both bulletin headers is part of the fixed text that
    // callers' screens and BBS displays have always shown; it does not follow
    // the build's version (QUORVEL_VERSION).
    run->quiet = options_any(options, TRAIT_QUIET);
    if (!run->quiet) {
        show("~SCQuorvel/LNX v1.0, The Door Game Usage Status Maker");
        show("~SMKeeps a tally of door game use and ranks the doors in two bulletins.~SM");
    }
    if (!settings_init(&run->settings, run->argv0)) {
        return EXIT_REFUSED;
    }
    run->names.program_dir = run->settings.program_dir;
    run->names.argv0 = run->argv0;
    run->names.ready = false;
    if (home_refused(&run->names)) {
        return EXIT_NOT_WRITTEN;
    }
    options_settle(run, &options);
    // A run that does not open the editor (options given, no -e, and not the
    // first use) holds the exclusive lock from its first read to its last
    // bulletin, as one change: the store then reads the entry file once and
    // its own calls take no lock of their own. Only a failure message waits
    // for a key, and run_report() lets the lock go for it. Every change is
    // still written to the file as it is made, so a run killed after
    // counting keeps its use. The history is read before the lock: a run
    // that holds it from the start reads it now, one that opens the editor
    // once the editor is done. A run that changes the door list as the
    // editor does (--add, --rename ...) locks each change as the editor
    // does, and reads the history after them, as the rename left it.
    bool editor = options_find(options, 'e') != nullptr;
    run->held = !options.empty() && !editor && !options_any(options, TRAIT_CHANGES_LIST);
    if (run->held) {
        history_read(run, options);
    }
    if (run->held && !store_lock_exclusive()) {
        lock_refused(run);
        store_unlock();
        return run_status(run);
    }
    GameEntry first;
    // A run that may start a door list (--add) is no first use: its options
    // are carried out in order, and an option before the first door is
    // added finds none.
    bool fresh = !record_read(&first, 0);
    if (fresh) {
        Failure failure = {};
        bool unreadable = store_read_failure(&failure);
        if (unreadable) {
            failure_tell(&failure, FAILURE_READ);
        }
        bool starts = !unreadable && options_any(options, TRAIT_STARTS_LIST);
        if (run->held && !starts) {
            store_unlock();
        }
        if (unreadable) {
            return EXIT_NOT_WRITTEN;  // a file that is there is no first use
        }
        if (!starts) {
            int status = first_use(run, options);
            return words_tell(words) && status == 0 ? EXIT_REFUSED : status;
        }
    }
    if (editor && editor_refused(run)) {
        return EXIT_NO_TERMINAL;
    }
    options_carry_out(run, &options);
    run->refused = words_tell(words) || run->refused;
    // A run of no options, or of options that write nothing (-q, --list),
    // leaves the list and the bulletins as they are; a run that found no
    // door list and has none at its end writes no bulletin of nothing (a
    // use it counted on a door it added and deleted is still recorded).
    if (options_all(options, TRAIT_WRITES_NOTHING) || (fresh && record_count() == 0)) {
        if (options.empty()) {
            usage_write();
        }
        if (run->held) {
            store_unlock();
        }
        history_write(run, options);
        return run_status(run);
    }
    if (!run->held) {
        history_read(run, options);
    }
    run_finish(run, options);
    if (!run->quiet) {
        std::fputs("\n\r", stdout);
    }
    if (run->held) {
        store_unlock();
    }
    history_write(run, options);
    run->not_written = !outputs_pending_write(&run->pending) || run->not_written;
    return run_status(run);
}

int run_main(int argc, char **argv) {
    Run run;
    int status = run_whole(&run, argc, argv);
    // The history kept open for the players' ranking is let go on every way
    // out of the run, those that end it before its report too.
    history_read_close(&run.reader);
    return status;
}
