// How a run names its program directory and itself in messages.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "driver/internal.h"

void dirname_in_place(char *path) {
    char *slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        path[0] = '\0';
    } else {
        slash[1] = '\0';
    }
}

static void names_init(Names *names) {
    const char *program_dir = names->program_dir;
    const char *argv0 = names->argv0;
    char real[PATH_MAX];
    if (realpath(program_dir[0] != '\0' ? program_dir : ".", real) == nullptr) {
        std::snprintf(names->dir, sizeof names->dir, "%s", program_dir);
    } else {
        size_t len = std::strlen(real);
        std::snprintf(names->dir, sizeof names->dir, "%s%s", real,
                      len > 0 && real[len - 1] == '/' ? "" : "/");
    }
    const char *slash = argv0 != nullptr ? std::strrchr(argv0, '/') : nullptr;
    if (slash != nullptr) {
        std::snprintf(names->program, sizeof names->program, "%s%s", names->dir, slash + 1);
        return;
    }
    // Started by a bare name from PATH: the program directory is the working
    // directory, and the program is wherever the executable really is.
    ssize_t n = readlink("/proc/self/exe", real, sizeof real - 1);
    real[n > 0 ? n : 0] = '\0';
    std::snprintf(names->program, sizeof names->program, "%s",
                  n > 0 ? real : (argv0 != nullptr ? argv0 : "quorvel"));
}

const Names *names_ready(Names *names) {
    if (!names->ready) {
        names_init(names);
        names->ready = true;
    }
    return names;
}
