// What the fuzz targets share: default libFuzzer flags that a target sets
// for itself, so that a run of the bare binary behaves as the bounded CI run
// does (a flag given on the command line wins), and the scratch directory a
// target works in.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Adds flag (a "-name=value" text) to the command line unless a flag of
// that name is there already. Call from LLVMFuzzerInitialize.
inline void fuzz_default_flag(int *argc, char ***argv, const char *flag) {
    const char *eq = std::strchr(flag, '=');
    size_t name_len = eq != nullptr ? static_cast<size_t>(eq - flag) + 1 : std::strlen(flag);
    for (int i = 1; i < *argc; i++) {
        if (std::strncmp((*argv)[i], flag, name_len) == 0) {
            return;
        }
    }
    static char *args[64];
    int n = 0;
    for (; n < *argc && n < 62; n++) {
        args[n] = (*argv)[n];
    }
    args[n++] = const_cast<char *>(flag);
    args[n] = nullptr;
    *argc = n;
    *argv = args;
}

// Makes the artifact prefix absolute (the working directory by default), for
// a target that changes its working directory while an input runs: a
// finding is written from inside the run.
inline void fuzz_absolute_artifacts(int *argc, char ***argv) {
    static char flag[4096];
    char cwd[2048];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        return;
    }
    static const char NAME[] = "-artifact_prefix=";
    for (int i = 1; i < *argc; i++) {
        const char *arg = (*argv)[i];
        if (std::strncmp(arg, NAME, sizeof NAME - 1) == 0) {
            const char *value = arg + sizeof NAME - 1;
            if (value[0] != '/') {
                std::snprintf(flag, sizeof flag, "%s%s/%s", NAME, cwd, value);
                (*argv)[i] = flag;
            }
            return;
        }
    }
    std::snprintf(flag, sizeof flag, "%s%s/", NAME, cwd);
    fuzz_default_flag(argc, argv, flag);
}

// Makes a fresh scratch directory "$TMPDIR/<name>.XXXXXX" (or under /tmp)
// into path (capacity cap), or ends the process: a target cannot run
// without one.
inline void fuzz_scratch_dir(char *path, size_t cap, const char *name) {
    const char *tmp = std::getenv("TMPDIR");
    int n = std::snprintf(path, cap, "%s/%s.XXXXXX", tmp != nullptr && tmp[0] ? tmp : "/tmp", name);
    if (n < 0 || static_cast<size_t>(n) >= cap || mkdtemp(path) == nullptr) {
        std::fprintf(stderr, "%s: cannot make a scratch directory\n", name);
        std::abort();
    }
}
