// The names of the program directory's files: one table, for the paths
// the program opens and for the messages that name them.
#include <sys/stat.h>

#include <cstring>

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

bool store_file_path(StoreName name, char *path, size_t cap) {
    return store_path(path, cap, NAMES[name].name);
}

static bool same_file(const struct stat *a, const struct stat *b) {
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

const char *store_file_of(const char *path) {
    struct stat target;
    bool exists = stat(path, &target) == 0;
    // A name not there yet is the store's when it stands in the store's
    // directory (by any spelling of it) under one of the names.
    struct stat parent, own;
    char dir[FILE_PATH_CAP];
    const char *slash = std::strrchr(path, '/');
    const char *base = slash != nullptr ? slash + 1 : path;
    const char *store = store_dir();
    bool in_dir = !exists && file_dir_of(path, dir, sizeof dir) && stat(dir, &parent) == 0 &&
                  stat(store[0] != '\0' ? store : ".", &own) == 0 && same_file(&parent, &own);
    for (const FileName &file : NAMES) {
        char mine[STORE_PATH_CAP];
        struct stat st;
        if (file.what != nullptr && (exists ? store_path(mine, sizeof mine, file.name) &&
                                                  stat(mine, &st) == 0 && same_file(&st, &target)
                                            : in_dir && std::strcmp(base, file.name) == 0)) {
            return file.what;
        }
    }
    return nullptr;
}
