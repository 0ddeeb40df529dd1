// The sysop editor: the menu with its listing, and the entry edit screen.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/display.h"
#include "editor/internal.h"
#include "history/history.h"
#include "store/store.h"
#include "term/term.h"
#include "text/cp437.h"

enum {
    PAGE_ENTRIES = 15,
    NUMBER_WIDTH = 5,  // entry numbers and counts: five digits
    ANSWER_CAP = DISPLAY_MAX + 1,
    // A tag or display name as shown: a record's text holds up to
    // DISPLAY_CAP - 1 bytes, each up to three bytes of UTF-8.
    NAME_SHOWN_CAP = CP437_UTF8_MAX * (DISPLAY_CAP - 1) + 1,
};

// The bytes a tag or display name may be typed with: space to "~" and code
// page 437 from 0x80 ("Ç") to 0xFE ("■"). DEL is the field's erase key, and
// 0xFF can be no key (it marks the key layer's lookahead empty).
static const unsigned char TEXT_LOW = 0x20;
static const unsigned char TEXT_HIGH = 0xFE;

// The editor's state for one session, from editor_run() to Q. Everything
// else is local to the screen that uses it.
static struct {
    // Entries as last counted: the range the prompts offer and accept, and
    // the "of N" of the edit screen. Counted at the start and after every
    // Add and Delete, as the menu's screens change the number of entries.
    int total;
    // The number last typed at the Delete or Modify prompt, shared by both;
    // an empty answer reuses it, unless keys were dropped at that prompt's
    // start. 0 (no number typed yet) names no entry.
    int remembered;
    // The entries of the last listing, by number on screen, so that a Delete
    // removes the entry the sysop saw even if another copy has sorted the
    // file since. Only identities are used; every screen still reads the file.
    GameEntry listed[PAGE_ENTRIES];
    bool listed_valid[PAGE_ENTRIES];
    // The entry the edit screen shows and changes. It is read afresh for each
    // screen; when that read fails (the file shrank under the editor) the
    // screen shows what was last read or written here instead.
    GameEntry shown;
    // Some write of the session failed (and was shown).
    bool failed;
    // The sysop's terminal speaks UTF-8: names are shown and typed so.
    bool utf8;
} E;

// A tag or display name as the sysop's terminal shows it, filled with
// spaces to at least width cells, into out (capacity cap): its code page
// 437 bytes as they are, or on a UTF-8 terminal each byte from 0x80 as its
// character, one cell each. Bytes below 0x80 stay as they are on both, so
// markup in a name works as it always has.
static const char *name_shown(const char *name, int width, char *out, size_t cap) {
    char padded[DISPLAY_CAP];
    std::snprintf(padded, sizeof padded, "%-*s", width, name);
    size_t used = 0;
    for (const char *p = padded; *p != '\0'; p++) {
        char utf8[CP437_UTF8_MAX] = {*p};
        size_t len = 1;
        if (E.utf8 && (unsigned char)*p >= 0x80) {
            len = cp437_char_to_utf8((unsigned char)*p, utf8);
        }
        if (len >= cap - used) {
            break;  // out of room: cut at a character's end, never reached at NAME_SHOWN_CAP
        }
        std::memcpy(out + used, utf8, len);
        used += len;
    }
    out[used] = '\0';
    return out;
}

// Shows a failed write, if the change failed, and remembers it for the
// session's result.
static void report(const Failure *failure) {
    if (failure->error != 0) {
        show_write_failure(failure);
        E.failed = true;
    }
}

// A door whose tag changed takes its rows of the play history along. A
// history that cannot be changed is shown as a failed write is; the door
// keeps its new tag.
static void history_follow(const char *old_tag, const char *new_tag) {
    char path[STORE_PATH_CAP];
    store_file_path(STORE_DB, path, sizeof path);
    Failure failure = {};
    if (std::strcmp(old_tag, new_tag) == 0 || history_rename(path, old_tag, new_tag, &failure)) {
        return;
    }
    report(&failure);
}

// A tag another entry has already is refused by the store; the screen says
// which entry until the next key, and the entry keeps its tag.
static void tag_refused(const char *tag, int taken) {
    char name[NAME_SHOWN_CAP];
    show("~SMEntry %d already has the tag %s; this entry keeps its own.~SM~SP", taken + 1,
         name_shown(tag, 0, name, sizeof name));
}

// Counts the entries afresh: true when the count is the file's. A file
// that is there but could not be read gives no count to trust (it is no
// empty list); that is shown and remembered for the session's result.
static bool count_entries() {
    E.total = record_count();
    Failure failure = {};
    if (!store_read_failure(&failure)) {
        return true;
    }
    show_read_failure(&failure);
    E.failed = true;
    return false;
}

void editor_list(int page) {
    // The page in one read, so that it shows one state of the file.
    GameEntry entries[PAGE_ENTRIES];
    int read = records_read(entries, PAGE_ENTRIES * page, PAGE_ENTRIES);
    for (int i = 0; i < PAGE_ENTRIES; i++) {
        E.listed_valid[i] = i < read;
        if (E.listed_valid[i]) {
            const GameEntry &entry = entries[i];
            E.listed[i] = entry;
            E.shown = entry;
            char tag[NAME_SHOWN_CAP];
            char display[NAME_SHOWN_CAP];
            show("~SM%2d) %5d %s %s", PAGE_ENTRIES * page + i + 1, entry.count,
                 name_shown(entry.tag, TAG_MAX, tag, sizeof tag),
                 name_shown(entry.display, DISPLAY_MAX, display, sizeof display));
        }
    }
}

// The value of a digits-only answer of at most five digits; 0 when empty.
static int answer_value(const char *answer) {
    return static_cast<int>(std::strtol(answer, nullptr, 10));
}

enum NumberPrompt { FOR_DELETE, FOR_MODIFY };

// Asks for an entry number and returns the number to act on. A typed
// number becomes the remembered one; an empty answer leaves it as it was
// and reuses it. But when the prompt's start dropped keys (a number and
// Enter that came in one burst with the D or M), the Enter that follows is
// the sysop's second try at a number that never showed: that empty answer
// names no entry, and nothing is deleted or opened that was not named.
static int ask_number(NumberPrompt prompt) {
    if (prompt == FOR_DELETE) {
        show("~SMDelete which? (1-%d): ", E.total);
    } else {
        show("~SMModify which entry? (1-%d): ", E.total);
    }
    char answer[NUMBER_WIDTH + 1] = "";
    line_field(answer, NUMBER_WIDTH, '0', '9');
    if (answer[0] != '\0') {
        E.remembered = answer_value(answer);
    } else if (line_field_dropped()) {
        return 0;
    }
    return E.remembered;
}

static bool names_entry(int number) {
    return number >= 1 && number <= E.total;
}

static void editor_help() {
    show("~SM~SMEditor Commands:");
    show("~SM(A) Add a new entry         (D) Delete an entry");
    show("~SM(M) Modify an entry         (Q) Quit the editor");
    show("~SM~SP");
}

static void editor_add() {
    Failure failure = {};
    entry_add_default(&failure);
    report(&failure);
    count_entries();
}

static void editor_delete() {
    int number = ask_number(FOR_DELETE);
    if (names_entry(number)) {
        Failure failure = {};
        if (number <= PAGE_ENTRIES && E.listed_valid[number - 1]) {
            entry_delete_shown(number - 1, &E.listed[number - 1], &failure);
        } else {
            entry_delete(number - 1, &failure);
        }
        report(&failure);
    }
    count_entries();
}

// The edit screen of the entry at index (0 <= index < the entries counted
// by the menu); returns when the sysop chooses Q, or when the entry cannot
// be read.
static void entry_edit(int index);

static void editor_modify() {
    int number = ask_number(FOR_MODIFY);
    if (names_entry(number)) {
        entry_edit(number - 1);
    }
}

static void editor_screen() {
    show("~SCQuor Vel Editor ~SM");
    show("~SM~EF=78");
    editor_list(0);
    show("~SM~EF=78~SM");
    show("`09Command (`0F?=Help, Q=Quit`09): `0F");
}

bool editor_run() {
    std::memset(&E, 0, sizeof E);
    E.utf8 = term_charset_read();
    show_bytes_as_given(true);
    // The screens leave their last colour in force; the run must not hand
    // it on to the shell, however it ends.
    term_screen_begin();
    // Only a list that was read and holds nothing gets the first entry.
    if (count_entries() && E.total == 0) {
        editor_add();
    }
    for (;;) {
        editor_screen();
        switch (choose_key("ADMQ?")) {
        case '?':
            editor_help();
            break;
        case 'A':
            editor_add();
            break;
        case 'D':
            editor_delete();
            break;
        case 'M':
            editor_modify();
            break;
        case 'Q':
            term_screen_end();
            show_bytes_as_given(false);
            return !E.failed;
        default:
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// The entry edit screen

// The edit screen of the entry at index, read afresh. False, and nothing
// shown, when it cannot be read (a failed read is told) or is there no
// longer: the entry shown last is no stand-in for it, and a change typed
// on its screen would go to that entry.
static bool edit_screen(int index) {
    if (record_read(&E.shown, index) != 1) {
        Failure failure = {};
        if (store_read_failure(&failure)) {
            show_read_failure(&failure);
            E.failed = true;
        }
        return false;
    }
    show("~SCEdit Game Entry %d of %d~SM", index + 1, E.total);
    show("~SM(A) Count   : %d", E.shown.count);
    char name[NAME_SHOWN_CAP];
    show("~SM(B) Tag     : %s", name_shown(E.shown.tag, 0, name, sizeof name));
    show("~SM(C) Display : %s", name_shown(E.shown.display, 0, name, sizeof name));
    show("~SM~SMCommand (]/[=Next/Prev, A,B,C,Q=Quit): ");
    return true;
}

// Reads a new text of at most max characters into field (capacity cap).
// An empty answer leaves the field as it was; returns whether it changed.
static bool edit_text(char *field, size_t cap, int max) {
    char answer[ANSWER_CAP] = "";
    line_field(answer, max, TEXT_LOW, TEXT_HIGH);
    if (answer[0] == '\0') {
        return false;
    }
    std::memset(field, 0, cap);
    std::memcpy(field, answer, strnlen(answer, static_cast<size_t>(max)));
    return true;
}

// Reads one field's new value and writes the entry back. An empty count
// sets 0; an empty tag or display name leaves that field, and the entry is
// written back all the same. Returns the entry's index now.
static int edit_field(int index, int key) {
    GameEntry value = E.shown;
    EntryField field = FIELD_NONE;
    if (key == 'A') {
        show("~SMNew Count: ");
        char answer[NUMBER_WIDTH + 1] = "";
        line_field(answer, NUMBER_WIDTH, '0', '9');
        value.count = answer_value(answer);
        field = FIELD_COUNT;
    } else if (key == 'B') {
        show("~SMNew Tag: ");
        if (edit_text(value.tag, sizeof value.tag, TAG_MAX)) {
            field = FIELD_TAG;
        }
    } else {
        show("~SMNew Display: ");
        if (edit_text(value.display, sizeof value.display, DISPLAY_MAX)) {
            field = FIELD_DISPLAY;
        }
    }
    Failure failure = {};
    GameEntry before = E.shown;
    TagChange tag;
    int at = entry_update(index, &E.shown, field, &value, &E.shown, &failure, &tag);
    report(&failure);
    if (field == FIELD_TAG && at >= 0 && tag.taken >= 0) {
        tag_refused(value.tag, tag.taken);
    } else if (field == FIELD_TAG && at >= 0 && failure.error == 0 && tag.owner) {
        // Door runs count the first entry with a tag: a later entry with
        // the same tag has no plays of its own to carry.
        history_follow(before.tag, E.shown.tag);
    }
    return at >= 0 ? at : index;
}

static void entry_edit(int index) {
    for (;;) {
        if (!edit_screen(index)) {
            return;
        }
        int key = choose_key("ABCQ[]");
        if (key == 'Q') {
            return;
        }
        if (key == 'A' || key == 'B' || key == 'C') {
            index = edit_field(index, key);
        } else if (key == '[') {
            index = index - 1 < 0 ? E.total - 1 : index - 1;
        } else if (key == ']') {
            index = index + 1 >= E.total ? 0 : index + 1;
        }
    }
}
