// The values of the options that take a number: digits only, no sign, no
// spaces, each within its own bounds.
#include <cstdint>

#include "driver/internal.h"

// The value of -m: a whole number from 1 up, digits only, saturating at
// SIZE_MAX (a number past any list lists every entry). False for anything
// else.
bool listed_max_parse(const char *value, size_t *n) {
    *n = 0;
    bool whole = value[0] != '\0';
    for (const char *p = value; *p != '\0' && whole; p++) {
        whole = *p >= '0' && *p <= '9';
        size_t digit = static_cast<size_t>(*p - '0');
        *n = *n > (SIZE_MAX - digit) / 10 ? SIZE_MAX : *n * 10 + digit;
    }
    return whole && *n != 0;
}

// The value of -w: a whole number from 1 to WINDOW_DAYS_MAX, digits only.
// False for anything else.
bool window_parse(const char *value, int *days) {
    int n = 0;
    bool whole = value[0] != '\0';
    for (const char *p = value; *p != '\0' && whole; p++) {
        whole = *p >= '0' && *p <= '9' && n <= WINDOW_DAYS_MAX;
        n = whole ? n * 10 + (*p - '0') : n;
    }
    *days = n;
    return whole && n >= 1 && n <= WINDOW_DAYS_MAX;
}

// -d SECONDS: a whole number from 0 to SECONDS_MAX, digits only.
bool seconds_parse(const char *value, long long *seconds) {
    long long n = 0;
    if (value[0] == '\0') {
        return false;
    }
    for (const char *p = value; *p != '\0'; p++) {
        if (*p < '0' || *p > '9' || n > (SECONDS_MAX - (*p - '0')) / 10) {
            return false;
        }
        n = n * 10 + (*p - '0');
    }
    *seconds = n;
    return true;
}
