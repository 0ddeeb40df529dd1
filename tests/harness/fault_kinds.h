// The kinds of call that the fault library (harness/fault_preload.cpp)
// counts and can make fail, shared by the library and the tests that load
// it. Each kind gathers the C library's entry points of one operation, as
// the program and SQLite call them:
//
//   open       open, open64, openat, openat64, fopen, fopen64, openat2 (by syscall)
//   read       read, pread, pread64 (not on standard input, output or error)
//   write      write (not on standard input, output or error)
//   pwrite     pwrite, pwrite64
//   fsync      fsync, fdatasync
//   close      close (the descriptor is closed all the same, as Linux does)
//   stat       stat, lstat, fstat, fstatat and their 64-bit names
//   statfs     statfs, fstatfs and their 64-bit names
//   readlink   readlink, readlinkat
//   rename     rename, renameat, renameat2
//   unlink     unlink, unlinkat
//   ftruncate  ftruncate, ftruncate64
//   fallocate  fallocate, fallocate64
//   mmap       mmap, mmap64, mremap
//   malloc     malloc, calloc, realloc (operator new comes here too)
//   lock       fcntl and fcntl64 setting or clearing a lock
//   access     access, faccessat
//   realpath   realpath
//
// The library is told what to do by its environment, which only it reads
// (the program never does):
//
//   FAULT_AT=KIND:N:ERRNO   the Nth call of KIND (from 1) fails with ERRNO
//   FAULT_AT=KIND:N:ERRNO:SUFFIX
//                           the Nth of those calls of KIND that concern a
//                           path ending in SUFFIX (the path the call names,
//                           or the file its descriptor has open; a rename's
//                           is its target) fails with ERRNO
//   FAULT_COUNTS=PATH       a file of FAULT_KINDS 64-bit counters, one per
//                           kind, that every call adds to
//   FAULT_NOTE=PATH         the call that failed is told there: its kind, its
//                           number and its path, on a line
//   FAULT_CLOCK=SECONDS     the real-time clock stands at SECONDS (Unix time)
#pragma once

enum FaultKind {
    FAULT_OPEN,
    FAULT_READ,
    FAULT_WRITE,
    FAULT_PWRITE,
    FAULT_FSYNC,
    FAULT_CLOSE,
    FAULT_STAT,
    FAULT_STATFS,
    FAULT_READLINK,
    FAULT_RENAME,
    FAULT_UNLINK,
    FAULT_FTRUNCATE,
    FAULT_FALLOCATE,
    FAULT_MMAP,
    FAULT_MALLOC,
    FAULT_LOCK,
    FAULT_ACCESS,
    FAULT_REALPATH,
    FAULT_KINDS
};

// The names FAULT_AT takes, in the order of FaultKind.
static const char *const FAULT_KIND_NAMES[FAULT_KINDS] = {
    "open",   "read",   "write",     "pwrite",    "fsync", "close",  "stat", "statfs", "readlink",
    "rename", "unlink", "ftruncate", "fallocate", "mmap",  "malloc", "lock", "access", "realpath"};
