// Chosen calls of the main runs made to fail (the fault library's calls on
// one file, harness/faults.h), each with all the run does about it: its
// status, its every message, and which state each file is left in. The
// runs are checked as faults_calls.h says besides.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "faults_calls.h"

namespace {

// The state a file or the history is left in: as it was, as the whole run
// leaves it, or as the scenario's variant (from 1, in its order) leaves it.
enum Left { BEFORE = -1, AFTER = 0, VARIANT_1 = 1, VARIANT_2, VARIANT_3, VARIANT_4 };

struct Chosen {
    const char *name;
    const char *scenario;
    FaultPlan plan;
    int status;
    std::string said;                  // every "quorvel: " line, each ending in "\n"
    std::map<std::string, Left> left;  // the files left otherwise than rest
    Left plays = AFTER;
    Left rest = AFTER;  // every other file's state
    bool made = true;   // false: the call is not made at all, and nothing fails
};

const Files &files_left(const States &s, Left left) {
    if (left == BEFORE) {
        return s.before;
    }
    return left == AFTER ? s.after : s.variant_files.at(static_cast<size_t>(left) - 1);
}

const std::string &plays_left(const States &s, Left left) {
    if (left == BEFORE) {
        return s.plays_before;
    }
    return left == AFTER ? s.plays_after : s.variant_plays.at(static_cast<size_t>(left) - 1);
}

const std::string DAT = "quorvel.dat";
const std::string ANS = "quorvel.ans";
const std::string ASC = "quorvel.asc";
const std::string FEED = "www/feed.json";

const std::vector<Chosen> &chosen() {
    static const std::vector<Chosen> rows = {
        // A bulletin's temporary file that the full disk refuses: the
        // bulletin is written in place, where its old bytes had room.
        {"FullDiskBulletinWrittenInPlace",
         "DoorRun",
         {FAULT_WRITE, 1, ENOSPC, "quorvel.ans.tmp"},
         0,
         "",
         {}},
        {"FeedNotWritten",
         "DoorRun",
         {FAULT_WRITE, 1, EIO, "feed.json.tmp"},
         3,
         "quorvel: cannot write {dir}www/feed.json: Input/output error\n",
         {{FEED, BEFORE}}},
        {"BulletinNotClosed",
         "DoorRun",
         {FAULT_CLOSE, 1, EIO, "quorvel.asc.tmp"},
         3,
         "quorvel: cannot write {dir}quorvel.asc: Input/output error\n",
         {{ASC, BEFORE}}},
        // The count is in place before the sort; a sort that cannot put its
        // file in place leaves the counted file, and the outputs show it.
        {"SortNotRenamed",
         "DoorRun",
         {FAULT_RENAME, 1, EIO, DAT},
         3,
         "quorvel: cannot write {dir}quorvel.dat.tmp: Input/output error\n",
         {{DAT, VARIANT_1}, {ANS, VARIANT_1}, {ASC, VARIANT_1}, {FEED, VARIANT_1}}},
        {"SortNotSynced",
         "DoorRun",
         {FAULT_FSYNC, 1, EIO, "quorvel.dat.tmp"},
         3,
         "quorvel: cannot write {dir}quorvel.dat.tmp: Input/output error\n",
         {{DAT, VARIANT_1}, {ANS, VARIANT_1}, {ASC, VARIANT_1}, {FEED, VARIANT_1}}},
        // A swap that the file system does not offer: a plain rename.
        {"BulletinSwapFallsBackToARename", "DoorRun", {FAULT_RENAME, 1, EINVAL, ANS}, 0, "", {}},
        {"CountNotWritten",
         "DoorRun",
         {FAULT_PWRITE, 1, EIO, DAT},
         3,
         "quorvel: cannot write {dir}quorvel.dat: Input/output error\n",
         {{DAT, BEFORE}, {ANS, BEFORE}, {ASC, BEFORE}, {FEED, BEFORE}},
         BEFORE},
        // The editor counts the entries as it starts, from the size of the
        // file it opens; a count that could not be had is no empty list, to
        // be given a first entry. The session goes on with no entry to
        // modify, and is hung up.
        {"EditorCountUnreadMakesNoEntry",
         "EditorSave",
         {FAULT_OPEN, 2, EIO, DAT},
         128 + SIGHUP,
         "quorvel: cannot read {dir}quorvel.dat: Input/output error\n",
         {},
         BEFORE,
         BEFORE},
        // An entry whose screen cannot be read is not shown as the one
        // listed last, whose change a tag typed there would become.
        {"EditorEntryUnreadLeavesItsScreen",
         "EditorSave",
         {FAULT_READ, 3, EIO, DAT},
         128 + SIGHUP,
         "quorvel: cannot read {dir}quorvel.dat: Input/output error\n",
         {},
         BEFORE,
         BEFORE},
        // A change made from a reading of the file under the lock that
        // failed is not made: the tag stays, the count typed next is set.
        {"EditorChangeFromAFailedReadingNotMade",
         "EditorSave",
         {FAULT_READ, 4, EIO, DAT},
         3,
         "quorvel: cannot write {dir}quorvel.dat: Input/output error\n",
         {},
         BEFORE,
         VARIANT_3},
        // The bulletins after the session show the tally read once more;
        // a reading that failed writes none of them.
        {"EditorTallyUnreadWritesNoBulletin",
         "EditorSave",
         {FAULT_READ, 10, EIO, DAT},
         3,
         "quorvel: cannot read {dir}quorvel.dat: Input/output error\n",
         {{ANS, BEFORE}, {ASC, BEFORE}}},
        // The add, whose place is after the records read under the lock,
        // wrote its entry over the first door when that reading failed.
        {"EditorAddFromAFailedReadingNotMade",
         "EditorAddDelete",
         {FAULT_READ, 3, EIO, DAT},
         128 + SIGHUP,
         "quorvel: cannot write {dir}quorvel.dat: Input/output error\n",
         {},
         BEFORE,
         BEFORE},
        {"EditorDeleteFromAFailedReadingNotMade",
         "EditorAddDelete",
         {FAULT_READ, 5, EIO, DAT},
         3,
         "quorvel: cannot write {dir}quorvel.dat: Input/output error\n",
         {},
         AFTER,
         VARIANT_1},
        // A file beside the history that could not be opened or looked at
        // is told with the system's reason alone; said to be no regular
        // file of its owner, a log of committed plays might be removed.
        {"LogUnopenedToldWithTheReasonAlone",
         "DoorRun",
         {FAULT_OPEN, 1, EMFILE, "quorvel.db-wal"},
         3,
         "quorvel: cannot read {dir}quorvel.db-wal: Too many open files\n",
         {{FEED, VARIANT_3}}},
        {"HistoryUnlookedAtBesideItsLogNamesTheHistory",
         "DoorRun",
         {FAULT_STAT, 9, EIO, "quorvel.db"},
         3,
         "quorvel: cannot read {dir}quorvel.db: Input/output error\n",
         {{FEED, VARIANT_3}}},
        // A read of the log that failed in the check after a repair made
        // SQLite call the file malformed: a second look finds it whole.
        {"CheckAfterARepairReadFailedOnceIsNoDamage",
         "CheckRepair",
         {FAULT_READ, 8, EIO, "quorvel.db-wal"},
         0,
         "",
         {}},
        // Deleting the last entry removes the entry file; a removal that
        // failed was told as done.
        {"EditorLastEntryNotRemoved",
         "EditorDeleteLast",
         {FAULT_UNLINK, 1, EIO, DAT},
         3,
         "quorvel: cannot write {dir}quorvel.dat: Input/output error\n",
         {},
         BEFORE,
         BEFORE},
        // A door-list command whose reading of the file failed said there
        // was no such door.
        {"ScriptRenameFromAFailedReadingIsNoMissingDoor",
         "ScriptRename",
         {FAULT_READ, 2, EIO, DAT},
         3,
         "quorvel: cannot read {dir}quorvel.dat: Input/output error\n",
         {},
         BEFORE,
         BEFORE},
        // A door run reads the entry file in one read: the image has room for
        // what fstat said and one record more, so a read that stops short
        // is the end.
        {"EntryFileReadInOneRead",
         "DoorRun",
         {FAULT_READ, 2, EIO, DAT},
         0,
         "",
         {},
         AFTER,
         AFTER,
         false},
    };
    return rows;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) {
        text += line + "\n";
    }
    return text;
}

class FaultChosen : public testing::TestWithParam<size_t> {};

TEST_P(FaultChosen, RunDoesWhatItsRowSays) {
    const Chosen &row = chosen()[GetParam()];
    const Scenario &sc = scenario_named(row.scenario);
    ProgramDir dir;
    States s = states_of(sc, dir.path());
    files_put(dir.path(), s.before);
    FaultProbe probe;
    Ran ran = run_in(dir.path(), sc.run, probe.env(row.plan));
    EXPECT_EQ(probe.note() != "", row.made)
        << (row.made ? "the call to fail was never made" : "a call the run needs not was made");
    EXPECT_EQ(ran.status, row.status) << escape_bytes(ran.transcript);
    EXPECT_EQ(joined(ran.said), replace_dir(row.said, dir.path()));
    Files now = files_of(dir.path());
    for (const auto &f : s.files) {
        if (history_file(f.first)) {
            continue;
        }
        auto it = row.left.find(f.first);
        Left left = it == row.left.end() ? row.rest : it->second;
        EXPECT_EQ(escape_bytes(state_of(now, f.first)),
                  escape_bytes(state_of(files_left(s, left), f.first)))
            << f.first << " should be left in state " << left;
    }
    EXPECT_EQ(plays_of(dir.path() + "quorvel.db"), plays_left(s, row.plays));
    files_put(dir.path(), s.before);
    ran = run_in(dir.path(), sc.run, probe.env(row.plan));
    expect_sound(sc, s, dir.path(), ran, probe.note());
}

std::vector<size_t> row_numbers() {
    std::vector<size_t> numbers;
    for (size_t i = 0; i < chosen().size(); i++) {
        numbers.push_back(i);
    }
    return numbers;
}

std::string row_name(const testing::TestParamInfo<size_t> &info) {
    return chosen()[info.param].name;
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultChosen, testing::ValuesIn(row_numbers()), row_name);

}  // namespace
