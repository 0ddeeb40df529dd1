// The rules file, quorvel.conf: which plays the history's views count.
//
// One rule a line:
//
//     exclude name NAME      the plays recorded under NAME
//     exclude user NUMBER    every play of the board's user record NUMBER
//     minimum SECONDS        the plays of fewer known seconds
//
// Lines end in LF or CR LF. A line of spaces and tabs only, or whose first
// other character is "#", says nothing. Words are parted by spaces and
// tabs; NAME is the rest of the line, trimmed of them. The file is UTF-8,
// and a line that is not valid UTF-8 is taken as code page 437 (a file
// written with a DOS editor), so that its name matches the history's
// UTF-8 as the board's drop files gave it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "display/display.h"
#include "driver/internal.h"
#include "files/files.h"
#include "store/store.h"
#include "text/cp437.h"

static const char RULES_FORMS[] =
    "a rule is exclude name NAME, exclude user NUMBER or minimum SECONDS";

static bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

static char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether a and b are the same name as the rules match names: A-Z and a-z
// alike, every other byte exact.
static bool same_name(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

static bool valid_utf8(const std::string &text) {
    for (size_t at = 0; at < text.size();) {
        size_t used = 0;
        utf8_decode(text.data() + at, text.size() - at, &used);
        if (used == 0) {
            return false;
        }
        at += used;
    }
    return true;
}

// The next word of text from *at on (blanks before it skipped), and *at
// past it.
static std::string word_next(const std::string &text, size_t *at) {
    while (*at < text.size() && is_blank(text[*at])) {
        (*at)++;
    }
    size_t start = *at;
    while (*at < text.size() && !is_blank(text[*at])) {
        (*at)++;
    }
    return text.substr(start, *at - start);
}

// text from at on, trimmed of blanks at both ends.
static std::string rest_of(const std::string &text, size_t at) {
    size_t end = text.size();
    while (at < end && is_blank(text[at])) {
        at++;
    }
    while (end > at && is_blank(text[end - 1])) {
        end--;
    }
    return text.substr(at, end - at);
}

// One line's rule into *rules; null when it was one (or said nothing),
// else why it is no rule.
static const char *rule_take(const std::string &line, PlayRules *rules) {
    size_t at = 0;
    std::string first = word_next(line, &at);
    if (first.empty() || first[0] == '#') {
        return nullptr;
    }
    unsigned long long n = 0;
    if (first == "minimum") {
        if (!number_parse(rest_of(line, at).c_str(), 0, SECONDS_MAX, false, &n)) {
            return "the seconds of minimum are a whole number from 0 to 2147483647";
        }
        rules->minimum = static_cast<long long>(n);  // the last minimum holds
        return nullptr;
    }
    std::string kind = first == "exclude" ? word_next(line, &at) : "";
    std::string value = rest_of(line, at);
    if (kind == "name" && !value.empty()) {
        auto same = [&value](const std::string &name) { return same_name(name, value); };
        if (std::none_of(rules->names.begin(), rules->names.end(), same)) {
            rules->names.push_back(value);
        }
        return nullptr;
    }
    if (kind == "name") {
        return "exclude name needs the name";
    }
    if (kind == "user") {
        if (!number_parse(value.c_str(), 1, CALLER_NUMBER_MAX, false, &n)) {
            return "the number of exclude user is a whole number from 1 to 2147483647";
        }
        long long user = static_cast<long long>(n);
        if (std::find(rules->users.begin(), rules->users.end(), user) == rules->users.end()) {
            rules->users.push_back(user);
        }
        return nullptr;
    }
    return RULES_FORMS;
}

void rules_parse(const char *bytes, size_t len, PlayRules *rules, std::vector<RuleFault> *faults) {
    *rules = PlayRules();
    faults->clear();
    int number = 0;
    for (size_t start = 0; start < len;) {
        const char *end = static_cast<const char *>(std::memchr(bytes + start, '\n', len - start));
        size_t stop = end != nullptr ? static_cast<size_t>(end - bytes) : len;
        std::string line(bytes + start, stop - start);
        start = stop + 1;
        number++;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const char *why = nullptr;
        if (line.find('\0') != std::string::npos) {
            why = "it holds a zero byte";
        } else {
            if (!valid_utf8(line)) {
                std::string utf8;
                cp437_to_utf8(line.c_str(), &utf8);
                line.swap(utf8);
            }
            why = rule_take(line, rules);
        }
        if (why != nullptr) {
            faults->push_back({number, line, why});
        }
    }
}

// The line as a message shows it: at most RULES_LINE_SHOWN bytes (cut at a
// character's end), control characters as "?", so that a line of the file
// never drives the sysop's terminal.
static std::string line_shown(const std::string &line) {
    std::string shown;
    for (size_t at = 0; at < line.size();) {
        size_t used = utf8_length(static_cast<unsigned char>(line[at]));
        used = used == 0 || at + used > line.size() ? 1 : used;
        if (shown.size() + used > RULES_LINE_SHOWN) {
            shown += "...";
            break;
        }
        unsigned char c = static_cast<unsigned char>(line[at]);
        if (c < 0x20 || c == 0x7F) {
            shown += '?';
        } else {
            shown.append(line, at, used);
        }
        at += used;
    }
    return shown;
}

// Reads the whole file at path (at most RULES_FILE_MAX bytes) into *bytes.
// 1 read, 0 there is none, -1 failed (*failure filled).
static int rules_file(const char *path, std::string *bytes, Failure *failure) {
    struct stat st;
    int fd = file_open(path, O_RDONLY, &st, failure);
    if (fd < 0) {
        return errno == ENOENT && failure->error == ENOENT ? 0 : -1;
    }
    int result = 1;
    if (S_ISDIR(st.st_mode)) {
        failure_note(failure, path, EISDIR);
        result = -1;
    } else if (!S_ISREG(st.st_mode)) {
        failure_note_reason(failure, path, "not a regular file");
        result = -1;
    } else if (st.st_size > RULES_FILE_MAX) {
        failure_note_reason(failure, path, "larger than 64 KiB, too large for a rules file");
        result = -1;
    }
    char buf[4096];
    while (result == 1) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            failure_note(failure, path, errno);
            result = -1;
        } else if (n == 0) {
            break;
        } else if (bytes->size() + static_cast<size_t>(n) > RULES_FILE_MAX) {
            failure_note_reason(failure, path, "larger than 64 KiB, too large for a rules file");
            result = -1;
        } else {
            bytes->append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return result;
}

// How messages name the rules file: in the program directory made
// absolute, worked out only when there is something to tell.
static std::string rules_shown(Names *names) {
    return std::string(names_ready(names)->dir) + store_name(STORE_CONF);
}

RulesRead rules_read(const char *path, Names *names, PlayRules *rules) {
    *rules = PlayRules();
    std::string bytes;
    Failure failure = {};
    int got = rules_file(path, &bytes, &failure);
    if (got < 0) {
        // A refused link is named by its own path; anything else names the file.
        if (failure.error != FAILURE_LINK_REFUSED) {
            std::snprintf(failure.path, sizeof failure.path, "%s", rules_shown(names).c_str());
        }
        failure_tell(&failure, FAILURE_READ);
        return RULES_UNREAD;
    }
    std::vector<RuleFault> faults;
    rules_parse(bytes.data(), bytes.size(), rules, &faults);
    for (const RuleFault &fault : faults) {
        message_line("quorvel: %s, line %d: \"%s\" is no rule (%s); the line is ignored\n",
                     rules_shown(names).c_str(), fault.line, line_shown(fault.text).c_str(),
                     fault.why);
    }
    return faults.empty() ? RULES_FINE : RULES_TOLD;
}
