// What the driver's files share, and what its tests reach into besides the
// run itself. Nothing outside driver/ includes this but tests.
#pragma once

#include "driver/driver.h"

// Shortens path in place to everything up to and including its last "/".
// No "/" gives the empty text; a path whose only "/" comes first gives "/".
void dirname_in_place(char *path);

// Writes the text of --help to standard output: every option on a line of
// its own, the exit statuses, and the command that shows the manual page
// for the way the running executable was installed (argv0 is its path as
// started, for when the system cannot say where it is).
void help_write(const char *argv0);
