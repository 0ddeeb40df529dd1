// What the editor's tests and fuzzers reach into besides the session
// itself. Nothing outside editor/ includes this but tests and fuzzers.
#pragma once

#include "editor/editor.h"

// Lists the 15 entries of that page, remembering them for a Delete.
void editor_list(int page);
