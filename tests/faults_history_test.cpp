// The play history among other users, as whole runs of the built
// executable: what another user, or a careless one, puts beside the
// history's database (its journal, its log, its shared memory) is never
// used, replayed or waited for; every such run counts its use, says why
// the history was not written and leaves every file as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "faults_rows.h"
#include "harness/fixture.h"
#include "harness/process.h"

namespace {

const uid_t DOOR_USER = 4242;  // the board's door user, by number
const uid_t OTHER = 65534;     // another local user

std::string be32(uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; i++) {
        bytes[i] = static_cast<char>(value >> (24 - 8 * i));
    }
    return bytes;
}

// A hot journal as a writer of a transaction over several databases
// leaves it when it dies: a header that makes the database one page long,
// no pages, and the name of its super-journal, which SQLite deletes once
// the journal is played back (when no other journal names it).
std::string hot_journal(const std::string &super) {
    const std::string magic("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
    std::string journal = magic + be32(0) + be32(0) + be32(1) + be32(512) + be32(4096);
    journal.resize(512, '\0');
    uint32_t sum = 0;
    for (unsigned char c : super) {
        sum += c;
    }
    return journal + be32(0x40000000 / 4096 + 1) + super +
           be32(static_cast<uint32_t>(super.size())) + be32(sum) + magic;
}

// Setups, each given the program directory (ending in "/").
DirStep owned_by(const std::string &name, uid_t owner) {
    return [=](const std::string &dir) {
        ASSERT_EQ(lchown((dir + name).c_str(), owner, owner), 0) << name;
    };
}

DirStep fifo(const std::string &name, uid_t owner) {
    return both(make_fifo(name), owned_by(name, owner));
}

DirStep hard_link(const std::string &name, const std::string &target) {
    return [=](const std::string &dir) {
        ASSERT_EQ(link((dir + target).c_str(), (dir + name).c_str()), 0) << name;
    };
}

const std::string REFUSED =
    "; SQLite's files beside the history must be regular files of its owner";

// One planting beside a history of three plays, the run's arguments, and
// what it must say. The run counts its use, waits for nothing, and leaves
// the database, the private notes and what was planted as they were.
struct SideRow {
    const char *name;
    const char *side;  // the name planted
    DirStep plant;
    std::vector<std::string> args;
    std::string err;  // the whole of standard error; "{dir}" is the program directory
};

// The history of three plays, folded into the database by a connection of
// the test's own that closes last (as the sqlite3 shell's does), so that
// no log or shared memory is left beside it.
void three_plays(const ProgramDir &dir, uid_t uid) {
    for (int i = 0; i < 3; i++) {
        Launch l;
        l.program = dir.program;
        l.args = {"-t", "A"};
        l.uid = uid;
        ASSERT_EQ(launch(l).status, 0);
    }
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("quorvel.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "SELECT count(*) FROM plays", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    ASSERT_FALSE(file_exists(dir.file("quorvel.db-wal")));
}

// What lies at a name: its kind, owner, inode, size and, for a regular
// file, its bytes (a FIFO is not read).
std::string what_is_at(const std::string &path) {
    struct stat st = {};
    if (lstat(path.c_str(), &st) != 0) {
        return "nothing";
    }
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                       std::to_string(st.st_ino) + " " + std::to_string(st.st_size);
    // The bytes as a checksum, so that a failure does not print the file.
    uint64_t sum = 0;
    for (unsigned char c : S_ISREG(st.st_mode) ? read_file(path) : "") {
        sum = sum * 31 + c;
    }
    return what + " " + std::to_string(sum);
}

void run_side_rows(const std::vector<SideRow> &rows) {
    bool root = geteuid() == 0;
    for (const SideRow &row : rows) {
        SCOPED_TRACE(row.name);
        ProgramDir dir;
        dir.put(ABC);
        // As root the run is the door user's, in a program directory of
        // its own that the board's users share, sticky as such a directory is.
        uid_t uid = root ? DOOR_USER : 0;
        if (root) {
            ASSERT_EQ(chown(dir.path().c_str(), DOOR_USER, DOOR_USER), 0);
            ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
            ASSERT_EQ(chown(dir.dat().c_str(), DOOR_USER, DOOR_USER), 0);
        }
        three_plays(dir, uid);
        write_file(dir.file("notes"), "private");
        if (root) {
            ASSERT_EQ(chown(dir.file("notes").c_str(), uid, uid), 0);
        }
        const std::string db = read_file(dir.file("quorvel.db"));
        row.plant(dir.path());
        const std::string planted = what_is_at(dir.file(row.side));
        Launch l;
        l.program = dir.program;
        l.uid = uid;
        l.limit_seconds = 15;  // a run that blocks is killed and fails here
        for (const std::string &arg : row.args) {
            l.args.push_back(replace_dir(arg, dir.path()));
        }
        RunResult r = launch(l);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, replace_dir(row.err, dir.path()));
        EXPECT_EQ(read_file(dir.file("notes")), "private");
        EXPECT_TRUE(read_file(dir.file("quorvel.db")) == db) << "the database was changed";
        EXPECT_EQ(what_is_at(dir.file(row.side)), planted);
        int32_t counted = -1;
        for (const Entry &e : dir.stored()) {
            counted = e.tag == "A" ? e.count : counted;
        }
        EXPECT_EQ(counted, row.args[0] == "-t" ? 5 : 4) << "the use is counted";
    }
}

DirStep planted_journal(uid_t owner) {
    return [owner](const std::string &dir) {
        const std::string journal = dir + "quorvel.db-journal";
        write_file(journal, hot_journal(dir + "notes"));
        ASSERT_EQ(lchown(journal.c_str(), owner, owner), 0);
        ASSERT_EQ(chmod(journal.c_str(), 0666), 0);  // so that the door user may roll back from it
    };
}

std::string refused(const std::string &verb, const std::string &side, const std::string &what) {
    return "quorvel: cannot " + verb + " {dir}" + side + ": " + what +
           "; SQLite's files beside the history must be regular files of its owner\n";
}

}  // namespace

const std::vector<std::string> DOOR_RUN = {"-t", "A"};
const std::string JOURNAL = "quorvel.db-journal", WAL = "quorvel.db-wal", SHM = "quorvel.db-shm";

// Whatever lies at the journal's, the log's or the shared memory's name is
// looked at before SQLite may use it: a FIFO does not block the run, a
// link is not followed (not even the run's own user's), a second name of
// another file is not written through.
TEST(FaultsHistory, PlantedBesideTheHistory) {
    run_side_rows({
        {"a FIFO at the journal", JOURNAL.c_str(), make_fifo(JOURNAL), DOOR_RUN,
         refused("write", JOURNAL, "not a regular file")},
        {"a link at the journal", JOURNAL.c_str(), make_link(JOURNAL, "notes"), DOOR_RUN,
         refused("write", JOURNAL, "a symbolic link")},
        {"a link at the log", WAL.c_str(), make_link(WAL, "notes"), DOOR_RUN,
         refused("write", WAL, "a symbolic link")},
        {"a link at the shared memory", SHM.c_str(), make_link(SHM, "notes"), DOOR_RUN,
         refused("write", SHM, "a symbolic link")},
        {"a second name of the database at the log", WAL.c_str(), hard_link(WAL, "quorvel.db"),
         DOOR_RUN, refused("write", WAL, "a file with more than one name")},
    });
}

// What another user plants there, for a door user in a sticky program
// directory: a hot journal is not played back (it would cut the database
// to one page and delete the file it names), a FIFO that the door user may
// only read does not block, another user's log or shared memory is not used.
TEST(FaultsHistory, PlantedBesideTheHistoryByAnotherUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "planting another user's files and running as the door user need root";
    }
    run_side_rows({
        {"another user's hot journal", JOURNAL.c_str(), planted_journal(OTHER), DOOR_RUN,
         refused("write", JOURNAL, "another user's file")},
        {"another user's hot journal, for the views",
         JOURNAL.c_str(),
         planted_journal(OTHER),
         {"-o", "-j", "{dir}feed.json"},
         refused("read", JOURNAL, "another user's file")},
        {"another user's FIFO at the log", WAL.c_str(), fifo(WAL, OTHER), DOOR_RUN,
         refused("write", WAL, "not a regular file")},
        {"another user's FIFO at the shared memory", SHM.c_str(), fifo(SHM, OTHER), DOOR_RUN,
         refused("write", SHM, "not a regular file")},
        {"another user's log", WAL.c_str(), both(put_file(WAL, "frames"), owned_by(WAL, OTHER)),
         DOOR_RUN, refused("write", WAL, "another user's file")},
        {"another user's shared memory", SHM.c_str(),
         both(put_file(SHM, std::string(32768, '\0')), owned_by(SHM, OTHER)), DOOR_RUN,
         refused("write", SHM, "another user's file")},
    });
}
