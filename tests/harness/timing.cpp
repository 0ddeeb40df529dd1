/*
 * Reads the monotonic clock, which changes to the system date do not move, and stretches deadlines
 * by one factor worked out on first use.
 */
#include "harness/timing.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>

#ifndef QUORVEL_TEST_TIME_SCALE
#define QUORVEL_TEST_TIME_SCALE 1
#endif

double now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

static double time_scale() {
    double scale = QUORVEL_TEST_TIME_SCALE;
    const char *extra = std::getenv("QUORVEL_TEST_TIME_SCALE");
    if (extra != nullptr) {
        // Text that is not a number gives 0 and is ignored like 0.5; a compiled-in 5 with "2" here
        // gives 10.
        double factor = std::strtod(extra, nullptr);
        if (factor > 1) {
            scale *= factor;
        }
    }
    return scale;
}

double scaled_seconds(double seconds) {
    static const double scale = time_scale();
    return seconds * scale;
}

int scaled_ms(int ms) {
    return static_cast<int>(scaled_seconds(ms));
}

void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep() stores the time left in ts, so the loop sleeps only the
    // remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
