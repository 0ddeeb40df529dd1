// The failure record and the wording of its messages.
#include "failure/failure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

void failure_note(Failure *failure, const char *path, int error) {
    if (failure == nullptr) {
        return;
    }
    std::snprintf(failure->path, sizeof failure->path, "%s", path);
    failure->error = error != 0 ? error : EIO;
    failure->reason[0] = '\0';
}

void failure_note_reason(Failure *failure, const char *path, const char *reason) {
    if (failure == nullptr) {
        return;
    }
    std::snprintf(failure->path, sizeof failure->path, "%s", path);
    failure->error = FAILURE_REASON;
    std::snprintf(failure->reason, sizeof failure->reason, "%s", reason);
}

bool failure_text(const Failure *failure, FailureVerb verb, char *out, size_t cap) {
    int n;
    if (failure->error == FAILURE_LINK_REFUSED) {
        n = std::snprintf(out, cap, "%s is a link made by another user; not followed",
                          failure->path);
    } else {
        static const char *const VERBS[] = {"write", "read", "lock", "read the drop file"};
        const char *why =
            failure->error == FAILURE_REASON ? failure->reason : std::strerror(failure->error);
        n = std::snprintf(out, cap, "cannot %s %s: %s", VERBS[verb], failure->path, why);
    }
    return n >= 0 && static_cast<size_t>(n) < cap;
}
