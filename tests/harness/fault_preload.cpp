// The fault library: preloaded (LD_PRELOAD) into a run of the real
// executable, it stands between the program (and SQLite, which calls the
// same C library) and the C library's file, memory and clock calls. Every
// call of a kind (harness/fault_kinds.h) is counted, and the one call the
// environment names fails with the errno it names, without reaching the
// C library, so that a test can make the Nth write, rename or allocation
// of a run fail and see what the run does about it. The clock can be held
// at one second, so that two runs of the same scenario write the same
// bytes.
//
// Only the tests build it and only their runs load it: nothing of it is in
// the program, and the program reads none of its environment.
//
// It must work before the C library has finished starting and from inside
// the allocator, so it allocates nothing, takes no lock, throws nothing
// and touches no C++ library state: the real functions are looked up with
// dlsym (which may allocate: the allocator below never needs dlsym), the
// settings are read once, the counters live in a file mapped shared so
// that a run that ends in any way has counted every call.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "harness/fault_kinds.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
}

namespace {

enum {
    SUFFIX_CAP = 256,  // FAULT_AT's path suffix and its terminator
    NAME_CAP = 4096,   // a path a descriptor names, and its terminator
};

struct Settings {
    int state;  // 0 not read yet, 1 being read, 2 read
    int kind;   // the kind that fails, or -1
    uint64_t at;
    int error;
    char suffix[SUFFIX_CAP];  // "" for any call, else only calls on paths that end so
    uint64_t matched;         // calls of the kind on such paths so far
    uint64_t *counts;         // FAULT_KINDS counters
    const char *note;         // FAULT_NOTE, or null
    bool clock_held;
    time_t clock;
};

// The counters when no file is named for them.
uint64_t own_counts[FAULT_KINDS];

Settings settings = {0, -1, 0, 0, "", 0, own_counts, nullptr, false, 0};

// While the library looks a function up, what dlsym calls is its own.
bool resolving = false;

// The real function of name, looked up once into *slot.
void *real(void **slot, const char *name) {
    if (*slot == nullptr) {
        resolving = true;
        *slot = dlsym(RTLD_NEXT, name);
        resolving = false;
    }
    return *slot;
}

#define REAL(type, name)                \
    static void *name##_slot = nullptr; \
    auto real_##name = reinterpret_cast<type>(real(&name##_slot, #name))

// Digits of text as a number, *end past them.
uint64_t number_of(const char *text, const char **end) {
    uint64_t n = 0;
    while (*text >= '0' && *text <= '9') {
        n = n * 10 + static_cast<uint64_t>(*text - '0');
        text++;
    }
    *end = text;
    return n;
}

// FAULT_AT=KIND:N:ERRNO[:SUFFIX].
void read_fault(const char *text) {
    const char *colon = strchr(text, ':');
    if (colon == nullptr) {
        return;
    }
    size_t len = static_cast<size_t>(colon - text);
    for (int k = 0; k < FAULT_KINDS; k++) {
        if (strlen(FAULT_KIND_NAMES[k]) != len || strncmp(FAULT_KIND_NAMES[k], text, len) != 0) {
            continue;
        }
        const char *end;
        uint64_t at = number_of(colon + 1, &end);
        if (*end != ':' || at == 0) {
            return;
        }
        settings.at = at;
        settings.error = static_cast<int>(number_of(end + 1, &end));
        if (*end == ':') {
            snprintf(settings.suffix, sizeof settings.suffix, "%s", end + 1);
        }
        settings.kind = k;
    }
}

// The counters' file, mapped by the C library's own functions: the
// library's calls are not the program's, and are not counted.
uint64_t *map_counts(const char *path) {
    REAL(int (*)(const char *, int, ...), open);
    REAL(void *(*)(void *, size_t, int, int, int, off_t), mmap);
    REAL(int (*)(int), close);
    int fd = real_open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    void *p = real_mmap(nullptr, sizeof(uint64_t) * FAULT_KINDS, PROT_READ | PROT_WRITE, MAP_SHARED,
                        fd, 0);
    real_close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<uint64_t *>(p);
}

void settings_read() {
    settings.state = 1;
    const char *at = getenv("FAULT_AT");
    if (at != nullptr) {
        read_fault(at);
    }
    const char *counts = getenv("FAULT_COUNTS");
    uint64_t *mapped = counts != nullptr ? map_counts(counts) : nullptr;
    if (mapped != nullptr) {
        settings.counts = mapped;
    }
    settings.note = getenv("FAULT_NOTE");
    const char *clock = getenv("FAULT_CLOCK");
    if (clock != nullptr) {
        const char *end;
        settings.clock = static_cast<time_t>(number_of(clock, &end));
        settings.clock_held = true;
    }
    settings.state = 2;
}

// Whether the settings are in place (read now if not yet). The sanitizer's
// runtime calls the clock before the environment is set up: the settings
// wait for it, and calls until then pass uncounted.
bool ready() {
    if (settings.state == 0 && environ != nullptr) {
        settings_read();
    }
    return settings.state == 2;
}

__attribute__((constructor)) void fault_start() {
    ready();
}

// What the call is about: path, or the file that fd names, into name
// (capacity NAME_CAP); "" when neither is known.
void name_of(const char *path, int fd, char *name) {
    name[0] = '\0';
    if (path != nullptr) {
        snprintf(name, NAME_CAP, "%s", path);
        return;
    }
    if (fd < 0) {
        return;
    }
    REAL(ssize_t(*)(const char *, char *, size_t), readlink);
    char link[32];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = real_readlink(link, name, NAME_CAP - 1);
    name[n > 0 ? n : 0] = '\0';
}

bool ends_with(const char *text, const char *end) {
    size_t len = strlen(text);
    size_t end_len = strlen(end);
    return len >= end_len && strcmp(text + len - end_len, end) == 0;
}

// Writes "KIND N NAME" to the FAULT_NOTE file, for a test's message.
void note_fault(int kind, uint64_t n, const char *name) {
    char line[NAME_CAP + 64];
    int len = snprintf(line, sizeof line, "%s %llu %s\n", FAULT_KIND_NAMES[kind],
                       static_cast<unsigned long long>(n), name);
    REAL(int (*)(const char *, int, ...), open);
    REAL(ssize_t(*)(int, const void *, size_t), write);
    REAL(int (*)(int), close);
    int fd = real_open(settings.note, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0 && len > 0) {
        real_write(fd, line, static_cast<size_t>(len) < sizeof line ? static_cast<size_t>(len) : 0);
    }
    if (fd >= 0) {
        real_close(fd);
    }
}

// Counts a call of kind on path (or descriptor fd; neither for memory):
// true when it is the one that fails, with errno set. Calls made while the
// library reads its settings or looks a function up pass uncounted.
bool fails(int kind, const char *path = nullptr, int fd = -1) {
    if (!ready() || resolving) {
        return false;
    }
    uint64_t n = __atomic_add_fetch(&settings.counts[kind], 1, __ATOMIC_RELAXED);
    if (kind != settings.kind) {
        return false;
    }
    char name[NAME_CAP];
    bool named = settings.suffix[0] != '\0' || settings.note != nullptr;
    if (named) {
        name_of(path, fd, name);
    }
    if (settings.suffix[0] != '\0') {
        if (!ends_with(name, settings.suffix)) {
            return false;
        }
        n = ++settings.matched;
    }
    if (n != settings.at) {
        return false;
    }
    if (settings.note != nullptr) {
        note_fault(kind, n, name);
    }
    errno = settings.error;
    return true;
}

// Standard input, output and error are the terminal's, not a file's.
bool file_fd(int fd) {
    return fd > 2;
}

bool lock_command(int cmd) {
    return cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW;
}

mode_t mode_arg(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

// The definitions below stand in for the C library's: each has its
// declaration's type, under names of this file's own.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

// ---------------------------------------------------------------------------
// open

int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    REAL(int (*)(const char *, int, ...), open);
    return fails(FAULT_OPEN, path) ? -1 : real_open(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    REAL(int (*)(const char *, int, ...), open64);
    return fails(FAULT_OPEN, path) ? -1 : real_open64(path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    REAL(int (*)(int, const char *, int, ...), openat);
    return fails(FAULT_OPEN, path) ? -1 : real_openat(dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    REAL(int (*)(int, const char *, int, ...), openat64);
    return fails(FAULT_OPEN, path) ? -1 : real_openat64(dir, path, flags, mode);
}

FILE *fopen(const char *path, const char *how) {
    REAL(FILE * (*)(const char *, const char *), fopen);
    return fails(FAULT_OPEN, path) ? nullptr : real_fopen(path, how);
}

FILE *fopen64(const char *path, const char *how) {
    REAL(FILE * (*)(const char *, const char *), fopen64);
    return fails(FAULT_OPEN, path) ? nullptr : real_fopen64(path, how);
}

// openat2 has no function of its own in the C library: the program makes
// the system call. Every other system call passes through untouched.
long syscall(long number, ...) noexcept {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long &arg : a) {
        arg = va_arg(ap, long);
    }
    va_end(ap);
    // openat2's second argument is the path, passed as a number.
    const char *path = reinterpret_cast<const char *>(a[1]);  // NOLINT(performance-no-int-to-ptr)
    if (number == SYS_openat2 && fails(FAULT_OPEN, path)) {
        return -1;
    }
    REAL(long (*)(long, ...), syscall);
    return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// ---------------------------------------------------------------------------
// read, write

ssize_t read(int fd, void *buf, size_t len) {
    REAL(ssize_t(*)(int, void *, size_t), read);
    return file_fd(fd) && fails(FAULT_READ, nullptr, fd) ? -1 : real_read(fd, buf, len);
}

ssize_t pread(int fd, void *buf, size_t len, off_t at) {
    REAL(ssize_t(*)(int, void *, size_t, off_t), pread);
    return fails(FAULT_READ, nullptr, fd) ? -1 : real_pread(fd, buf, len, at);
}

ssize_t pread64(int fd, void *buf, size_t len, off64_t at) {
    REAL(ssize_t(*)(int, void *, size_t, off64_t), pread64);
    return fails(FAULT_READ, nullptr, fd) ? -1 : real_pread64(fd, buf, len, at);
}

ssize_t write(int fd, const void *buf, size_t len) {
    REAL(ssize_t(*)(int, const void *, size_t), write);
    return file_fd(fd) && fails(FAULT_WRITE, nullptr, fd) ? -1 : real_write(fd, buf, len);
}

ssize_t pwrite(int fd, const void *buf, size_t len, off_t at) {
    REAL(ssize_t(*)(int, const void *, size_t, off_t), pwrite);
    return fails(FAULT_PWRITE, nullptr, fd) ? -1 : real_pwrite(fd, buf, len, at);
}

ssize_t pwrite64(int fd, const void *buf, size_t len, off64_t at) {
    REAL(ssize_t(*)(int, const void *, size_t, off64_t), pwrite64);
    return fails(FAULT_PWRITE, nullptr, fd) ? -1 : real_pwrite64(fd, buf, len, at);
}

// ---------------------------------------------------------------------------
// fsync, close

int fsync(int fd) {
    REAL(int (*)(int), fsync);
    return fails(FAULT_FSYNC, nullptr, fd) ? -1 : real_fsync(fd);
}

int fdatasync(int fd) {
    REAL(int (*)(int), fdatasync);
    return fails(FAULT_FSYNC, nullptr, fd) ? -1 : real_fdatasync(fd);
}

// Linux frees the descriptor even when close reports an error.
int close(int fd) {
    REAL(int (*)(int), close);
    if (!fails(FAULT_CLOSE, nullptr, fd)) {
        return real_close(fd);
    }
    int error = errno;
    real_close(fd);
    errno = error;
    return -1;
}

// ---------------------------------------------------------------------------
// stat

int stat(const char *path, struct stat *st) noexcept {
    REAL(int (*)(const char *, struct stat *), stat);
    return fails(FAULT_STAT, path) ? -1 : real_stat(path, st);
}

int stat64(const char *path, struct stat64 *st) noexcept {
    REAL(int (*)(const char *, struct stat64 *), stat64);
    return fails(FAULT_STAT, path) ? -1 : real_stat64(path, st);
}

int lstat(const char *path, struct stat *st) noexcept {
    REAL(int (*)(const char *, struct stat *), lstat);
    return fails(FAULT_STAT, path) ? -1 : real_lstat(path, st);
}

int lstat64(const char *path, struct stat64 *st) noexcept {
    REAL(int (*)(const char *, struct stat64 *), lstat64);
    return fails(FAULT_STAT, path) ? -1 : real_lstat64(path, st);
}

int fstat(int fd, struct stat *st) noexcept {
    REAL(int (*)(int, struct stat *), fstat);
    return fails(FAULT_STAT, nullptr, fd) ? -1 : real_fstat(fd, st);
}

int fstat64(int fd, struct stat64 *st) noexcept {
    REAL(int (*)(int, struct stat64 *), fstat64);
    return fails(FAULT_STAT, nullptr, fd) ? -1 : real_fstat64(fd, st);
}

int fstatat(int dir, const char *path, struct stat *st, int flags) noexcept {
    REAL(int (*)(int, const char *, struct stat *, int), fstatat);
    return fails(FAULT_STAT, path[0] != '\0' ? path : nullptr, dir)
               ? -1
               : real_fstatat(dir, path, st, flags);
}

int fstatat64(int dir, const char *path, struct stat64 *st, int flags) noexcept {
    REAL(int (*)(int, const char *, struct stat64 *, int), fstatat64);
    return fails(FAULT_STAT, path[0] != '\0' ? path : nullptr, dir)
               ? -1
               : real_fstatat64(dir, path, st, flags);
}

int statfs(const char *path, struct statfs *fs) noexcept {
    REAL(int (*)(const char *, struct statfs *), statfs);
    return fails(FAULT_STATFS, path) ? -1 : real_statfs(path, fs);
}

int statfs64(const char *path, struct statfs64 *fs) noexcept {
    REAL(int (*)(const char *, struct statfs64 *), statfs64);
    return fails(FAULT_STATFS, path) ? -1 : real_statfs64(path, fs);
}

int fstatfs(int fd, struct statfs *fs) noexcept {
    REAL(int (*)(int, struct statfs *), fstatfs);
    return fails(FAULT_STATFS, nullptr, fd) ? -1 : real_fstatfs(fd, fs);
}

int fstatfs64(int fd, struct statfs64 *fs) noexcept {
    REAL(int (*)(int, struct statfs64 *), fstatfs64);
    return fails(FAULT_STATFS, nullptr, fd) ? -1 : real_fstatfs64(fd, fs);
}

// ---------------------------------------------------------------------------
// readlink, rename, unlink, access, realpath

ssize_t readlink(const char *path, char *buf, size_t len) noexcept {
    REAL(ssize_t(*)(const char *, char *, size_t), readlink);
    return fails(FAULT_READLINK, path) ? -1 : real_readlink(path, buf, len);
}

ssize_t readlinkat(int dir, const char *path, char *buf, size_t len) noexcept {
    REAL(ssize_t(*)(int, const char *, char *, size_t), readlinkat);
    return fails(FAULT_READLINK, path[0] != '\0' ? path : nullptr, dir)
               ? -1
               : real_readlinkat(dir, path, buf, len);
}

int rename(const char *from, const char *to) noexcept {
    REAL(int (*)(const char *, const char *), rename);
    return fails(FAULT_RENAME, to) ? -1 : real_rename(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) noexcept {
    REAL(int (*)(int, const char *, int, const char *), renameat);
    return fails(FAULT_RENAME, to) ? -1 : real_renameat(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) noexcept {
    REAL(int (*)(int, const char *, int, const char *, unsigned), renameat2);
    return fails(FAULT_RENAME, to) ? -1 : real_renameat2(from_dir, from, to_dir, to, flags);
}

int unlink(const char *path) noexcept {
    REAL(int (*)(const char *), unlink);
    return fails(FAULT_UNLINK, path) ? -1 : real_unlink(path);
}

int unlinkat(int dir, const char *path, int flags) noexcept {
    REAL(int (*)(int, const char *, int), unlinkat);
    return fails(FAULT_UNLINK, path) ? -1 : real_unlinkat(dir, path, flags);
}

int access(const char *path, int how) noexcept {
    REAL(int (*)(const char *, int), access);
    return fails(FAULT_ACCESS, path) ? -1 : real_access(path, how);
}

int faccessat(int dir, const char *path, int how, int flags) noexcept {
    REAL(int (*)(int, const char *, int, int), faccessat);
    return fails(FAULT_ACCESS, path) ? -1 : real_faccessat(dir, path, how, flags);
}

char *realpath(const char *path, char *out) noexcept {
    REAL(char *(*)(const char *, char *), realpath);
    return fails(FAULT_REALPATH, path) ? nullptr : real_realpath(path, out);
}

// ---------------------------------------------------------------------------
// ftruncate, fallocate, mmap, locks

int ftruncate(int fd, off_t len) noexcept {
    REAL(int (*)(int, off_t), ftruncate);
    return fails(FAULT_FTRUNCATE, nullptr, fd) ? -1 : real_ftruncate(fd, len);
}

int ftruncate64(int fd, off64_t len) noexcept {
    REAL(int (*)(int, off64_t), ftruncate64);
    return fails(FAULT_FTRUNCATE, nullptr, fd) ? -1 : real_ftruncate64(fd, len);
}

int fallocate(int fd, int mode, off_t at, off_t len) {
    REAL(int (*)(int, int, off_t, off_t), fallocate);
    return fails(FAULT_FALLOCATE, nullptr, fd) ? -1 : real_fallocate(fd, mode, at, len);
}

int fallocate64(int fd, int mode, off64_t at, off64_t len) {
    REAL(int (*)(int, int, off64_t, off64_t), fallocate64);
    return fails(FAULT_FALLOCATE, nullptr, fd) ? -1 : real_fallocate64(fd, mode, at, len);
}

void *mmap(void *at, size_t len, int prot, int flags, int fd, off_t offset) noexcept {
    REAL(void *(*)(void *, size_t, int, int, int, off_t), mmap);
    return fails(FAULT_MMAP, nullptr, fd) ? MAP_FAILED
                                          : real_mmap(at, len, prot, flags, fd, offset);
}

void *mmap64(void *at, size_t len, int prot, int flags, int fd, off64_t offset) noexcept {
    REAL(void *(*)(void *, size_t, int, int, int, off64_t), mmap64);
    return fails(FAULT_MMAP, nullptr, fd) ? MAP_FAILED
                                          : real_mmap64(at, len, prot, flags, fd, offset);
}

void *mremap(void *old, size_t old_len, size_t len, int flags, ...) noexcept {
    va_list ap;
    va_start(ap, flags);
    void *to = (flags & MREMAP_FIXED) != 0 ? va_arg(ap, void *) : nullptr;
    va_end(ap);
    REAL(void *(*)(void *, size_t, size_t, int, ...), mremap);
    return fails(FAULT_MMAP) ? MAP_FAILED : real_mremap(old, old_len, len, flags, to);
}

int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    REAL(int (*)(int, int, ...), fcntl);
    return lock_command(cmd) && fails(FAULT_LOCK, nullptr, fd) ? -1 : real_fcntl(fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    REAL(int (*)(int, int, ...), fcntl64);
    return lock_command(cmd) && fails(FAULT_LOCK, nullptr, fd) ? -1 : real_fcntl64(fd, cmd, arg);
}

// ---------------------------------------------------------------------------
// Memory: the C library's own allocator underneath, reached without dlsym.
// The sanitizer's runtime has an allocator of its own, which these would
// bypass, so the sanitizer build leaves memory alone.

#ifndef FAULT_NO_MALLOC
void *malloc(size_t size) noexcept {
    return fails(FAULT_MALLOC) ? nullptr : __libc_malloc(size);
}

void *calloc(size_t count, size_t size) noexcept {
    return fails(FAULT_MALLOC) ? nullptr : __libc_calloc(count, size);
}

void *realloc(void *p, size_t size) noexcept {
    return fails(FAULT_MALLOC) ? nullptr : __libc_realloc(p, size);
}
#endif

// ---------------------------------------------------------------------------
// The clock

time_t time(time_t *out) noexcept {
    REAL(time_t(*)(time_t *), time);
    if (!ready() || !settings.clock_held) {
        return real_time(out);
    }
    if (out != nullptr) {
        *out = settings.clock;
    }
    return settings.clock;
}

int gettimeofday(struct timeval *tv, void *tz) noexcept {
    REAL(int (*)(struct timeval *, void *), gettimeofday);
    if (!ready() || !settings.clock_held) {
        return real_gettimeofday(tv, tz);
    }
    tv->tv_sec = settings.clock;
    tv->tv_usec = 0;
    return 0;
}

int clock_gettime(clockid_t clock, struct timespec *ts) noexcept {
    REAL(int (*)(clockid_t, struct timespec *), clock_gettime);
    if (!ready() || !settings.clock_held ||
        (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE)) {
        return real_clock_gettime(clock, ts);
    }
    ts->tv_sec = settings.clock;
    ts->tv_nsec = 0;
    return 0;
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
