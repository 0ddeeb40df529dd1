// The program directory's files by their place: the path of each in the
// store's directory, and which of them a path is.
#include <sys/stat.h>

#include <cstring>

#include "store/internal.h"

bool store_file_path(StoreName name, char *path, size_t cap) {
    return store_path(path, cap, store_name(name));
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
    for (int i = 0; i < STORE_NAMES; i++) {
        StoreName name = static_cast<StoreName>(i);
        const char *what = store_name_what(name);
        char mine[STORE_PATH_CAP];
        struct stat st;
        if (what != nullptr && (exists ? store_file_path(name, mine, sizeof mine) &&
                                             stat(mine, &st) == 0 && same_file(&st, &target)
                                       : in_dir && std::strcmp(base, store_name(name)) == 0)) {
            return what;
        }
    }
    return nullptr;
}
