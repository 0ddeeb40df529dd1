// One fixed session of the real executable in a scratch program directory:
// door runs, resets, rebuilds, other bulletin paths and trailers, bad
// command lines, and two sysop editor sessions on a pty. Everything the
// program shows (standard output and error of every run, the editor's
// screens) and the files it leaves (the entry file and the bulletins) must
// be byte for byte what was recorded in tests/golden/session/.
//
// After a deliberate change to what the program shows or writes, record the
// session again and review the difference before committing it:
//
//     QUORVEL_RECORD_GOLDEN=1 build/tests/session_test
//     git diff --stat tests/golden
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness/fixture.h"
#include "harness/process.h"
#include "harness/pty.h"

namespace {

const std::string GOLDEN_DIR = QUORVEL_SOURCE_DIR "/tests/golden/session/";

bool recording() {
    const char *value = std::getenv("QUORVEL_RECORD_GOLDEN");
    return value != nullptr && *value != '\0' && std::string(value) != "0";
}

// The line around byte at, for a failure message.
std::string around(const std::string &bytes, size_t at) {
    size_t start = bytes.rfind('\n', at == 0 ? 0 : at - 1);
    start = start == std::string::npos ? 0 : start + 1;
    start = std::max(start, at < 60 ? size_t{0} : at - 60);
    return bytes.substr(start, at - start + 60);
}

// Compares bytes with the golden file name, or writes it when recording.
void expect_golden(const std::string &name, const std::string &bytes) {
    std::string path = GOLDEN_DIR + name;
    if (recording()) {
        write_file(path, bytes);
        std::printf("recorded %s (%zu bytes)\n", path.c_str(), bytes.size());
        return;
    }
    ASSERT_TRUE(file_exists(path)) << path << " is missing; see the top of " << __FILE__;
    std::string want = read_file(path);
    if (bytes == want) {
        return;
    }
    size_t at = 0;
    while (at < bytes.size() && at < want.size() && bytes[at] == want[at]) {
        at++;
    }
    ADD_FAILURE() << name << " differs from " << path << " from byte " << at << " (recorded "
                  << want.size() << " bytes, now " << bytes.size() << ")\n  recorded: \""
                  << escape_bytes(around(want, at)) << "\"\n  now:      \""
                  << escape_bytes(around(bytes, at)) << "\"";
}

// The program directory and the log of everything the session showed,
// with the directory's path written as "{dir}" so that the log does not
// depend on where the scratch directory lies.
class Session {
   public:
    Session() : program_(dir_.program) {}

    std::string file(const std::string &name) const {
        return read_file(dir_.file(name));
    }

    // The log as compared.
    std::string normalised_log() const {
        std::string out = log_;
        for (size_t at = out.find(dir_.path()); at != std::string::npos;
             at = out.find(dir_.path(), at)) {
            out.replace(at, dir_.path().size(), "{dir}");
        }
        return out;
    }

    // One run without a terminal; "{dir}" in args is the program directory.
    void run(std::vector<std::string> args) {
        for (std::string &a : args) {
            size_t at = a.find("{dir}");
            if (at != std::string::npos) {
                a.replace(at, 5, dir_.path());
            }
        }
        RunResult r = run_program(program_, program_, args);
        log_ += "== quorvel" + joined(args) + "\n-- status " + std::to_string(r.status) +
                "\n-- stdout\n" + r.out + "\n-- stderr\n" + r.err + "\n";
    }

    // One run on a pty. Each step is groups of keys split by "|": before
    // each group, waits until the program waits for a key, then types the
    // group at once (a field's whole answer, say).
    void on_terminal(const std::vector<std::string> &args, const std::vector<std::string> &steps) {
        PtySession s;
        ASSERT_TRUE(s.start(program_, args, dir_.path()));
        std::string typed;
        for (const std::string &step : steps) {
            for (size_t from = 0, to; from <= step.size(); from = to + 1) {
                to = std::min(step.find('|', from), step.size());
                std::string keys = step.substr(from, to - from);
                ASSERT_TRUE(s.wait_for_input()) << "before " << escape_bytes(keys);
                ASSERT_TRUE(s.send(keys));
                typed += " " + escape_bytes(keys);
            }
        }
        int status = s.wait_exit();
        log_ += "== quorvel" + joined(args) + " on a terminal\n-- keys" + typed + "\n-- status " +
                std::to_string(status) + "\n-- terminal\n" + s.transcript() + "\n";
    }

   private:
    std::string joined(const std::vector<std::string> &args) const {
        std::string out;
        for (const std::string &a : args) {
            out += " " + a;
        }
        return out;
    }

    ProgramDir dir_;
    const std::string &program_;
    std::string log_;
};

TEST(Session, EveryByteShownAndWrittenIsAsRecorded) {
    Session s;
    // First use: the editor makes the first entry, and the sysop sets up
    // the list.
    const std::vector<std::string> setting_up = {
        "M|1\n",                    // modify entry 1:
        "B|MINES\n",                // its tag,
        "C|Deep Mines of Karth\n",  // its display
        "A|5\n",                    // and its count
        "Q",                        // back to the menu
        "A|A|A",                    // three new entries
        "M|2\n",                    // modify entry 2:
        "B|WORDS\n",                // tag,
        "C|Word Ladder\n",          // display
        "A|12\n",                   // and count
        "]",                        // on to entry 3:
        "B|FARM\n",                 // tag,
        "C|`0EMeadow Farm\n",       // display with a colour code
        "A|3\n",                    // and count
        "]|]|[|[",                  // to 4, round to 1, back to 4 and 3
        "Q",                        // back to the menu
        "D|4\n",                    // delete entry 4
        "x",                        // no command: nothing happens
        "?| ",                      // the help, and its pause
        "Q",                        // quit
    };
    s.on_terminal({"-e"}, setting_up);
    ASSERT_FALSE(HasFatalFailure());
    s.run({"-t", "MINES"});
    s.run({"-t", "MINES"});
    s.run({"-t", "MINES"});
    s.run({"-t", "WORDS"});
    s.run({"-t", "NOPE"});  // no such door
    s.run({"-n", "-t", "FARM"});
    s.run({"-o"});
    s.run({"-n", "-o"});
    s.run({"-r"});
    s.run({"-t", "FARM", "-t", "FARM", "-t", "MINES"});
    s.run({"-t", "WORDS", "-a", "{dir}alt.ans", "-s", "{dir}alt.asc", "-p", "See you there"});
    s.run({"-o", "-s", "{dir}quorvel.dat"});  // refused: the entry file
    s.run({});                                // usage
    s.run({"-x"});                            // no such option
    // The door runs have sorted the list (FARM, MINES, WORDS). The sysop
    // recounts and renames entry 3, looks at its neighbour, deletes entry
    // 2 and quits; this run sorts and writes the bulletins.
    const std::vector<std::string> tidying_up = {
        "M|3\n",                   // modify entry 3:
        "A|40\n",                  // its count,
        "B|LADDER\n",              // its tag
        "C|Word Ladder Deluxe\n",  // and its display
        "[|]",                     // entry 2, and back
        "Q",                       // back to the menu
        "D|2\n",                   // delete entry 2
        "Q",                       // quit
    };
    s.on_terminal({"-e"}, tidying_up);
    ASSERT_FALSE(HasFatalFailure());
    s.run({"-t", "FARM"});

    expect_golden("session.log", s.normalised_log());
    for (const char *name : {"quorvel.dat", "quorvel.ans", "quorvel.asc", "alt.ans", "alt.asc"}) {
        expect_golden(name, s.file(name));
    }
}

}  // namespace
