// Replaces operator new for the test program that includes it (include it
// in one file of a program only): allocations larger than allocation_max
// bytes fail, so that a test can run the program's code out of memory. A
// failed allocation calls the new-handler, as the library's operator new
// does; a test installs the program's own (run_out_of_memory) to take the
// path the program takes, in a death test. Under the sanitizer, whose
// runtime has an operator new of its own, QUORVEL_ASAN is defined and
// nothing is replaced.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUORVEL_ASAN 1
#endif

#ifndef QUORVEL_ASAN
static std::atomic<size_t> allocation_max{SIZE_MAX};

void *operator new(size_t size) {
    for (;;) {
        void *p = size <= allocation_max ? std::malloc(size > 0 ? size : 1) : nullptr;
        if (p != nullptr) {
            return p;
        }
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            throw std::bad_alloc();
        }
        handler();
    }
}

// GCC takes free() after this operator new for a mismatch; both are ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *p) noexcept {
    std::free(p);
}

void operator delete(void *p, size_t) noexcept {
    std::free(p);
}

#pragma GCC diagnostic pop
#endif
