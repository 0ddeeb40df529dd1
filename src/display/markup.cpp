// The markup pipeline of show(): the bounded replacement every stage rests
// on, the byte map, the screen codes and the order of the stages.
#include <cstring>

#include "display/display.h"

char *replace_first(char *text, size_t capacity, const char *find, const char *replacement) {
    char *at = std::strstr(text, find);
    if (at == nullptr) {
        return text;
    }
    size_t length = std::strlen(text);
    size_t find_length = std::strlen(find);
    size_t replacement_length = std::strlen(replacement);
    size_t new_length = length - find_length + replacement_length;
    // The test holds for shortening replacements as well: a text that is
    // already too long takes none that leaves it too long.
    if (new_length + 1 > capacity) {
        return nullptr;
    }
    size_t tail = length - (size_t)(at - text) - find_length + 1;
    std::memmove(at + replacement_length, at + find_length, tail);
    // The terminator moved with the tail above.
    std::memcpy(at, replacement,
                replacement_length);  // NOLINT(bugprone-not-null-terminated-result)
    return at + replacement_length;
}

int replace_every(char *text, const char *find, const char *replacement) {
    if (*find == '\0') {
        return 0;
    }
    // When the replacement holds the code itself, a search from the start
    // would find the copy just inserted and never end; such a copy stays as
    // text and the search goes on after it.
    bool resume_after = std::strstr(replacement, find) != nullptr;
    char *from = text;
    int count = 0;
    while (count < REPLACE_ROUNDS_MAX && std::strstr(from, find) != nullptr) {
        size_t left = MARKUP_CAP - (size_t)(from - text);
        char *end = replace_first(from, left, find, replacement);
        if (end == nullptr) {
            break;
        }
        count++;
        if (resume_after) {
            from = end;
        }
    }
    return count;
}

// Code page 437 bytes the caller's texts hold in place of the double lines.
static void byte_map(char *text) {
    replace_every(text, "\x94", "\xcd");
    replace_every(text, "\x80", "\xbb");
}

// "~SM" becomes a single line feed; a carriage return, where one is wanted,
// is the terminal's own output processing.
static void screen_codes(char *text) {
    replace_every(text, "~SM", "\n");
    replace_every(text, "~SC", "\x1b[2J\x1b[1;1H");
}

int markup_apply(char *text) {
    field_codes(text);
    expand_slots(text);
    byte_map(text);
    colour_codes(text, 1);
    screen_codes(text);
    return replace_every(text, "~SP", "");
}
