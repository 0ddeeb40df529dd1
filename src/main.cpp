// The program: one run of the driver, then the terminal put back.
#include <signal.h>

#include <new>

#include "driver/driver.h"
#include "term/term.h"

int main(int argc, char **argv) {
    // A write past a file-size limit fails with EFBIG and is reported like
    // any failed write, instead of killing the run halfway through a file.
    signal(SIGXFSZ, SIG_IGN);
    // A FIFO whose reader goes away mid-write, or a caller's connection that
    // closes, fails that write with EPIPE instead of killing the run before
    // its play is recorded.
    signal(SIGPIPE, SIG_IGN);
    // Memory that cannot be had ends the run with a message and status 3
    // instead of an abort.
    std::set_new_handler(run_out_of_memory);
    int status = run_main(argc, argv);
    // Whatever the run switched, the terminal goes back as it was found.
    term_restore();
    return status;
}
