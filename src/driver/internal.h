// What the driver's tests reach into besides the run itself. Nothing
// outside driver/ includes this but tests.
#pragma once

#include "driver/driver.h"

// Shortens path in place to everything up to and including its last "/".
// No "/" gives the empty text; a path whose only "/" comes first gives "/".
void dirname_in_place(char *path);
