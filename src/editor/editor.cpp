// The sysop editor: the menu with its listing, and the entry edit screen.
#include "editor/editor.h"

#include <cstdlib>
#include <cstring>

#include "display/display.h"
#include "store/store.h"
#include "term/term.h"

enum {
    PAGE_ENTRIES = 15,
    NUMBER_WIDTH = 5,  // entry numbers and counts: five digits
    ANSWER_CAP = DISPLAY_MAX + 1,
};

// The doors of the last listing, by number on screen, so that a Delete
// removes the door the sysop saw even if another copy has sorted the file
// since. Only identities are kept; every screen still reads the file.
static GameEntry listed[PAGE_ENTRIES];
static int listed_valid[PAGE_ENTRIES];

void editor_list(int page) {
    for (int i = 0; i < PAGE_ENTRIES; i++) {
        int index = PAGE_ENTRIES * page + i;
        listed_valid[i] = record_read(&current_entry, index);
        if (listed_valid[i]) {
            listed[i] = current_entry;
            show("~SM%2d) %5d %-20s %-40s", index + 1, current_entry.count, current_entry.tag,
                 current_entry.display);
        }
    }
}

// The value of a digits-only answer of at most five digits; 0 when empty.
static int answer_value(const char *answer) {
    return static_cast<int>(std::strtol(answer, nullptr, 10));
}

// Asks for an entry number for Delete (or else Modify). A typed number
// becomes the remembered one; an empty answer leaves it as it was.
static void ask_number(int for_delete, int *remembered) {
    if (for_delete) {
        show("~SMDelete which? (1-%d): ", entry_total);
    } else {
        show("~SMModify which entry? (1-%d): ", entry_total);
    }
    char answer[NUMBER_WIDTH + 1] = "";
    line_field(answer, NUMBER_WIDTH, '0', '9');
    if (answer[0] != '\0') {
        *remembered = answer_value(answer);
    }
}

static int names_entry(int number) {
    return number >= 1 && number <= entry_total;
}

static void editor_help() {
    show("~SM~SMEditor Commands:");
    show("~SM(A) Add a new entry         (D) Delete an entry");
    show("~SM(M) Modify an entry         (Q) Quit the editor");
    show("~SM~SP");
}

static void editor_delete(int *remembered) {
    ask_number(1, remembered);
    int number = *remembered;
    if (names_entry(number)) {
        if (number <= PAGE_ENTRIES && listed_valid[number - 1]) {
            entry_delete_shown(number - 1, &listed[number - 1]);
        } else {
            entry_delete(number - 1);
        }
    }
    entry_total = record_count();
}

static void editor_modify(int *remembered) {
    ask_number(0, remembered);
    if (names_entry(*remembered)) {
        entry_edit(*remembered - 1);
    }
}

static void editor_screen() {
    show("~SCQuor Vel Editor ~SM");
    show("~SM~EF=78");
    editor_list(0);
    show("~SM~EF=78~SM");
    show("`09Command (`0F?=Help, Q=Quit`09): `0F");
}

void editor_run() {
    entry_total = record_count();
    if (entry_total == 0) {
        entry_add_default();
    }
    int remembered = 0;  // 0 names no entry, as when nothing is remembered
    for (;;) {
        editor_screen();
        switch (choose_key("ADMQ?")) {
        case '?':
            editor_help();
            break;
        case 'A':
            entry_add_default();
            break;
        case 'D':
            editor_delete(&remembered);
            break;
        case 'M':
            editor_modify(&remembered);
            break;
        case 'Q':
            return;
        default:
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// The entry edit screen

static void edit_screen(int index) {
    record_read(&current_entry, index);
    show("~SCEdit Game Entry %d of %d~SM", index + 1, entry_total);
    show("~SM(A) Count   : %d", current_entry.count);
    show("~SM(B) Tag     : %s", current_entry.tag);
    show("~SM(C) Display : %s", current_entry.display);
    show("~SM~SMCommand (]/[=Next/Prev, A,B,C,Q=Quit): ");
}

// Reads a new text of at most max characters into field (capacity cap).
// An empty answer leaves the field as it was; returns whether it changed.
static int edit_text(char *field, size_t cap, int max) {
    char answer[ANSWER_CAP] = "";
    line_field(answer, max, 0x20, 0x7F);
    if (answer[0] == '\0') {
        return 0;
    }
    std::memset(field, 0, cap);
    std::memcpy(field, answer, strnlen(answer, static_cast<size_t>(max)));
    return 1;
}

// Reads one field's new value and writes the entry back. An empty count
// sets 0; an empty tag or display name leaves that field, and the entry is
// written back all the same. Returns the entry's index now.
static int edit_field(int index, int key) {
    GameEntry shown = current_entry;
    GameEntry value = current_entry;
    int field = FIELD_NONE;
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
    int at = entry_update(index, &shown, field, &value);
    return at >= 0 ? at : index;
}

void entry_edit(int index) {
    for (;;) {
        edit_screen(index);
        int key = choose_key("ABCQ[]");
        if (key == 'Q') {
            return;
        }
        if (key == 'A' || key == 'B' || key == 'C') {
            index = edit_field(index, key);
        } else if (key == '[') {
            index = index - 1 < 0 ? entry_total - 1 : index - 1;
        } else if (key == ']') {
            index = index + 1 >= entry_total ? 0 : index + 1;
        }
    }
}
