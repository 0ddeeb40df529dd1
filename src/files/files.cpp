// Writing files: the write loop, the link rule, replacing a file whole and
// writing one in place.
#include "files/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Writes all len bytes to fd, going on after a write that was cut short or
// interrupted. False on a failure; errno then says why (EIO if nothing did).
static bool file_write_all(int fd, const void *bytes, size_t len) {
    const char *p = static_cast<const char *>(bytes);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool file_dir_of(const char *path, char *dir, size_t cap) {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        return std::snprintf(dir, cap, ".") == 1;
    }
    int len = slash == path ? 1 : static_cast<int>(slash - path);
    int n = std::snprintf(dir, cap, "%.*s", len, path);
    return n >= 0 && static_cast<size_t>(n) < cap;
}

// Whether the link at path (its own status in *link) may be followed: it is
// the running user's, root's, or that of the owner of its directory, who
// could replace it anyway (the kernel's rule for sticky directories).
static bool link_allowed(const char *path, const struct stat *link) {
    if (link->st_uid == geteuid() || link->st_uid == 0) {
        return true;
    }
    char dir[FILE_PATH_CAP];
    struct stat st;
    return file_dir_of(path, dir, sizeof dir) && stat(dir, &st) == 0 && st.st_uid == link->st_uid;
}

// Where the link at path leads: its target, relative to its directory.
static bool link_next(const char *path, char *next, size_t cap) {
    char target[FILE_PATH_CAP];
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n < 0) {
        return false;
    }
    target[n] = '\0';
    const char *slash = std::strrchr(path, '/');
    int dir_len = target[0] == '/' || slash == nullptr ? 0 : static_cast<int>(slash - path) + 1;
    int len = std::snprintf(next, cap, "%.*s%s", dir_len, path, target);
    if (len < 0 || static_cast<size_t>(len) >= cap) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

enum { LINKS_MAX = 40 };  // as many links in a row as the kernel follows

bool file_resolve(const char *path, char *real, size_t cap, struct stat *st, Failure *failure) {
    char at[FILE_PATH_CAP];
    int n = std::snprintf(at, sizeof at, "%s", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof at) {
        failure_note(failure, path, ENAMETOOLONG);
        return false;
    }
    for (int hops = 0; hops <= LINKS_MAX; hops++) {
        bool missing = lstat(at, st) != 0;
        if (missing && errno != ENOENT) {
            failure_note(failure, path, errno);
            return false;
        }
        if (missing || !S_ISLNK(st->st_mode)) {
            if (missing) {
                std::memset(st, 0, sizeof *st);
            }
            n = std::snprintf(real, cap, "%s", at);
            if (n < 0 || static_cast<size_t>(n) >= cap) {
                failure_note(failure, path, ENAMETOOLONG);
                return false;
            }
            return true;
        }
        if (!link_allowed(at, st)) {
            failure_note(failure, at, FAILURE_LINK_REFUSED);
            return false;
        }
        char next[FILE_PATH_CAP];
        if (!link_next(at, next, sizeof next)) {
            failure_note(failure, path, errno);
            return false;
        }
        // A link of /proc (/dev/stdout) may name what has no path of its
        // own, a pipe: then the link itself is the way to it.
        struct stat named, beyond;
        if (lstat(next, &beyond) != 0 && errno == ENOENT && stat(at, &named) == 0) {
            *st = named;
            n = std::snprintf(real, cap, "%s", at);
            return n >= 0 && static_cast<size_t>(n) < cap;
        }
        std::memcpy(at, next, std::strlen(next) + 1);
    }
    failure_note(failure, path, ELOOP);
    return false;
}

// Opens real, which file_resolve gave, with flags | O_CLOEXEC | O_NONBLOCK:
// never through a link put there since, except through the kind of link
// file_resolve leaves in place (one of /proc that names a pipe).
static int open_resolved(const char *real, int flags) {
    flags |= O_CLOEXEC | O_NONBLOCK;
    int fd = open(real, flags | O_NOFOLLOW);
    struct stat link;
    if (fd < 0 && errno == ELOOP && lstat(real, &link) == 0 && S_ISLNK(link.st_mode) &&
        link_allowed(real, &link)) {
        fd = open(real, flags);
    }
    return fd;
}

// The end of a failed open or of its fstat: the descriptor closed (when
// there is one) and the error noted for path and left in errno.
static int open_failed(int fd, const char *path, Failure *failure) {
    int error = errno;
    if (fd >= 0) {
        close(fd);
    }
    failure_note(failure, path, error);
    errno = error;
    return -1;
}

int file_open(const char *path, int flags, struct stat *st, Failure *failure) {
    // Most paths are no link: an open that follows none answers at once,
    // and only a link (ELOOP) takes the rule's way below. A path too long
    // for the system is refused by the open itself (ENAMETOOLONG).
    int fd = open(path, flags | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd >= 0 && fstat(fd, st) == 0) {
        return fd;
    }
    if (fd >= 0 || errno != ELOOP) {
        return open_failed(fd, path, failure);
    }
    char real[FILE_PATH_CAP];
    if (!file_resolve(path, real, sizeof real, st, failure)) {
        return -1;
    }
    if (st->st_mode == 0) {
        failure_note(failure, path, ENOENT);
        errno = ENOENT;
        return -1;
    }
    // A link put in the place of what was looked at just now is not
    // followed unchecked, and a FIFO is not waited for.
    fd = open_resolved(real, flags);
    if (fd < 0 || fstat(fd, st) != 0) {
        return open_failed(fd, path, failure);
    }
    return fd;
}

// Writes bytes over the file at real from its start. A regular file gets
// the room reserved first, beyond its old end, and is cut to the new length
// afterwards, so that a full disk leaves the old file whole; anything else
// (a FIFO with a reader, a device) just gets the bytes, with a blocking
// write so that a FIFO takes more than its pipe holds. Errors name path.
static bool write_in_place(const char *path, const char *real, const void *bytes, size_t len,
                           Failure *failure) {
    int fd = open_resolved(real, O_WRONLY);
    struct stat st;
    bool ok = fd >= 0 && fstat(fd, &st) == 0;
    bool regular = ok && S_ISREG(st.st_mode);
    if (ok && regular) {
        ok = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(len)) == 0 ||
             errno == EOPNOTSUPP || errno == ENOSYS;
    } else if (ok) {
        int fl = fcntl(fd, F_GETFL);
        ok = fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
    }
    ok = ok && file_write_all(fd, bytes, len);
    ok = ok && (!regular || ftruncate(fd, static_cast<off_t>(len)) == 0);
    int error = ok ? 0 : errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        failure_note(failure, path, error);
    }
    return ok;
}

// Creates temp afresh: with the permission bits, owner and group of like
// where the run may give them (else its own), or with the umask's bits when
// like is null. A stale one from a killed run is removed first, never
// written through (it may be a link planted there).
static int temp_create(const char *temp, const struct stat *like) {
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    mode_t mode = like != nullptr ? 0600 : 0666;
    int fd = open(temp, flags, mode);
    if (fd < 0 && errno == EEXIST) {
        // What cannot be removed (a directory) is what stands in the way.
        fd = unlink(temp) == 0 ? open(temp, flags, mode) : (errno = EEXIST, -1);
    }
    if (fd < 0 || like == nullptr) {
        return fd;
    }
    // Only root may give a file away; others keep at least the group where
    // they belong to it, and the file is theirs anyway.
    if (fchown(fd, like->st_uid, like->st_gid) != 0) {
        (void)!fchown(fd, static_cast<uid_t>(-1), like->st_gid);
    }
    fchmod(fd, like->st_mode & 07777);  // after the owner: chown clears set-id bits
    return fd;
}

void file_dir_sync(const char *path) {
    char dir[FILE_PATH_CAP];
    if (!file_dir_of(path, dir, sizeof dir)) {
        return;
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Where a temporary file could not be made: the temporary file itself when
// something stands in its place, the file when its directory is missing,
// else the directory.
static void note_temp_failure(Failure *failure, const char *path, const char *real,
                              const char *temp, int error) {
    if (error == EEXIST) {
        failure_note(failure, temp, error);
    } else if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG) {
        failure_note(failure, path, error);
    } else {
        char dir[FILE_PATH_CAP];
        failure_note(failure, file_dir_of(real, dir, sizeof dir) ? dir : path, error);
    }
}

// Puts temp in the place of real at one stroke. A derived file swaps places
// with the old one, which then goes: a rename over a file makes some file
// systems (ext4) write the new one out at once, costing a door run more
// than the rest of its work, and a derived file needs no such care. Where
// the swap is not known, and for a durable file (synced anyway), a rename.
static bool put_in_place(const char *temp, const char *real, unsigned flags) {
    if ((flags & FILE_DURABLE) == 0 &&
        renameat2(AT_FDCWD, temp, AT_FDCWD, real, RENAME_EXCHANGE) == 0) {
        unlink(temp);  // the old file; a run killed first leaves it to the next
        return true;
    }
    return rename(temp, real) == 0;
}

// Writes bytes to temp (open at fd) and renames it over real. 0, or the
// errno of the step that failed (temp is gone then).
static int replace_whole(int fd, const char *temp, const char *real, const void *bytes, size_t len,
                         unsigned flags, struct stat *written) {
    bool ok = file_write_all(fd, bytes, len) && ((flags & FILE_DURABLE) == 0 || fsync(fd) == 0) &&
              (written == nullptr || fstat(fd, written) == 0);
    int error = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && !put_in_place(temp, real, flags)) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        unlink(temp);
        return error != 0 ? error : EIO;
    }
    if (flags & FILE_DURABLE) {
        file_dir_sync(real);
    }
    return 0;
}

bool file_write(const char *path, const void *bytes, size_t len, unsigned flags, Failure *failure,
                struct stat *written) {
    char real[FILE_PATH_CAP];
    struct stat st;
    if (!file_resolve(path, real, sizeof real, &st, failure)) {
        return false;
    }
    bool exists = st.st_mode != 0;
    bool in_place_ok = (flags & FILE_WHOLE_ONLY) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        failure_note(failure, path, EISDIR);
        return false;
    }
    if (exists && !S_ISREG(st.st_mode) && !in_place_ok) {
        failure_note(failure, path, EINVAL);
        return false;
    }
    if (exists && (!S_ISREG(st.st_mode) || st.st_nlink > 1) && in_place_ok) {
        return write_in_place(path, real, bytes, len, failure);
    }
    // The rename needs only the directory's permission: a file the run may
    // not write itself stays as it is, as it would if written in place.
    if (exists && faccessat(AT_FDCWD, real, W_OK, AT_EACCESS) != 0) {
        failure_note(failure, path, errno);
        return false;
    }
    char temp[FILE_PATH_CAP];
    int n = std::snprintf(temp, sizeof temp, "%s" FILE_TEMP_SUFFIX, real);
    int fd = n >= 0 && static_cast<size_t>(n) < sizeof temp
                 ? temp_create(temp, exists ? &st : nullptr)
                 : (errno = ENAMETOOLONG, -1);
    if (fd < 0) {
        int error = errno;
        if (exists && in_place_ok) {
            return write_in_place(path, real, bytes, len, failure);
        }
        note_temp_failure(failure, path, real, temp, error);
        return false;
    }
    int error = replace_whole(fd, temp, real, bytes, len, flags, written);
    if (error == 0) {
        return true;
    }
    // Out of room for a second copy: in place, the old file stays whole
    // where the new one does not fit either.
    if (exists && in_place_ok && (error == ENOSPC || error == EDQUOT)) {
        return write_in_place(path, real, bytes, len, failure);
    }
    failure_note(failure, in_place_ok ? path : temp, error);
    return false;
}
