// -T TEMPLATE: each template read and checked before the run takes its
// lock, so that the history is asked for what its fields show; its
// bulletin is written with the run's other outputs (outputs.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "bulletin/bulletin.h"
#include "driver/internal.h"
#include "files/files.h"

static const char SUFFIX[] = ".tpl";

// The template's whole bytes into *text; false with why (capacity cap)
// saying what kept it from being read. The file is opened by the link
// rule, as the entry file is, and only a regular file is read.
static bool template_read(const char *path, std::string *text, char *why, size_t cap) {
    struct stat st;
    Failure failure = {};
    int fd = file_open(path, O_RDONLY | O_NOCTTY, &st, &failure);
    if (fd >= 0 && !S_ISREG(st.st_mode)) {
        failure_note_reason(&failure, path,
                            S_ISDIR(st.st_mode) ? "a directory" : "not a regular file");
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        failure_text(&failure, FAILURE_READ, why, cap);
        return false;
    }
    // One byte more than a template may hold tells a larger file, even one
    // that grew after fstat.
    text->resize(TEMPLATE_MAX + 1);
    size_t have = 0;
    int error = 0;
    while (have < text->size()) {
        ssize_t n = read(fd, &(*text)[have], text->size() - have);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            break;
        }
        have += static_cast<size_t>(n);
    }
    close(fd);
    text->resize(have);
    if (error != 0) {
        failure_note(&failure, path, error);
        failure_text(&failure, FAILURE_READ, why, cap);
        return false;
    }
    if (have > TEMPLATE_MAX) {
        std::snprintf(why, cap, "%s is larger than %d KiB", path, TEMPLATE_MAX / 1024);
        return false;
    }
    return true;
}

// A refusal of the -T option: why, kept for its message.
static bool template_refused(Option *option, Refusal refusal, const char *why) {
    option->refusal = refusal;
    option->why = why;
    return false;
}

bool template_settle(Run *run, Option *option) {
    const char *path = option->value;
    size_t len = std::strlen(path);
    if (len == 0) {
        return template_refused(option, REFUSAL_EMPTY, "");
    }
    if (len >= TEMPLATE_PATH_CAP) {
        return template_refused(option, REFUSAL_TOO_LONG, "");
    }
    size_t suffix = sizeof SUFFIX - 1;
    const char *base = std::strrchr(path, '/');
    base = base != nullptr ? base + 1 : path;
    if (std::strlen(base) <= suffix || std::strcmp(path + len - suffix, SUFFIX) != 0) {
        std::string why = std::string(path) + ": the name does not end in " + SUFFIX +
                          " (what it writes is the name without it)";
        return template_refused(option, REFUSAL_TEMPLATE, why.c_str());
    }
    RunTemplate tpl;
    tpl.path = path;
    tpl.output.assign(path, len - suffix);
    option->own = own_file_of(tpl.output.c_str());
    if (option->own != nullptr) {
        std::string why = std::string(path) + ": " + tpl.output + " is " + option->own;
        return template_refused(option, REFUSAL_TEMPLATE, why.c_str());
    }
    char why[FAILURE_TEXT_CAP];
    if (!template_read(path, &tpl.text, why, sizeof why)) {
        return template_refused(option, REFUSAL_TEMPLATE, why);
    }
    char fault[TEMPLATE_ERROR_CAP];
    if (!template_check(tpl.text.data(), tpl.text.size(), &tpl.needs, fault, sizeof fault)) {
        std::string said = std::string(path) + ", " + fault;
        return template_refused(option, REFUSAL_TEMPLATE, said.c_str());
    }
    run->templates.push_back(std::move(tpl));
    return true;
}
