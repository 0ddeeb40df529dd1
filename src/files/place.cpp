// The link rule: where a path leads, each directory of it reached by
// descriptor; the program directory, and who owns what a run makes.
//
// Most paths hold no link at all: one openat2 that refuses every link
// opens their directory at once, and the rule's walk, part by part, is
// taken only where that meets a link. The files of the program directory
// skip even that: file_home opened it once.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/internal.h"

enum { LINKS_MAX = 40 };  // as many links in a row as the kernel follows

// The program directory, once file_home has been given one.
static struct {
    int fd = -1;                    // an O_PATH descriptor of it, or -1
    char text[FILE_PATH_CAP] = "";  // its path as its files' paths spell it: "." for none
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
} home;

bool file_dir_of(const char *path, char *dir, size_t cap) {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        return std::snprintf(dir, cap, ".") == 1;
    }
    int len = slash == path ? 1 : static_cast<int>(slash - path);
    int n = std::snprintf(dir, cap, "%.*s", len, path);
    return n >= 0 && static_cast<size_t>(n) < cap;
}

bool file_new_owner(uid_t maker, uid_t *uid, gid_t *gid) {
    if (maker != 0 || home.fd < 0) {
        return false;
    }
    *uid = home.uid;
    *gid = home.gid;
    return true;
}

bool file_ours(const struct stat *st) {
    return (home.fd >= 0 && st->st_uid == home.uid) || st->st_uid == geteuid();
}

void file_give_away(int fd, struct stat *st) {
    uid_t uid;
    gid_t gid;
    if (file_new_owner(st->st_uid, &uid, &gid) && (st->st_uid != uid || st->st_gid != gid) &&
        fchown(fd, uid, gid) == 0) {
        st->st_uid = uid;
        st->st_gid = gid;
    }
}

// Whether a link (its own status in *link) in the directory at dir may be
// followed: it is the running user's, root's, or that of the directory's
// owner, who could replace it anyway (the kernel's rule for sticky
// directories).
static bool link_allowed(int dir, const struct stat *link) {
    if (link->st_uid == geteuid() || link->st_uid == 0) {
        return true;
    }
    struct stat st;
    return fstat(dir, &st) == 0 && st.st_uid == link->st_uid;
}

// Opens text's directory, refusing any link on the way: -1 with errno
// (ELOOP for a link; ENOSYS where the kernel has no openat2).
static int open_no_links(const char *text) {
    struct open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    return static_cast<int>(syscall(SYS_openat2, AT_FDCWD, text, &how, sizeof how));
}

// Whether a failed openat2 may mean no more than a kernel (or a sandbox)
// that does not offer it: then the rule's walk answers instead.
static bool openat2_missing(int error) {
    return error == ENOSYS || error == EPERM;
}

// Appends len bytes of part and a "/" to shown (capacity FILE_PATH_CAP).
static void shown_add(char *shown, const char *part, size_t len) {
    size_t at = std::strlen(shown);
    std::snprintf(shown + at, FILE_PATH_CAP - at, "%.*s/", static_cast<int>(len), part);
}

// Puts a link's target in front of what is left to walk: todo becomes
// target "/" rest. False (ENAMETOOLONG) when that does not fit.
static bool splice(char *todo, const char *target, const char *rest) {
    char next[FILE_PATH_CAP];
    int n = std::snprintf(next, sizeof next, "%s/%s", target, rest);
    if (n < 0 || static_cast<size_t>(n) >= sizeof next) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(todo, next, static_cast<size_t>(n) + 1);
    return true;
}

// Follows the link open at fd (in the directory cur, its path shown + part)
// by the rule: its target spliced in front of rest, in todo. False with
// *failure filled for a refused link, or with errno.
static bool walk_link(int cur, int fd, const struct stat *st, const char *shown, const char *part,
                      size_t len, char *todo, const char *rest, Failure *failure) {
    if (!link_allowed(cur, st)) {
        char named[FILE_PATH_CAP];
        // A name past the capacity is cut, as failure_note would cut it.
        int n = std::snprintf(named, sizeof named, "%s%.*s", shown, static_cast<int>(len), part);
        failure_note(failure, n >= 0 ? named : part, FAILURE_LINK_REFUSED);
        return false;
    }
    char target[FILE_PATH_CAP];
    ssize_t n = readlinkat(fd, "", target, sizeof target - 1);
    if (n < 0) {
        return false;
    }
    target[n] = '\0';
    return splice(todo, target, rest);
}

// The walk of the rule: text's directories one by one, each link among
// them followed only where the rule allows (*hops counts them). The
// descriptor of the last, or -1: with *failure filled for a refused link,
// else with errno.
static int walk(const char *text, int *hops, Failure *failure) {
    char todo[FILE_PATH_CAP];
    char shown[FILE_PATH_CAP];  // the part walked so far, for a message
    int n = std::snprintf(todo, sizeof todo, "%s", text);
    if (n < 0 || static_cast<size_t>(n) >= sizeof todo) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::snprintf(shown, sizeof shown, "%s", todo[0] == '/' ? "/" : "");
    int cur = open(todo[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const char *p = todo;
    while (cur >= 0) {
        while (*p == '/') {
            p++;
        }
        if (*p == '\0') {
            return cur;
        }
        size_t len = std::strcspn(p, "/");
        const char *rest = p + len;
        if (len == 1 && *p == '.') {
            p = rest;
            continue;
        }
        char part[NAME_MAX + 1];
        if (len > NAME_MAX) {
            errno = ENAMETOOLONG;
            break;
        }
        std::memcpy(part, p, len);
        part[len] = '\0';
        int fd = openat(cur, part, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) != 0) {
            int error = errno;
            close(fd);
            errno = error;
            fd = -1;
        }
        if (fd < 0) {
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            close(cur);
            cur = fd;
            shown_add(shown, part, len);
            p = rest;
            continue;
        }
        bool followed = S_ISLNK(st.st_mode) && ++*hops <= LINKS_MAX &&
                        walk_link(cur, fd, &st, shown, part, len, todo, rest, failure);
        int error = S_ISLNK(st.st_mode) ? (*hops > LINKS_MAX ? ELOOP : errno) : ENOTDIR;
        close(fd);
        if (!followed) {
            errno = error;
            break;
        }
        p = todo;
        if (*p == '/') {
            close(cur);
            cur = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
            std::snprintf(shown, sizeof shown, "/");
        }
    }
    int error = errno;
    if (cur >= 0) {
        close(cur);
    }
    errno = error;
    return -1;
}

// The descriptor of directory text by the rule: the program directory's
// own, or one opened now (*owned then set). -1 as walk gives it.
static int dir_open(const char *text, bool *owned, int *hops, Failure *failure) {
    *owned = false;
    if (home.fd >= 0 && std::strcmp(text, home.text) == 0) {
        return home.fd;
    }
    int fd = open_no_links(text);
    if (fd < 0 && (errno == ELOOP || openat2_missing(errno))) {
        fd = walk(text, hops, failure);
    }
    *owned = fd >= 0;
    return fd;
}

// Splits place->text into its directory (into dir, capacity FILE_PATH_CAP)
// and its name (place->base). False (ENAMETOOLONG) for a name too long.
static bool place_split(Place *place, char *dir) {
    const char *slash = std::strrchr(place->text, '/');
    const char *base = slash == nullptr ? place->text : slash + 1;
    if (*base == '\0') {
        base = ".";  // a path ending in "/" names its directory itself
        std::snprintf(dir, FILE_PATH_CAP, "%s", place->text);
    } else if (!file_dir_of(place->text, dir, FILE_PATH_CAP)) {
        errno = ENAMETOOLONG;
        return false;
    }
    int n = std::snprintf(place->base, sizeof place->base, "%s", base);
    if (n < 0 || static_cast<size_t>(n) >= sizeof place->base) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

void place_close(Place *place) {
    if (place->dir_owned && place->dir >= 0) {
        close(place->dir);
    }
    place->dir = -1;
    place->dir_owned = false;
}

// The place's directory opened by the rule (a missing one leaves dir -1
// and nothing there). False with *failure filled otherwise.
static bool place_dir(const char *path, Place *place, int *hops, Failure *failure) {
    place_close(place);
    std::memset(&place->st, 0, sizeof place->st);
    char dir[FILE_PATH_CAP];
    if (!place_split(place, dir)) {
        failure_note(failure, path, errno);
        return false;
    }
    Failure refused = {};
    place->dir = dir_open(dir, &place->dir_owned, hops, &refused);
    if (place->dir >= 0) {
        return true;
    }
    if (refused.error != 0) {
        if (failure != nullptr) {
            *failure = refused;
        }
        return false;
    }
    if (errno == ENOENT) {
        return true;
    }
    failure_note(failure, path, errno);
    return false;
}

// Where the link at place leads, into place->text: its target, read from
// the directory, relative to the link's own directory. False with errno.
static bool link_target(Place *place) {
    char target[FILE_PATH_CAP];
    ssize_t n = readlinkat(place->dir, place->base, target, sizeof target - 1);
    if (n < 0) {
        return false;
    }
    target[n] = '\0';
    const char *slash = std::strrchr(place->text, '/');
    int dir_len =
        target[0] == '/' || slash == nullptr ? 0 : static_cast<int>(slash - place->text) + 1;
    char next[FILE_PATH_CAP];
    int len = std::snprintf(next, sizeof next, "%.*s%s", dir_len, place->text, target);
    if (len < 0 || static_cast<size_t>(len) >= sizeof next) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(place->text, next, static_cast<size_t>(len) + 1);
    return true;
}

bool place_find(const char *path, bool follow_last, Place *place, Failure *failure) {
    place->dir = -1;
    place->dir_owned = false;
    place->through_link = false;
    std::memset(&place->st, 0, sizeof place->st);
    int n = std::snprintf(place->text, sizeof place->text, "%s", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof place->text) {
        failure_note(failure, path, ENAMETOOLONG);
        return false;
    }
    int hops = 0;
    while (place_dir(path, place, &hops, failure)) {
        if (place->dir < 0) {
            return true;  // its directory is missing: nothing is there
        }
        if (fstatat(place->dir, place->base, &place->st, AT_SYMLINK_NOFOLLOW) != 0) {
            int error = errno;
            std::memset(&place->st, 0, sizeof place->st);
            if (error == ENOENT) {
                return true;
            }
            failure_note(failure, path, error);
            return false;
        }
        if (!follow_last || !S_ISLNK(place->st.st_mode)) {
            return true;
        }
        if (!link_allowed(place->dir, &place->st)) {
            failure_note(failure, place->text, FAILURE_LINK_REFUSED);
            return false;
        }
        char link_text[FILE_PATH_CAP];
        std::memcpy(link_text, place->text, sizeof link_text);
        if (++hops > LINKS_MAX || !link_target(place)) {
            failure_note(failure, path, hops > LINKS_MAX ? ELOOP : errno);
            return false;
        }
        // A link of /proc (/dev/stdout) may name what has no path of its
        // own, a pipe: then the link itself is the way to it.
        struct stat named, beyond;
        if (lstat(place->text, &beyond) != 0 && errno == ENOENT &&
            fstatat(place->dir, place->base, &named, 0) == 0) {
            std::memcpy(place->text, link_text, sizeof link_text);
            place->st = named;
            place->through_link = true;
            return true;
        }
    }
    return false;
}

int place_open(const Place *place, int flags) {
    flags |= O_CLOEXEC | O_NONBLOCK;
    return openat(place->dir, place->base, place->through_link ? flags : flags | O_NOFOLLOW);
}

bool file_resolve(const char *path, char *real, size_t cap, struct stat *st, Failure *failure) {
    Place place;
    bool found = place_find(path, true, &place, failure);
    place_close(&place);
    *st = place.st;
    if (!found) {
        return false;
    }
    int n = std::snprintf(real, cap, "%s", place.text);
    if (n < 0 || static_cast<size_t>(n) >= cap) {
        failure_note(failure, path, ENAMETOOLONG);
        return false;
    }
    return true;
}

// The end of a failed open: the descriptor closed (when there is one),
// the error noted for path (unless a refused link was noted already) and
// left in errno.
static int open_failed(int fd, const char *path, int error, Failure *failure) {
    if (fd >= 0) {
        close(fd);
    }
    failure_note(failure, path, error);
    errno = error;
    return -1;
}

// Opens path by the rule the long way, for a path that holds a link.
static int open_by_rule(const char *path, int flags, struct stat *st, Failure *failure) {
    Place place;
    Failure why = {};
    bool found = place_find(path, (flags & O_NOFOLLOW) == 0, &place, &why);
    int fd = found && place.st.st_mode != 0 ? place_open(&place, flags) : -1;
    int error = found ? (place.st.st_mode != 0 ? errno : ENOENT) : why.error;
    place_close(&place);
    if (fd >= 0 && fstat(fd, st) == 0) {
        return fd;
    }
    if (!found) {
        if (failure != nullptr) {
            *failure = why;
        }
        errno = why.error > 0 ? why.error : ELOOP;
        return -1;
    }
    return open_failed(fd, path, fd >= 0 ? errno : error, failure);
}

int file_open(const char *path, int flags, struct stat *st, Failure *failure) {
    // Most paths hold no link: an open that follows none answers at once,
    // and only a link (ELOOP) takes the rule's way. A path too long for the
    // system is refused by the open itself (ENAMETOOLONG).
    struct open_how how = {};
    how.flags = static_cast<unsigned>(flags | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    how.resolve = RESOLVE_NO_SYMLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
    if (fd >= 0 && fstat(fd, st) == 0) {
        return fd;
    }
    if (fd < 0 && (errno == ELOOP || openat2_missing(errno))) {
        return open_by_rule(path, flags, st, failure);
    }
    return open_failed(fd, path, errno, failure);
}

int file_create(const char *path, int flags, mode_t mode, Failure *failure) {
    Place place;
    Failure why = {};
    if (!place_find(path, false, &place, &why)) {
        place_close(&place);
        if (failure != nullptr) {
            *failure = why;
        }
        errno = why.error > 0 ? why.error : ELOOP;
        return -1;
    }
    int fd = -1;
    int error = ENOENT;  // the directory is missing
    if (place.dir >= 0) {
        fd = openat(place.dir, place.base, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        error = errno;
    }
    place_close(&place);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) {
        file_give_away(fd, &st);
    }
    if (fd < 0) {
        return open_failed(fd, path, error, failure);
    }
    return fd;
}

void file_dir_sync(const char *path) {
    Place place = {};
    place.dir = -1;
    place.dir_owned = false;
    int n = std::snprintf(place.text, sizeof place.text, "%s", path);
    int hops = 0;
    if (n > 0 && static_cast<size_t>(n) < sizeof place.text &&
        place_dir(path, &place, &hops, nullptr) && place.dir >= 0) {
        int fd = openat(place.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
    }
    place_close(&place);
}

FileHome file_home(const char *dir, const char *program) {
    if (home.fd >= 0) {
        close(home.fd);
        home.fd = -1;
    }
    // Spelled as file_dir_of spells the directory of each of its files:
    // "d/" holds "d/quorvel.dat", whose directory is "d"; "" holds
    // "quorvel.dat", in ".".
    size_t len = std::strlen(dir);
    if (len > 1 && dir[len - 1] == '/') {
        len--;
    }
    int n = len == 0
                ? std::snprintf(home.text, sizeof home.text, ".")
                : std::snprintf(home.text, sizeof home.text, "%.*s", static_cast<int>(len), dir);
    bool owned;
    int hops = 0;
    int fd = n > 0 && static_cast<size_t>(n) < sizeof home.text
                 ? dir_open(home.text, &owned, &hops, nullptr)
                 : -1;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return FILE_HOME_OK;
    }
    home.fd = fd;
    home.uid = st.st_uid;
    home.gid = st.st_gid;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        return FILE_HOME_DIR_WRITABLE;
    }
    struct stat exe;
    if (program != nullptr && stat(program, &exe) == 0 &&
        (exe.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return FILE_HOME_PROGRAM_WRITABLE;
    }
    return FILE_HOME_OK;
}
