// A small program over the terminal layer, for tests that need a real
// executable on a pty: it prints the key of one key_wait(), or with the
// argument "field" the text of one line_field() of five digits.
#include <cstdio>
#include <cstring>

#include "term/term.h"

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "field") == 0) {
        char text[6] = "";
        line_field(text, 5, '0', '9');
        std::printf("text=%s\n", text);
        return 0;
    }
    std::printf("key=%d\n", key_wait());
    return 0;
}
