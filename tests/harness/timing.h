// Time in the tests: one monotonic clock, and the one scale that every
// deadline of the harness goes through.
#pragma once

// Seconds on the monotonic clock, from an arbitrary start.
double now_seconds();

// A deadline of seconds stretched for the build under test: by
// QUORVEL_TEST_TIME_SCALE as compiled in (CMake sets it for the sanitizer
// build, which runs several times slower), times the environment variable
// of that name when it is set to a number above 1 (for a slow machine).
double scaled_seconds(double seconds);

// The same in whole milliseconds.
int scaled_ms(int ms);

// Sleeps ms milliseconds, for a test whose subject is a gap in time (keys
// typed apart, say): nothing in the program marks a moment to wait for.
// Where a condition can be waited on, wait on it instead.
void sleep_ms(int ms);
