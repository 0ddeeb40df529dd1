// Any bytes through the markup pipeline, formatting aside. The input is a
// work text, then up to nine slot texts for slots 1 to 9, each part ended
// by a NUL byte. Checks, for every input: each stage returns, leaves the
// text terminated inside its buffer and no longer than 499 characters
// (or than it was, for a text already longer), and the justifiers stay
// inside theirs. The sanitizers catch the rest.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/internal.h"
#include "fuzz_common.h"

namespace {

size_t limit_for(size_t before) {
    return before > MARKUP_CAP - 1 ? before : MARKUP_CAP - 1;
}

void check(const char *what, const char *text, size_t before) {
    const void *end = std::memchr(text, '\0', SHOW_TEXT_CAP);
    if (end == nullptr || std::strlen(text) > limit_for(before)) {
        std::fprintf(stderr, "%s left a text of %zu characters from %zu\n", what,
                     end == nullptr ? (size_t)SHOW_TEXT_CAP : std::strlen(text), before);
        std::abort();
    }
}

// Takes the next NUL-ended part of the input, at most cap - 1 bytes of it.
const uint8_t *take_part(const uint8_t *data, const uint8_t *end, char *out, size_t cap) {
    size_t n = 0;
    while (data < end && *data != 0) {
        if (n + 1 < cap) {
            out[n++] = (char)*data;
        }
        data++;
    }
    out[n] = '\0';
    return data < end ? data + 1 : data;
}

void run_stage(const char *what, const char *input, void (*stage)(char *)) {
    char text[SHOW_TEXT_CAP];
    std::memcpy(text, input, sizeof text);
    size_t before = std::strlen(text);
    stage(text);
    check(what, text, before);
}

void colour_ansi(char *text) {
    colour_codes(text, COLOUR_TO_ANSI);
}

void colour_strip(char *text) {
    colour_codes(text, COLOUR_REMOVED);
}

// The justifiers with a width from the text's first byte. justify_left
// pads in place, so it is given only widths its buffer has room for.
void run_justifiers(const char *input) {
    int width = (unsigned char)input[0];
    int ticks = 0;
    for (const char *p = input; *p != '\0'; p++) {
        ticks += *p == '`';
    }
    char text[SHOW_TEXT_CAP];
    void (*const justifiers[])(char *, int) = {justify_left, justify_right, justify_centre};
    for (auto justify : justifiers) {
        if (justify == justify_left && (size_t)width + 3 * (size_t)ticks + 1 > sizeof text) {
            continue;
        }
        std::memcpy(text, input, sizeof text);
        justify(text, width);
        if (std::memchr(text, '\0', sizeof text) == nullptr) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    // A stage that never returns is reported as a timeout well within the run.
    fuzz_default_flag(argc, argv, "-timeout=10");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *end = data + size;
    // The work text as show() has it: at most 511 characters.
    char input[SHOW_TEXT_CAP] = "";
    data = take_part(data, end, input, sizeof input);
    for (int slot = 1; slot < SLOT_COUNT && data < end; slot++) {
        char slot_text[SHOW_TEXT_CAP];
        data = take_part(data, end, slot_text, sizeof slot_text);
        slot_set_text(slot, slot_text);
    }

    run_stage("field_codes", input, field_codes);
    run_stage("expand_slots", input, expand_slots);
    run_stage("colour_codes in ANSI mode", input, colour_ansi);
    run_stage("colour_codes in strip mode", input, colour_strip);
    run_justifiers(input);

    char work[SHOW_TEXT_CAP];
    std::memcpy(work, input, sizeof work);
    size_t before = std::strlen(work);
    int pauses = markup_apply(work);
    check("markup_apply", work, before);
    // Every pause is a "~SP" of three bytes taken out of a text that was
    // never longer than the limit.
    if (pauses < 0 || (size_t)pauses * 3 > limit_for(before)) {
        std::abort();
    }

    std::memset(text_slots, 0, sizeof text_slots);
    return 0;
}
