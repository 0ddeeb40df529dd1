// The names of the program directory's files: one table, for the paths
// the program opens and for the messages that name them.
#include "store/internal.h"

struct FileName {
    const char *name;
    // What the file is, for a message that refuses to write an output over
    // it; null for a file an output may replace (a default bulletin).
    const char *what;
};

static constexpr FileName NAMES[STORE_NAMES] = {
    {"quorvel.dat", "the entry file"},
    {"quorvel.dat" FILE_TEMP_SUFFIX, "the entry file's temporary file"},
    {"quorvel.lock", "the lock file"},
    {"quorvel.db", "the play history"},
    {"quorvel.db-wal", "the play history"},
    {"quorvel.db-shm", "the play history"},
    {"quorvel.db-journal", "the play history"},
    {"quorvel.ans", nullptr},
    {"quorvel.asc", nullptr},
    {"quorvel.conf", "the rules file"},
};

static constexpr size_t name_length(const char *name) {
    return *name == '\0' ? 0 : 1 + name_length(name + 1);
}

// The longest name sets the capacity of every path of the program's files.
static constexpr size_t longest(size_t i = 0) {
    return i == STORE_NAMES
               ? 0
               : (name_length(NAMES[i].name) > longest(i + 1) ? name_length(NAMES[i].name)
                                                              : longest(i + 1));
}
static_assert(longest() == STORE_NAME_MAX, "STORE_NAME_MAX is the longest name's length");

const char *store_name(StoreName name) {
    return NAMES[name].name;
}

const char *store_name_what(StoreName name) {
    return NAMES[name].what;
}
