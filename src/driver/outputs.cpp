// The report's two ends in a run: what it reads of the history before the
// run takes its lock, and the outputs it renders.
//
// The history is read before the store's lock is taken, so that a busy
// database (SQLite waits for it) never holds up another node's count. The
// outputs are rendered under the lock the tally was read under, and those
// that are regular files are written there, so that an older state never
// overwrites a newer one; a FIFO or a device is written once the lock is
// let go, so that a reader that never drains it holds up no other node.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bulletin/bulletin.h"
#include "display/display.h"
#include "driver/internal.h"
#include "files/files.h"
#include "history/history.h"

bool report_needs_history(const ReportRequest *request) {
    return request->period.bounded || request->figures || request->players || request->times;
}

void report_read(const ReportRequest *request, const char *path, const ReportCaller *caller,
                 bool door_run, HistoryReader *reader, ReportRead *read) {
    read->state = HISTORY_NOT_ASKED;
    read->reader = nullptr;
    if (!report_needs_history(request)) {
        return;  // a run that shows no history opens none
    }
    reader->rules = request->rules;
    reader->budget = door_run ? HISTORY_FOLD_SOME : HISTORY_FOLD_ALL;
    bool ok = history_read_open(reader, path) != HISTORY_FAILED &&
              history_report_read(reader, request, caller, &read->history);
    read->state = ok ? HISTORY_READ : HISTORY_UNREAD;
    read->failure = reader->failure;
    if (ok && request->players) {
        read->reader = reader;
    } else {
        history_read_close(reader);
    }
}

// Whether path is there and no regular file (a FIFO, a device): its bytes
// then wait until the lock is let go. A directory, or a path that cannot
// be looked at, fails at once when it is written.
static bool written_later(const char *path) {
    char real[FILE_PATH_CAP];
    struct stat st;
    Failure ignored;
    return file_resolve(path, real, sizeof real, &st, &ignored) && st.st_mode != 0 &&
           !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

static bool output_write(const char *path, const char *bytes, size_t len) {
    Failure failure = {};
    if (file_write(path, bytes, len, FILE_DERIVED, &failure)) {
        return true;
    }
    failure_tell(&failure, FAILURE_WRITE);
    return false;
}

// Writes the len bytes to path now, or keeps a copy of them for later;
// false when the write failed (told).
static bool output_put(const char *path, const char *bytes, size_t len,
                       std::vector<PendingOutput> *pending) {
    if (written_later(path)) {
        pending->push_back({path, std::string(bytes, len)});
        return true;
    }
    return output_write(path, bytes, len);
}

using Renderer = void (*)(const Report *, const char *, OutputBytes *);

// Each template's bulletin. One that shows what an unread history would
// have given (a period's counts, the doors' figures, the players) is not
// written: the history's failure has been told.
static bool templates_write(const RunOutputs *outputs, const Report *report,
                            std::vector<PendingOutput> *pending, bool *refused) {
    bool ok = true;
    bool unread = report->history == HISTORY_UNREAD;
    std::string bytes;
    for (const RunTemplate &tpl : *outputs->templates) {
        if (unread && (report->period.bounded || tpl.needs != 0)) {
            continue;
        }
        if (!bulletin_template(tpl.text.data(), tpl.text.size(), report, &bytes)) {
            message_line(
                "quorvel: -T: %s: its bulletin would pass %d MiB; nothing is written for "
                "it\n",
                tpl.path.c_str(), TEMPLATE_OUT_MAX >> 20);
            *refused = true;
            continue;
        }
        ok = output_put(tpl.output.c_str(), bytes.data(), bytes.size(), pending) && ok;
    }
    return ok;
}

bool outputs_write(const RunOutputs *outputs, const Report *report,
                   std::vector<PendingOutput> *pending, bool *refused) {
    // Every output shows the tally: one that could not be read leaves them
    // all as they were, rather than replacing them with a list of nothing.
    if (report->tally_failure.error != 0) {
        failure_tell(&report->tally_failure, FAILURE_READ);
        return false;
    }
    bool templates_need = false;
    if (outputs->templates != nullptr) {
        for (const RunTemplate &tpl : *outputs->templates) {
            templates_need = templates_need || tpl.needs != 0;
        }
    }
    bool needs_history = report->period.bounded || outputs->json_path != nullptr ||
                         outputs->players_base != nullptr || templates_need;
    bool unread = report->history == HISTORY_UNREAD;
    if (unread && needs_history) {
        failure_tell(&report->history_failure, FAILURE_READ);
    }
    bool ok = !(unread && needs_history);
    // One buffer for every bulletin, so that a run builds them in the same place.
    OutputBytes bytes;
    const struct {
        const char *path;
        Renderer render;
    } doors[] = {{outputs->ansi_path, bulletin_ansi}, {outputs->ascii_path, bulletin_ascii}};
    for (const auto &door : doors) {
        if (door.path != nullptr && !(report->period.bounded && unread)) {
            door.render(report, outputs->trailer, &bytes);
            ok = output_put(door.path, bytes.data.get(), bytes.len, pending) && ok;
        }
    }
    if (outputs->players_base != nullptr && !unread) {
        const struct {
            const char *suffix;
            Renderer render;
        } players[] = {{".ans", bulletin_players_ansi}, {".asc", bulletin_players_ascii}};
        for (const auto &player : players) {
            char path[PLAYERS_BASE_CAP + 4];
            std::snprintf(path, sizeof path, "%s%s", outputs->players_base, player.suffix);
            player.render(report, outputs->trailer, &bytes);
            ok = output_put(path, bytes.data.get(), bytes.len, pending) && ok;
        }
    }
    if (outputs->json_path != nullptr) {
        bytes = OutputBytes();  // the feed is built in its own string
        std::string feed;
        bulletin_json(report, &feed);
        ok = output_put(outputs->json_path, feed.data(), feed.size(), pending) && ok;
    }
    if (outputs->templates != nullptr) {
        ok = templates_write(outputs, report, pending, refused) && ok;
    }
    return ok;
}

bool outputs_pending_write(const std::vector<PendingOutput> *pending) {
    bool ok = true;
    for (const PendingOutput &output : *pending) {
        ok = output_write(output.path.c_str(), output.bytes.data(), output.bytes.size()) && ok;
    }
    return ok;
}
