// Placeholder until the terminal layer lands.
#include "term/term.h"

#include <cstdio>

time_t (*term_clock)(time_t *) = time;
unsigned char key_lookahead = 0;

int key_wait() {
    std::fflush(stdout);
    return -1;
}
