// Any bytes as a drop file. The input is one control byte and then the
// file. The control byte's low three bits pick the file's name (and so its
// kind, and for DORINFOn.DEF the node), the rest the capacity of the
// reason (0 to 31 bytes, in a buffer of exactly that size).
//
// Per input the file is written into a scratch directory and read. Checks:
// the file is refused exactly when it is empty or holds a control byte
// other than CR, LF and tab, and a refused file gives no caller and a
// terminated reason; a read file gives numbers of 0 or 1 to
// CALLER_NUMBER_MAX and a terminated name without control bytes or
// spaces at its ends, and all three equal what a model of the line rules
// kept here takes from the file. The sanitizers catch overruns.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/internal.h"
#include "fuzz_common.h"

namespace {

char scratch[256];

enum Kind { DOOR_SYS, DOOR32_SYS, DORINFO, CHAIN_TXT };

const struct {
    const char *name;
    Kind kind;
    long long node;  // from the name: DORINFOn.DEF only
} NAMES[8] = {
    {"DOOR.SYS", DOOR_SYS, 0},     {"DOOR32.SYS", DOOR32_SYS, 0},  {"DORINFO1.DEF", DORINFO, 1},
    {"dorinfo0.def", DORINFO, 10}, {"DORINFOB.DEF", DORINFO, 0},   {"CHAIN.TXT", CHAIN_TXT, 0},
    {"Door32.Sys", DOOR32_SYS, 0}, {"DORINFO12.DEF", DORINFO, 12},
};

[[noreturn]] void fail(const char *what, const std::string &detail = "") {
    std::fprintf(stderr, "fuzz_dropfile: %s %s\n", what, detail.c_str());
    std::abort();
}

void expect(bool ok, const char *what, const std::string &detail = "") {
    if (!ok) {
        fail(what, detail);
    }
}

// The model: the file's lines, split at LF, each trimmed of spaces, tabs
// and CRs at both ends.
std::vector<std::string> lines_of(const std::string &file) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < file.size()) {
        size_t lf = file.find('\n', at);
        std::string line = file.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
        size_t first = line.find_first_not_of(" \t\r");
        size_t last = line.find_last_not_of(" \t\r");
        lines.push_back(first == std::string::npos ? "" : line.substr(first, last - first + 1));
        at = lf == std::string::npos ? file.size() : lf + 1;
    }
    return lines;
}

std::string line(const std::vector<std::string> &lines, size_t n) {
    return n <= lines.size() ? lines[n - 1] : "";
}

long long number(const std::string &text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    size_t first = text.find_first_not_of('0');
    if (first == std::string::npos || text.size() - first > 10) {
        return 0;
    }
    long long value = std::strtoll(text.c_str() + first, nullptr, 10);
    return value <= CALLER_NUMBER_MAX ? value : 0;
}

std::string name(std::string text) {
    for (char &c : text) {
        if (c == '\t' || c == '\r') {
            c = ' ';
        }
    }
    if (text.size() > CALLER_NAME_CAP - 1) {
        text.resize(CALLER_NAME_CAP - 1);
    }
    size_t last = text.find_last_not_of(' ');
    return last == std::string::npos ? "" : text.substr(0, last + 1);
}

Caller model(Kind kind, long long node, const std::string &file) {
    std::vector<std::string> lines = lines_of(file);
    Caller c = {0, 0, ""};
    std::string who;
    switch (kind) {
    case DOOR_SYS:
        c.node = number(line(lines, 4));
        c.user_number = number(line(lines, 26));
        who = lines.size() >= 52 && !line(lines, 36).empty() ? line(lines, 36) : line(lines, 10);
        break;
    case DOOR32_SYS:
        c.node = number(line(lines, 11));
        c.user_number = number(line(lines, 5));
        who = !line(lines, 7).empty() ? line(lines, 7) : line(lines, 6);
        break;
    case DORINFO:
        c.node = node;
        who = line(lines, 7);
        if (!line(lines, 8).empty()) {
            who += (who.empty() ? "" : " ") + line(lines, 8);
        }
        break;
    case CHAIN_TXT:
        c.user_number = number(line(lines, 1));
        who = !line(lines, 2).empty() ? line(lines, 2) : line(lines, 3);
        break;
    }
    std::snprintf(c.name, sizeof c.name, "%s", name(who).c_str());
    return c;
}

bool refused(const std::string &file) {
    if (file.empty()) {
        return true;
    }
    for (unsigned char c : file) {
        if ((c < 0x20 && c != '\r' && c != '\n' && c != '\t') || c == 0x7F) {
            return true;
        }
    }
    return false;
}

// The scratch directory goes when the run ends; each input's file is
// removed as soon as it has been read.
void remove_scratch() {
    rmdir(scratch);
}

void write_whole(const std::string &path, const std::string &bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    expect(fd >= 0, "cannot write", path);
    expect(write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size(), "short write", path);
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz_default_flag(argc, argv, "-timeout=10");
    fuzz_scratch_dir(scratch, sizeof scratch, "fuzz_dropfile");
    std::atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const auto &pick = NAMES[data[0] & 7];
    size_t reason_cap = data[0] >> 3;
    std::string file(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string path = std::string(scratch) + "/" + pick.name;
    write_whole(path, file);

    Caller caller;
    std::memset(&caller, 'x', sizeof caller);
    // Exactly reason_cap bytes, so that a write past them is caught.
    char *reason = static_cast<char *>(std::malloc(reason_cap > 0 ? reason_cap : 1));
    expect(reason != nullptr, "out of memory");
    bool ok = dropfile_read(path.c_str(), &caller, reason, reason_cap);
    unlink(path.c_str());

    const char *end = static_cast<const char *>(std::memchr(caller.name, '\0', CALLER_NAME_CAP));
    expect(end != nullptr, "name not terminated");
    expect(reason_cap == 0 || std::memchr(reason, '\0', reason_cap) != nullptr,
           "reason not terminated");
    expect(ok == !refused(file), ok ? "refused file read" : "drop file refused",
           reason_cap > 0 ? reason : "");
    if (!ok) {
        expect(caller.node == 0 && caller.user_number == 0 && caller.name[0] == '\0',
               "caller of a refused file");
        expect(reason_cap == 0 || reason_cap == 1 || reason[0] != '\0', "no reason");
    }
    std::free(reason);
    if (!ok) {
        return 0;
    }
    for (long long n : {caller.node, caller.user_number}) {
        expect(n == 0 || (n >= 1 && n <= CALLER_NUMBER_MAX), "number out of range");
    }
    for (const char *p = caller.name; p < end; p++) {
        unsigned char c = (unsigned char)*p;
        expect(c >= 0x20 && c != 0x7F, "control byte in the name", caller.name);
    }
    size_t length = (size_t)(end - caller.name);
    expect(length == 0 || (caller.name[0] != ' ' && caller.name[length - 1] != ' '),
           "space at an end of the name", caller.name);

    Caller want = model(pick.kind, pick.node, file);
    expect(caller.node == want.node, "node differs from the model");
    expect(caller.user_number == want.user_number, "user number differs from the model");
    expect(std::strcmp(caller.name, want.name) == 0, "name differs from the model",
           std::string(caller.name) + " | " + want.name);
    return 0;
}
