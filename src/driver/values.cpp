// The values of the options that take a number: digits only, no sign, no
// spaces, each within its own bounds.
#include "driver/internal.h"

bool number_parse(const char *value, unsigned long long min, unsigned long long max, bool saturate,
                  unsigned long long *n) {
    unsigned long long v = 0;
    bool past = false;  // the digits so far make more than max
    if (value[0] == '\0') {
        return false;
    }
    for (const char *p = value; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        unsigned long long digit = static_cast<unsigned long long>(*p - '0');
        past = past || digit > max || v > (max - digit) / 10;
        v = past ? max : v * 10 + digit;
    }
    if (past && !saturate) {
        return false;
    }
    *n = v;
    return v >= min;
}
