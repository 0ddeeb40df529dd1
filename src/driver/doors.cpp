// The door-list commands: a script's way to the changes the editor makes,
// and the list itself on standard output.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "display/display.h"
#include "driver/internal.h"
#include "history/history.h"
#include "store/store.h"
#include "term/term.h"
#include "text/cp437.h"

enum {
    COUNT_DIGITS = 5,  // the editor's count field: five digits, 0 to 99999 (the message says
                       // "five")
    FAULT_CAP = 160,   // what is wrong with a value, in words (the longest is about 100)
};

// The locale's character set, read once for the run.
static bool run_utf8(Run *run) {
    if (run->charset < 0) {
        run->charset = term_charset_read() ? 1 : 0;
    }
    return run->charset == 1;
}

// A refusal of option's command: "quorvel: --add: " and what, then what the
// refusal leaves ("no door is added").
static void refuse(Run *run, const Option *option, const char *what) {
    message_line("quorvel: --%s: %s; %s\n", option->row->name, what, option->row->refused);
    run->refused = true;
}

// The bytes a tag or name may hold: those the editor's text fields take,
// space to "~" and 0x80 to 0xFE. The others are control characters on a
// terminal (0x01 to 0x1F, 0x7F) or the one byte no key can type (0xFF).
static bool text_byte(int byte) {
    return byte >= 0x20 && byte != 0x7F && byte <= 0xFE;
}

// What is wrong with the byte at character number at (from 1), typed as
// it is (a code page 437 terminal, or ASCII on any).
static void byte_fault(unsigned char byte, size_t at, const char *what, char *fault, size_t cap) {
    if (byte < 0x20 || byte == 0x7F) {
        std::snprintf(fault, cap, "the %s holds a control character (0x%02X) at character %zu",
                      what, byte, at);
    } else {
        std::snprintf(
            fault, cap,
            "the %s holds the byte 0x%02X at character %zu, which no tag or name may hold", what,
            byte, at);
    }
}

// The code page 437 byte of the UTF-8 character at text (len bytes left),
// its length in *used; -1, with fault filled, when it has none, or (with
// stored) none that a tag or name may hold.
static int utf8_byte(const char *text, size_t len, size_t at, const char *what, bool stored,
                     size_t *used, char *fault, size_t cap) {
    uint32_t c = utf8_decode(text, len, used);
    if (*used == 0) {
        std::snprintf(fault, cap, "the %s holds a byte that is not UTF-8 (0x%02X) at character %zu",
                      what, static_cast<unsigned char>(text[0]), at);
        return -1;
    }
    int byte = cp437_byte_of(c);
    if (byte < 0) {
        std::snprintf(fault, cap,
                      "the %s holds U+%04X at character %zu, which code page 437 has no byte for",
                      what, static_cast<unsigned>(c), at);
    } else if (stored && !text_byte(byte)) {
        std::snprintf(fault, cap,
                      "the %s holds U+%04X at character %zu, whose byte in code page 437 (0x%02X) "
                      "no tag or name may hold",
                      what, static_cast<unsigned>(c), at, byte);
        byte = -1;
    }
    return byte;
}

// How a typed tag or name is used: to be stored, within the editor's
// bounds, or only to find a door by, where any byte the file may hold
// (an old file's control byte too) names it.
enum TextUse { TEXT_STORED, TEXT_LOOKUP };

// Takes typed as a tag or name (what) of 1 to max characters into out
// (capacity max + 1), as code page 437: on a UTF-8 locale each character
// as its byte, on any other each byte as it is. False, told, when refused.
static bool text_take(Run *run, const Option *option, const char *what, const char *typed,
                      size_t max, TextUse use, char *out) {
    bool stored = use == TEXT_STORED;
    bool utf8 = run_utf8(run);
    char fault[FAULT_CAP] = "";
    size_t len = std::strlen(typed), chars = 0;
    for (size_t i = 0, used = 1; i < len && fault[0] == '\0'; i += used, chars++) {
        unsigned char b = static_cast<unsigned char>(typed[i]);
        int byte = b;
        used = 1;
        if (utf8 && b >= 0x80) {
            byte =
                utf8_byte(typed + i, len - i, chars + 1, what, stored, &used, fault, sizeof fault);
        } else if (stored && !text_byte(b)) {
            byte_fault(b, chars + 1, what, fault, sizeof fault);
        }
        if (fault[0] == '\0' && chars < max) {
            out[chars] = static_cast<char>(byte);
        }
    }
    if (fault[0] == '\0' && chars == 0) {
        std::snprintf(fault, sizeof fault, "the %s is empty", what);
    } else if (fault[0] == '\0' && chars > max) {
        std::snprintf(fault, sizeof fault, "the %s is longer than %zu characters", what, max);
    }
    if (fault[0] != '\0') {
        refuse(run, option, fault);
        return false;
    }
    out[chars] = '\0';
    return true;
}

// A count as the editor's count field takes it: one to five digits.
static bool count_take(Run *run, const Option *option, const char *typed, int32_t *count) {
    size_t len = std::strlen(typed);
    bool digits = len >= 1 && len <= COUNT_DIGITS && std::strspn(typed, "0123456789") == len;
    if (!digits) {
        message_line("quorvel: --%s: \"%s\" is not a count of one to five digits; %s\n",
                     option->row->name, typed, option->row->refused);
        run->refused = true;
        return false;
    }
    *count = 0;
    for (size_t i = 0; i < len; i++) {
        *count = *count * 10 + (typed[i] - '0');
    }
    return true;
}

// Tells a reading of the entry file that failed, if the last one did:
// the list it gave is no list, and a door it did not find may be there.
static bool read_failed(Run *run) {
    Failure failure = {};
    if (!store_read_failure(&failure)) {
        return false;
    }
    failure_tell(&failure, FAILURE_READ);
    run->not_written = true;
    return true;
}

// The first door tagged tag (typed as typed), under the caller's lock: its
// index and the entry, or -1 when there is none or the file could not be
// read (told).
static int door_find(Run *run, const Option *option, const char *tag, const char *typed,
                     GameEntry *entry) {
    int at = record_find(tag, entry);
    if (at < 0 && !read_failed(run)) {
        char fault[FAULT_CAP + PATH_MAX];
        std::snprintf(fault, sizeof fault, "no door tagged %s in %s%s (tags match exactly)", typed,
                      names_ready(&run->names)->dir, store_name(STORE_ENTRY));
        refuse(run, option, fault);
    }
    return at;
}

// Another door has the tag typed already (entry at, from 0).
static void tag_taken(Run *run, const Option *option, int at, const char *typed) {
    char fault[FAULT_CAP + 64];
    std::snprintf(fault, sizeof fault, "entry %d already has the tag %s", at + 1, typed);
    refuse(run, option, fault);
}

static void write_told(Run *run, const Failure *failure) {
    if (failure->error != 0) {
        failure_tell(failure, FAILURE_WRITE);
        run->not_written = true;
    }
}

void door_add(Run *run, Option *option) {
    GameEntry entry;
    std::memset(&entry, 0, sizeof entry);
    bool tag_ok = text_take(run, option, "tag", option->value, TAG_MAX, TEXT_STORED, entry.tag);
    bool name_ok =
        text_take(run, option, "name", option->value2, DISPLAY_MAX, TEXT_STORED, entry.display);
    if (!tag_ok || !name_ok) {
        return;
    }
    int taken = -1;
    Failure failure = {};
    if (!entry_add(&entry, &taken, &failure) && taken >= 0) {
        tag_taken(run, option, taken, option->value);
    }
    write_told(run, &failure);
}

// One field of the door tagged tag (typed as typed) set from value, under
// one lock from the look to the write.
static void door_update(Run *run, const Option *option, const char *tag, const char *typed,
                        EntryField field, const GameEntry *value) {
    store_lock_exclusive();
    GameEntry entry;
    int at = door_find(run, option, tag, typed, &entry);
    Failure failure = {};
    if (at >= 0) {
        entry_update(at, &entry, field, value, nullptr, &failure);
    }
    store_unlock();
    write_told(run, &failure);
}

// The two values of --name and --rename: the tag of the door to change
// (to find it by) into tag, and the text to store (what, of 1 to max
// characters) into text. Both are looked at, so that a command with two
// wrong values tells both. False when either was refused.
static bool tag_and_text_take(Run *run, const Option *option, char *tag, const char *what,
                              size_t max, char *text) {
    bool tag_ok = text_take(run, option, "tag", option->value, TAG_MAX, TEXT_LOOKUP, tag);
    bool text_ok = text_take(run, option, what, option->value2, max, TEXT_STORED, text);
    return tag_ok && text_ok;
}

void door_name(Run *run, Option *option) {
    char tag[TAG_CAP];
    GameEntry value;
    std::memset(&value, 0, sizeof value);
    if (tag_and_text_take(run, option, tag, "name", DISPLAY_MAX, value.display)) {
        door_update(run, option, tag, option->value, FIELD_DISPLAY, &value);
    }
}

void door_set(Run *run, Option *option) {
    char tag[TAG_CAP];
    GameEntry value;
    std::memset(&value, 0, sizeof value);
    bool tag_ok = text_take(run, option, "tag", option->value, TAG_MAX, TEXT_LOOKUP, tag);
    bool count_ok = count_take(run, option, option->value2, &value.count);
    if (tag_ok && count_ok) {
        door_update(run, option, tag, option->value, FIELD_COUNT, &value);
    }
}

void door_delete(Run *run, Option *option) {
    char tag[TAG_CAP];
    if (!text_take(run, option, "tag", option->value, TAG_MAX, TEXT_LOOKUP, tag)) {
        return;
    }
    store_lock_exclusive();
    GameEntry entry;
    int at = door_find(run, option, tag, option->value, &entry);
    Failure failure = {};
    if (at >= 0) {
        entry_delete(at, &failure);  // the index holds under the lock
    }
    store_unlock();
    write_told(run, &failure);
}

// The uses this run counted before the rename are the renamed door's: they
// are recorded under its new tag, as its older plays now are.
static void counted_follow(Run *run, const char *old_tag, const char *new_tag) {
    if (run->options == nullptr) {
        return;
    }
    for (Option &option : *run->options) {
        if (option.counted && std::strcmp(option.value, old_tag) == 0) {
            std::snprintf(option.tag_now, sizeof option.tag_now, "%s", new_tag);
            option.value = option.tag_now;
        }
    }
}

// The renamed door's rows of the play history follow it, with no lock of
// the store held, as the editor's do: a busy history never holds up a
// door run's count. A history that cannot be changed is a failed write;
// the door keeps its new tag.
static void history_follow(Run *run, const char *old_tag, const char *new_tag) {
    char path[STORE_PATH_CAP];
    store_file_path(STORE_DB, path, sizeof path);
    Failure failure = {};
    if (!history_rename(path, old_tag, new_tag, &failure)) {
        write_told(run, &failure);
    }
}

void door_rename(Run *run, Option *option) {
    char old_tag[TAG_CAP];
    GameEntry value;
    std::memset(&value, 0, sizeof value);
    if (!tag_and_text_take(run, option, old_tag, "new tag", TAG_MAX, value.tag)) {
        return;
    }
    store_lock_exclusive();
    GameEntry entry;
    int at = door_find(run, option, old_tag, option->value, &entry);
    bool same = std::strcmp(old_tag, value.tag) == 0;
    Failure failure = {};
    TagChange change;
    bool renamed = false;
    if (at >= 0 && !same) {
        // The store refuses a tag another entry has, as it does the editor's.
        renamed = entry_update(at, &entry, FIELD_TAG, &value, nullptr, &failure, &change) >= 0 &&
                  change.taken < 0 && failure.error == 0;
        if (change.taken >= 0) {
            tag_taken(run, option, change.taken, option->value2);
        }
    }
    store_unlock();
    write_told(run, &failure);
    if (renamed) {
        counted_follow(run, old_tag, value.tag);
        if (change.owner) {
            history_follow(run, old_tag, value.tag);
        }
    }
}

// ---------------------------------------------------------------------------
// The list

// A tag or name as a line of the list shows it: on a UTF-8 locale as
// UTF-8 (where every byte is a character, none a control), else the
// file's own bytes with each control byte as "?", so that a tab or a line
// end in an old file can never break a line in two.
static void list_text(const char *text, bool utf8, std::string *out) {
    if (utf8) {
        cp437_to_utf8(text, out);
        return;
    }
    for (const char *p = text; *p != '\0'; p++) {
        unsigned char b = static_cast<unsigned char>(*p);
        out->push_back(b < 0x20 || b == 0x7F ? '?' : *p);
    }
}

static void list_lines(const EntryList *list, bool utf8, std::string *out) {
    for (const EntryRow &row : list->rows) {
        list_text(row.tag, utf8, out);
        out->push_back('\t');
        list_text(row.display, utf8, out);
        out->push_back('\t');
        out->append(std::to_string(row.count));
        out->push_back('\n');
    }
}

// The JSON array, a door a line, as the feed writes its doors.
static void list_json(const EntryList *list, std::string *out) {
    if (list->rows.empty()) {
        out->append("[]\n");
        return;
    }
    out->append("[\n");
    for (size_t i = 0; i < list->rows.size(); i++) {
        const EntryRow &row = list->rows[i];
        out->append("  {\"tag\": ");
        cp437_to_json(row.tag, out);
        out->append(", \"display\": ");
        cp437_to_json(row.display, out);
        out->append(", \"count\": ");
        out->append(std::to_string(row.count));
        out->append(i + 1 < list->rows.size() ? "},\n" : "}\n");
    }
    out->append("]\n");
}

void door_list(Run *run, Option *) {
    EntryList list;
    if (!entries_load(&list) && read_failed(run)) {
        return;
    }
    std::string out;
    if (run->list_json) {
        list_json(&list, &out);
    } else {
        list_lines(&list, run_utf8(run), &out);
    }
    errno = 0;
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
        Failure failure = {};
        failure_note(&failure, "standard output", errno);
        write_told(run, &failure);
    }
}

void list_json_carry_out(Run *run, Option *option) {
    if (!run->listing) {
        message_line("quorvel: --%s: there is no --list to write as JSON; ignored\n",
                     option->row->name);
        run->refused = true;
    }
}
