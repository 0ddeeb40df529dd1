// A strict JSON reader for the fuzzers: says whether a text is one valid
// JSON value (RFC 8259) in valid UTF-8, nothing more. Numbers, strings with
// their escapes, literals, arrays and objects; no nesting limit is needed
// for the feed, whose depth is 3, but one is kept against runaway input.
#pragma once

#include <cstddef>
#include <cstring>

// The reader is the fuzzers' own check, not code under test: its branches
// stay out of the coverage a fuzzer steers by, and cost no tracing.
#if defined(__clang__)
#define FUZZ_UNTRACED __attribute__((no_sanitize("coverage")))
#else
#define FUZZ_UNTRACED
#endif

class JsonCheck {
   public:
    JsonCheck(const char *text, size_t len) : p_(text), end_(text + len) {}

    // True when the whole text is one value with nothing but space around it.
    FUZZ_UNTRACED bool valid() {
        space();
        if (!value(0)) {
            return false;
        }
        space();
        return p_ == end_;
    }

   private:
    enum { DEPTH_MAX = 64 };

    FUZZ_UNTRACED bool at(char c) const {
        return p_ < end_ && *p_ == c;
    }
    FUZZ_UNTRACED bool take(char c) {
        if (!at(c)) {
            return false;
        }
        p_++;
        return true;
    }
    FUZZ_UNTRACED void space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) {
            p_++;
        }
    }
    FUZZ_UNTRACED bool digits() {
        const char *start = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            p_++;
        }
        return p_ > start;
    }
    FUZZ_UNTRACED bool literal(const char *word) {
        size_t n = std::strlen(word);
        if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) {
            return false;
        }
        p_ += n;
        return true;
    }
    FUZZ_UNTRACED bool number() {
        take('-');
        if (take('0')) {
            // no leading zeros
        } else if (!(p_ < end_ && *p_ >= '1' && *p_ <= '9') || !digits()) {
            return false;
        }
        if (take('.') && !digits()) {
            return false;
        }
        if (at('e') || at('E')) {
            p_++;
            if (!take('+')) {
                take('-');
            }
            return digits();
        }
        return true;
    }
    // One UTF-8 sequence of a string (shortest form, no surrogates).
    FUZZ_UNTRACED bool utf8() {
        unsigned char c = static_cast<unsigned char>(*p_++);
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : -1;
        if (c < 0x80) {
            return c >= 0x20;  // control characters must be escaped
        }
        if (more < 0 || c > 0xF4 || end_ - p_ < more) {
            return false;
        }
        unsigned long cp = c & (0x3F >> more);
        for (int i = 0; i < more; i++) {
            unsigned char k = static_cast<unsigned char>(*p_++);
            if ((k & 0xC0) != 0x80) {
                return false;
            }
            cp = cp << 6 | (k & 0x3F);
        }
        static const unsigned long LEAST[] = {0, 0x80, 0x800, 0x10000};
        return cp >= LEAST[more] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    FUZZ_UNTRACED bool string() {
        if (!take('"')) {
            return false;
        }
        while (p_ < end_ && *p_ != '"') {
            if (take('\\')) {
                if (p_ == end_) {
                    return false;
                }
                char e = *p_++;
                if (e == 'u') {
                    for (int i = 0; i < 4; i++) {
                        if (p_ == end_ || std::strchr("0123456789abcdefABCDEF", *p_) == nullptr) {
                            return false;
                        }
                        p_++;
                    }
                } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
                    return false;
                }
            } else if (!utf8()) {
                return false;
            }
        }
        return take('"');
    }
    FUZZ_UNTRACED bool value(int depth) {
        if (depth > DEPTH_MAX || p_ == end_) {
            return false;
        }
        switch (*p_) {
        case '{':
            return members(depth, '}', true);
        case '[':
            return members(depth, ']', false);
        case '"':
            return string();
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number();
        }
    }
    // The items of an object (keyed) or an array, up to close.
    FUZZ_UNTRACED bool members(int depth, char close, bool keyed) {
        p_++;
        space();
        if (take(close)) {
            return true;
        }
        for (;;) {
            space();
            if (keyed) {
                if (!string()) {
                    return false;
                }
                space();
                if (!take(':')) {
                    return false;
                }
                space();
            }
            if (!value(depth + 1)) {
                return false;
            }
            space();
            if (take(close)) {
                return true;
            }
            if (!take(',')) {
                return false;
            }
        }
    }

    const char *p_;
    const char *end_;
};
