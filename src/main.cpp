// The program: one run of the driver, then the terminal put back.
#include "driver/driver.h"
#include "term/term.h"

int main(int argc, char **argv) {
    int status = run_main(argc, argv);
    // Whatever the run switched, the terminal goes back as it was found.
    term_restore();
    return status;
}
