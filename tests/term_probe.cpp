// A small program over the terminal layer, for tests that need a real
// executable on a pty: it prints the key of one key_wait().
#include <cstdio>

#include "term/term.h"

int main() {
    std::printf("key=%d\n", key_wait());
    return 0;
}
