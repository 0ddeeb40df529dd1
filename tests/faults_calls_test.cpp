// Faults the machine cannot make, made: the main runs with the fault
// library preloaded, each call of each kind made to fail in turn, from the
// first to the last the run makes, and each run checked as faults_calls.h
// says.
#include "faults_calls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Every call in turn

// One scenario, one kind of call failing with error, and which of the
// calls: the shard-th of every shards (from 0), so that the thousands of
// allocations are swept by several tests at once.
struct Sweep {
    size_t scenario;
    int kind;
    int error;
    uint64_t shard;
    uint64_t shards;
};

std::string sweep_name(const testing::TestParamInfo<Sweep> &info) {
    const Sweep &p = info.param;
    std::string name = std::string(scenarios()[p.scenario].name) + "_" + FAULT_KIND_NAMES[p.kind] +
                       "_" + errno_name(p.error);
    if (p.shards > 1) {
        name += "_" + std::to_string(p.shard + 1) + "of" + std::to_string(p.shards);
    }
    return name;
}

class FaultCalls : public testing::TestWithParam<Sweep> {};

TEST_P(FaultCalls, EachCallFailingInTurnIsToldAndLosesNothing) {
    const Sweep &p = GetParam();
    if (!fault_kind_available(p.kind)) {
        GTEST_SKIP() << "the sanitizer build keeps its own allocator";
    }
    const Scenario &sc = scenarios()[p.scenario];
    ProgramDir dir;
    States s = states_of(sc, dir.path());
    // The editor's session takes a third of a second, so of its thousands
    // of allocations a hundred, evenly spread, fail.
    uint64_t stride = p.shards;
    if (!sc.run.steps.empty() && p.kind == FAULT_MALLOC) {
        stride *= std::max<uint64_t>(1, s.calls[p.kind] / 100 / p.shards);
    }
    FaultProbe probe;
    for (uint64_t n = 1 + p.shard; n <= s.calls[p.kind]; n += stride) {
        files_put(dir.path(), s.before);
        Ran ran = run_in(dir.path(), sc.run, probe.env({p.kind, n, p.error, ""}));
        SCOPED_TRACE(std::string(FAULT_KIND_NAMES[p.kind]) + " " + std::to_string(n) + " of " +
                     std::to_string(s.calls[p.kind]) + " failed (" + probe.note() +
                     "); the run said: " + escape_bytes(ran.transcript));
        expect_sound(sc, s, dir.path(), ran, probe.note());
        if (testing::Test::HasFailure()) {
            return;  // the first fault found is the one to mend
        }
    }
}

std::vector<Sweep> sweeps(bool slow) {
    const struct {
        int kind;
        int error;
    } FAULTS[] = {
        {FAULT_OPEN, EMFILE},   {FAULT_READ, EIO},         {FAULT_WRITE, ENOSPC},
        {FAULT_WRITE, EIO},     {FAULT_PWRITE, EIO},       {FAULT_FSYNC, EIO},
        {FAULT_CLOSE, EIO},     {FAULT_STAT, EIO},         {FAULT_STATFS, EIO},
        {FAULT_READLINK, EIO},  {FAULT_RENAME, EIO},       {FAULT_UNLINK, EIO},
        {FAULT_FTRUNCATE, EIO}, {FAULT_FALLOCATE, ENOSPC}, {FAULT_MMAP, ENOMEM},
        {FAULT_MALLOC, ENOMEM}, {FAULT_LOCK, ENOLCK},      {FAULT_ACCESS, EIO},
        {FAULT_REALPATH, EIO},
    };
    std::vector<Sweep> out;
    for (size_t i = 0; i < scenarios().size(); i++) {
        bool on_terminal = !scenarios()[i].run.steps.empty();
        for (const auto &f : FAULTS) {
            // A lock refused in SQLite's shared memory makes it try again
            // for ten seconds (below the busy wait, which cannot cut it).
            bool long_runs = on_terminal || f.kind == FAULT_MALLOC || f.kind == FAULT_LOCK;
            uint64_t shards = f.kind == FAULT_MALLOC ? 4 : 1;
            for (uint64_t shard = 0; shard < shards && long_runs == slow; shard++) {
                out.push_back({i, f.kind, f.error, shard, shards});
            }
        }
    }
    return out;
}

// Runs without a terminal, and kinds of few calls, in the quick loop; the
// editor's sessions and the thousands of allocations are slow.
INSTANTIATE_TEST_SUITE_P(Quick, FaultCalls, testing::ValuesIn(sweeps(false)), sweep_name);
INSTANTIATE_TEST_SUITE_P(Slow, FaultCalls, testing::ValuesIn(sweeps(true)), sweep_name);

}  // namespace
