// Writing files: the write loop, replacing a file whole and writing one in
// place. Every operation is made in the directory the link rule reached
// (place.cpp), by descriptor.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/internal.h"

// Writes all len bytes to fd, going on after a write that was cut short or
// interrupted. A descriptor that would block (a FIFO or a device, opened
// without waiting) is waited for, but never past FILE_STALL_SECONDS since
// it last took bytes: then *stalled is set. False on a failure; errno then
// says why (EIO if nothing did).
static bool write_all(int fd, const void *bytes, size_t len, bool *stalled) {
    const char *p = static_cast<const char *>(bytes);
    *stalled = false;
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd out = {fd, POLLOUT, 0};
            int ready = poll(&out, 1, FILE_STALL_SECONDS * 1000);
            if (ready == 0) {
                *stalled = true;
                errno = ETIMEDOUT;
                return false;
            }
            if (ready > 0 || errno == EINTR) {
                continue;  // a reader that went away makes the next write fail
            }
            return false;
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

// Notes a failed write of path: the errno, or the stall.
static void note_write_failure(Failure *failure, const char *path, int error, bool stalled) {
    if (!stalled) {
        failure_note(failure, path, error);
        return;
    }
    char reason[FAILURE_REASON_CAP];
    std::snprintf(reason, sizeof reason, "it took nothing for %d seconds; the write was given up",
                  static_cast<int>(FILE_STALL_SECONDS));
    failure_note_reason(failure, path, reason);
}

// Writes bytes over what is at place from its start. A regular file gets
// the room reserved first, beyond its old end, and is cut to the new length
// afterwards, so that a full disk leaves the old file whole; anything else
// (a FIFO with a reader, a device) just gets the bytes, waited for as
// write_all waits, so that a FIFO takes more than its pipe holds. Errors
// name path.
static bool write_in_place(const char *path, const Place *place, const void *bytes, size_t len,
                           Failure *failure) {
    int fd = place_open(place, O_WRONLY);
    struct stat st;
    bool ok = fd >= 0 && fstat(fd, &st) == 0;
    bool regular = ok && S_ISREG(st.st_mode);
    if (ok && regular) {
        ok = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(len)) == 0 ||
             errno == EOPNOTSUPP || errno == ENOSYS;
    }
    bool stalled = false;
    ok = ok && write_all(fd, bytes, len, &stalled);
    ok = ok && (!regular || ftruncate(fd, static_cast<off_t>(len)) == 0);
    int error = ok ? 0 : errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        note_write_failure(failure, path, error, stalled);
    }
    return ok;
}

// The permission bits a temporary file is made with to stand in for a file
// of mode: its own, but those that only its group has. The temporary file
// has the run's group until it is given the file's own, and that group
// must not read what the file's group alone may.
static mode_t temp_mode(mode_t mode) {
    mode_t bits = mode & 0777;
    mode_t group_only = (bits & 070) & ~((bits & 07) << 3);
    return bits & ~group_only;
}

// Creates temp afresh in dir: like a stand-in for the file like (nearly
// its bits, see temp_mode), or with FILE_NEW_MODE less the umask when like
// is null. A stale one from a killed run is removed first, never written
// through (it may be a link planted there).
static int temp_create(int dir, const char *temp, const struct stat *like) {
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    mode_t mode = like != nullptr ? temp_mode(like->st_mode) : FILE_NEW_MODE;
    int fd = openat(dir, temp, flags, mode);
    if (fd < 0 && errno == EEXIST) {
        // What cannot be removed (a directory) is what stands in the way.
        fd = unlinkat(dir, temp, 0) == 0 ? openat(dir, temp, flags, mode) : (errno = EEXIST, -1);
    }
    return fd;
}

// Whether the run (user me, who made the temporary file) may write the
// file at place itself: 0, or the errno. Renaming over it needs only the
// directory's permission, but a file the run may not write stays as it is,
// as it would if written in place. Root may write any file, and a file's
// owner as its owner bits say; only a file of another user needs the
// system's answer (its group, an access list).
static int writable_error(const Place *place, uid_t me) {
    if (me == 0) {
        return 0;
    }
    if (place->st.st_uid == me) {
        return (place->st.st_mode & S_IWUSR) != 0 ? 0 : EACCES;
    }
    return faccessat(place->dir, place->base, W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// Gives the temporary file at fd (its status *now, brought up to date) the
// owner, group and permission bits of like, where they differ and the run
// may: only root may give a file away; others keep at least the group
// where they belong to it, and the file is theirs anyway.
static void temp_match(int fd, struct stat *now, const struct stat *like) {
    bool chowned = false;
    if (now->st_uid != like->st_uid || now->st_gid != like->st_gid) {
        if (fchown(fd, like->st_uid, like->st_gid) == 0) {
            now->st_uid = like->st_uid;
            now->st_gid = like->st_gid;
            chowned = true;
        } else if (now->st_gid != like->st_gid &&
                   fchown(fd, static_cast<uid_t>(-1), like->st_gid) == 0) {
            now->st_gid = like->st_gid;
            chowned = true;
        }
    }
    // After the owner: a change of owner clears the set-id bits.
    mode_t want = like->st_mode & 07777;
    if (((now->st_mode & 07777) != want || (chowned && (want & 06000) != 0)) &&
        fchmod(fd, want) == 0) {
        now->st_mode = (now->st_mode & ~07777U) | want;
    }
}

// Puts temp in the place of base (both in dir) at one stroke. A derived
// file swaps places with the old one, which then goes: a rename over a
// file makes some file systems (ext4) write the new one out at once,
// costing a door run more than the rest of its work, and a derived file
// needs no such care. Where the swap is not known, and for a durable file
// (synced anyway), a rename.
static bool put_in_place(int dir, const char *temp, const char *base, unsigned flags) {
    if ((flags & FILE_DURABLE) == 0 && renameat2(dir, temp, dir, base, RENAME_EXCHANGE) == 0) {
        unlinkat(dir, temp, 0);  // the old file; a run killed first leaves it to the next
        return true;
    }
    return renameat(dir, temp, dir, base) == 0;
}

static void dir_sync(int dir) {
    int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// How a replacement ended: 0, or the errno of the step that failed (temp
// is gone then), NOT_WRITABLE when the file's own permission refused it.
enum { NOT_WRITABLE = -1 };

// Writes bytes to temp (open at fd, in place->dir) and renames it over the
// file at place, which it stands in for (*like) or which is new (null).
static int replace_whole(int fd, const Place *place, const char *temp, const void *bytes,
                         size_t len, unsigned flags, const struct stat *like, struct stat *written,
                         int *refusal) {
    bool stalled;
    struct stat now;
    bool ok = write_all(fd, bytes, len, &stalled) && fstat(fd, &now) == 0;
    int error = ok ? 0 : errno;
    *refusal = ok && like != nullptr ? writable_error(place, now.st_uid) : 0;
    if (*refusal != 0) {
        ok = false;
        error = NOT_WRITABLE;
    } else if (ok && like != nullptr) {
        temp_match(fd, &now, like);
    } else if (ok) {
        file_give_away(fd, &now);
    }
    if (ok && (flags & FILE_DURABLE) != 0 && fsync(fd) != 0) {
        ok = false;
        error = errno;
    }
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && !put_in_place(place->dir, temp, place->base, flags)) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        unlinkat(place->dir, temp, 0);
        return error != 0 ? error : EIO;
    }
    if (written != nullptr) {
        *written = now;
    }
    if (flags & FILE_DURABLE) {
        dir_sync(place->dir);
    }
    return 0;
}

// Writes the file at place (path as the caller named it) as file_write
// does.
static bool write_placed(const char *path, const Place *place, const void *bytes, size_t len,
                         unsigned flags, Failure *failure, struct stat *written) {
    const struct stat *st = &place->st;
    bool exists = st->st_mode != 0;
    bool in_place_ok = (flags & FILE_WHOLE_ONLY) == 0;
    if (exists && S_ISDIR(st->st_mode)) {
        failure_note(failure, path, EISDIR);
        return false;
    }
    if (exists && !S_ISREG(st->st_mode) && !in_place_ok) {
        failure_note(failure, path, EINVAL);
        return false;
    }
    if (exists && (!S_ISREG(st->st_mode) || st->st_nlink > 1) && in_place_ok) {
        return write_in_place(path, place, bytes, len, failure);
    }
    if (place->dir < 0) {
        failure_note(failure, path, ENOENT);  // its directory is missing
        return false;
    }
    char temp[FILE_PATH_CAP];       // its name in the directory
    char temp_text[FILE_PATH_CAP];  // and its path, for a message
    int n = std::snprintf(temp, sizeof temp, "%s" FILE_TEMP_SUFFIX, place->base);
    int shown = std::snprintf(temp_text, sizeof temp_text, "%s" FILE_TEMP_SUFFIX, place->text);
    if (shown < 0 || static_cast<size_t>(shown) >= sizeof temp_text) {
        n = -1;  // a name too long for any path
    }
    int fd = n >= 0 && static_cast<size_t>(n) < sizeof temp
                 ? temp_create(place->dir, temp, exists ? st : nullptr)
                 : (errno = ENAMETOOLONG, -1);
    if (fd < 0) {
        int error = errno;
        if (exists && in_place_ok) {
            return write_in_place(path, place, bytes, len, failure);
        }
        // Something standing in the temporary file's place is named; else
        // the file, with the reason its directory gave.
        failure_note(failure, error == EEXIST ? temp_text : path, error);
        return false;
    }
    int refusal = 0;
    int error =
        replace_whole(fd, place, temp, bytes, len, flags, exists ? st : nullptr, written, &refusal);
    if (error == 0) {
        return true;
    }
    if (error == NOT_WRITABLE) {
        failure_note(failure, path, refusal);
        return false;
    }
    // Out of room for a second copy: in place, the old file stays whole
    // where the new one does not fit either.
    if (exists && in_place_ok && (error == ENOSPC || error == EDQUOT)) {
        return write_in_place(path, place, bytes, len, failure);
    }
    failure_note(failure, in_place_ok ? path : temp_text, error);
    return false;
}

bool file_write(const char *path, const void *bytes, size_t len, unsigned flags, Failure *failure,
                struct stat *written) {
    Place place;
    bool ok = place_find(path, true, &place, failure) &&
              write_placed(path, &place, bytes, len, flags, failure, written);
    place_close(&place);
    return ok;
}
