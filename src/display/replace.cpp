// The bounded in-place replacement on which every markup stage rests. It
// stands below the stages and calls none of them.
#include <cstring>

#include "display/internal.h"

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
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(at, replacement, replacement_length);
    return at + replacement_length;
}

int replace_every(char *text, const char *find, const char *replacement) {
    if (*find == '\0' || std::strstr(text, find) == nullptr) {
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
