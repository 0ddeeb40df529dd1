// The program directory: a run's settings made from the path it was
// started by, and the rule that the directory and the program are the
// board's user's alone.
#include <cstdio>
#include <cstring>

#include "display/display.h"
#include "driver/internal.h"
#include "files/files.h"
#include "store/store.h"

// program_dir from argv[0], and the store opened there. The directory part
// is measured on the whole argv[0] before anything is copied, so a long file
// name never cuts it.
bool settings_init(RunSettings *settings, const char *argv0) {
    *settings = RunSettings();
    const char *slash = argv0 ? std::strrchr(argv0, '/') : nullptr;
    size_t dir_len = slash ? static_cast<size_t>(slash - argv0) + 1 : 0;
    bool fits = dir_len < sizeof settings->program_dir;
    if (fits) {
        std::memcpy(settings->program_dir, argv0 ? argv0 : "", dir_len);
        settings->program_dir[dir_len] = '\0';
        dirname_in_place(settings->program_dir);
    }
    if (!fits || !store_open(settings->program_dir)) {
        message_line(
            "quorvel: the program's directory is longer than %d characters; "
            "run it from a shorter path\n",
            STORE_DIR_MAX);
        return false;
    }
    // The store refuses a directory longer than STORE_DIR_MAX, so these fit.
    store_file_path(STORE_ANSI, settings->ansi_path, sizeof settings->ansi_path);
    store_file_path(STORE_ASCII, settings->ascii_path, sizeof settings->ascii_path);
    std::snprintf(settings->trailer, sizeof settings->trailer, "%s", "|PA");
    settings->sort = true;
    return true;
}

// The program directory and the program are the board's user's alone
// (files.h): whoever else may write them could replace the program or
// plant files beside its own, so a run from there does nothing at all.
bool home_refused(Names *names) {
    FileHome home = file_home(names->program_dir, "/proc/self/exe");
    if (home == FILE_HOME_OK) {
        return false;
    }
    const Names *n = names_ready(names);
    if (home == FILE_HOME_DIR_WRITABLE) {
        message_line(
            "quorvel: the program directory %s may be written by its group or others, who could "
            "replace the program or plant files in it; nothing is done until chmod go-w %s "
            "mends it\n",
            n->dir, n->dir);
    } else {
        message_line(
            "quorvel: the program %s may be written by its group or others, who could replace "
            "it; nothing is done until chmod go-w %s mends it\n",
            n->program, n->program);
    }
    return true;
}
