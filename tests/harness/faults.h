// Runs of the built executable with the fault library preloaded
// (harness/fault_kinds.h says what it counts and how it is told): the
// environment that loads it and names the call that fails, and what it
// counted of a run.
//
//     FaultProbe probe;
//     Launch l;
//     l.env = probe.env({});                       // count only
//     launch(l);
//     uint64_t writes = probe.calls(FAULT_WRITE);
//     l.env = probe.env({FAULT_WRITE, 2, ENOSPC});  // the second write fails
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "harness/fault_kinds.h"
#include "harness/fixture.h"

// Where the runs' real-time clock stands: 2026-12-23 04:26:40 UTC.
enum : long long { FAULT_CLOCK_AT = 1798000000 };

// What one run is told: no fault (kind -1), or the at-th call of kind
// failing with error, counting only calls on paths that end in suffix
// when it is not empty.
struct FaultPlan {
    int kind = -1;
    uint64_t at = 0;
    int error = 0;
    std::string suffix;
};

// The counters and the note of the runs, in a scratch directory of their own.
class FaultProbe {
   public:
    FaultProbe();
    // The environment entries of a run under plan, the clock held at
    // FAULT_CLOCK_AT; the counters and the note start afresh.
    std::vector<std::string> env(const FaultPlan &plan) const;
    // The calls of kind the last run made.
    uint64_t calls(int kind) const;
    // The call that failed, as "KIND N PATH", or "" when none did.
    std::string note() const;

   private:
    ScratchDir dir_;
};

// The name of error ("EIO"), for test names and messages.
const char *errno_name(int error);

// Whether runs can load the library here (false when the sanitizer build
// leaves memory to its own allocator and kind is FAULT_MALLOC).
bool fault_kind_available(int kind);
