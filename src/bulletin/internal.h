// What the bulletin writers' files share: writing a whole text to a file.
#pragma once

#include <cstddef>

// Writes all len bytes to fd, going on after a write that was cut short or
// interrupted. False on a failure; errno then says why, when it was set.
bool write_whole(int fd, const char *bytes, size_t len);

// errno, or EIO when the call that failed left it 0.
int error_of_errno();
