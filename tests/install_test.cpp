// The install tree and the Debian package: the build's install script run
// into a scratch prefix, as `cmake --install` runs it, then the installed
// copy and the example door wrapper are run from there, as a sysop would
// run them. Nothing is written into the build tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness/fixture.h"
#include "harness/process.h"

namespace {

// The shipped templates, as installed under examples/templates/.
const char *const TEMPLATES[] = {"ansi/doors.ans.tpl",    "ansi/players.ans.tpl",
                                 "ascii/doors.asc.tpl",   "ascii/players.asc.tpl",
                                 "ctrl-a/doors.msg.tpl",  "ctrl-a/players.msg.tpl",
                                 "pcboard/doors.pcb.tpl", "pcboard/players.pcb.tpl",
                                 "pipe/doors.ans.tpl",    "pipe/players.ans.tpl"};

bool is_executable(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

bool have_program(const std::string &path) {
    return access(path.c_str(), X_OK) == 0;
}

// A copy in scratch of the build's install script that writes its
// manifest (the list of files installed) there too, instead of into the
// shared build tree, which every install would otherwise write at once.
// The script is the one `cmake --install` runs; the prefix is set on its
// command line.
std::string private_install_script(const ScratchDir &scratch) {
    std::string script = read_file(QUORVEL_BUILD_DIR "/cmake_install.cmake");
    const std::string shared = "file(WRITE \"" QUORVEL_BUILD_DIR "/${CMAKE_INSTALL_MANIFEST}\"";
    size_t at = script.find(shared);
    EXPECT_NE(at, std::string::npos) << "the install script writes its manifest elsewhere now";
    if (at != std::string::npos) {
        script.replace(at, shared.size(),
                       "file(WRITE \"" + scratch.path() + "${CMAKE_INSTALL_MANIFEST}\"");
    }
    std::string path = scratch.file("cmake_install.cmake");
    write_file(path, script);
    return path;
}

// Each test installs into a prefix of its own and runs the installed copy
// from there, with another scratch directory as its current directory.
class Install : public ::testing::Test {
   protected:
    void SetUp() override {
        RunResult r = run_program(
            CMAKE_COMMAND_PATH, "cmake",
            {"-DCMAKE_INSTALL_PREFIX=" + prefix.path(), "-P", private_install_script(scratch)});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    std::string file(const std::string &name) const {
        return prefix.file(name);
    }
    std::string program() const {
        return file("quorvel");
    }

    ScratchDir scratch;    // the install script and its manifest
    ScratchDir prefix;     // the program directory
    ScratchDir elsewhere;  // the current directory of every run
};

TEST_F(Install, PrefixIsTheProgramDirectory) {
    EXPECT_TRUE(is_executable(program()));
    EXPECT_FALSE(file_exists(file("bin")));
    EXPECT_EQ(read_file(file("share/man/man1/quorvel.1")),
              read_file(QUORVEL_SOURCE_DIR "/man/quorvel.1"));
    EXPECT_TRUE(file_exists(file("share/doc/quorvel/README.md")));
    EXPECT_TRUE(file_exists(file("share/doc/quorvel/CHANGELOG.md")));
    EXPECT_TRUE(is_executable(file("share/doc/quorvel/examples/door-wrapper.sh")));
    EXPECT_EQ(read_file(file("share/doc/quorvel/examples/web/doors.html")),
              read_file(QUORVEL_SOURCE_DIR "/examples/web/doors.html"));
    for (const char *tpl : TEMPLATES) {
        EXPECT_EQ(read_file(file(std::string("share/doc/quorvel/examples/templates/") + tpl)),
                  read_file(std::string(QUORVEL_SOURCE_DIR "/examples/templates/") + tpl))
            << tpl;
    }
}

// The uninstall script takes away every installed file and the directories
// left empty, and keeps the tally, and with it the program directory.
TEST_F(Install, UninstallKeepsTheTally) {
    std::string tally = records_bytes({{"MINES", "Deep Mines", 4}});
    write_file(file("quorvel.dat"), tally);
    RunResult r = run_program(CMAKE_COMMAND_PATH, "cmake",
                              {"-DMANIFEST=" + scratch.file("install_manifest.txt"), "-P",
                               QUORVEL_SOURCE_DIR "/cmake/uninstall.cmake"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    RunResult left = run_program("/usr/bin/find", "find", {prefix.path()});
    EXPECT_EQ(left.out, prefix.path() + "\n" + file("quorvel.dat") + "\n");
    EXPECT_EQ(read_file(file("quorvel.dat")), tally);
}

TEST_F(Install, DoorRunBeforeSetupTouchesNothing) {
    RunResult r = run_program(program(), program(), {"-t", "MINES"}, elsewhere.path());
    EXPECT_EQ(r.status, 2);  // the use was not counted
    // The message names the program directory and the command in full.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              "quorvel: there is no door list in " + file("") +
                  " yet, so nothing is counted; run " + program() + " -e to set one up\n");
    EXPECT_FALSE(file_exists(file("quorvel.dat")));
    EXPECT_FALSE(file_exists(file("quorvel.ans")));
    EXPECT_FALSE(file_exists(elsewhere.file("quorvel.dat")));
}

TEST_F(Install, CountsAndWritesBulletinsBesideTheExecutable) {
    write_file(file("quorvel.dat"),
               records_bytes({{"WORDS", "Word Ladder", 2}, {"MINES", "Deep Mines", 2}}));
    RunResult r = run_program(program(), program(), {"-t", "MINES"}, elsewhere.path());
    EXPECT_EQ(r.status, 0) << r.err;

    std::vector<Entry> entries = parse_records(read_file(file("quorvel.dat")));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].tag, "MINES");  // sorted, highest count first
    EXPECT_EQ(entries[0].count, 3);
    EXPECT_NE(read_file(file("quorvel.asc")).find("Deep Mines                         |003| 60%|"),
              std::string::npos);
    EXPECT_TRUE(file_exists(file("quorvel.ans")));
    EXPECT_FALSE(file_exists(elsewhere.file("quorvel.asc")));
    EXPECT_FALSE(file_exists(elsewhere.file("quorvel.dat")));
}

// The wrapper runs the door, counts it, shows the ANSI bulletin without its
// trailer line, and hands back the door's own exit status.
TEST_F(Install, DoorWrapperCountsTheDoorAndKeepsItsStatus) {
    write_file(file("quorvel.dat"), records_bytes({{"MINES", "Deep Mines", 4}}));
    std::string wrapper = file("share/doc/quorvel/examples/door-wrapper.sh");
    RunResult r = run_program("/usr/bin/env", "env",
                              {"QUORVEL=" + program(), wrapper, "-b", "MINES", "/bin/sh", "-c",
                               "echo door says hello; exit 7"},
                              elsewhere.path());
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(parse_records(read_file(file("quorvel.dat")))[0].count, 5);
    EXPECT_NE(r.out.find("door says hello"), std::string::npos);
    EXPECT_NE(r.out.find("Total Door Usage: \x1b[1;33m5\n"), std::string::npos)
        << escape_bytes(r.out);
    EXPECT_EQ(r.out.find("|PA"), std::string::npos) << escape_bytes(r.out);
}

TEST_F(Install, DoorWrapperWithoutDoorIsAUsageError) {
    RunResult r = run_program(
        "/usr/bin/env", "env",
        {"QUORVEL=" + program(), file("share/doc/quorvel/examples/door-wrapper.sh"), "MINES"});
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
}

// The README's test command is the one CI runs, byte for byte: the second
// line of the README's first code block.
TEST(Build, CiRunsTheReadmeTestCommand) {
    std::string readme = read_file(QUORVEL_SOURCE_DIR "/README.md");
    size_t block = readme.find("```sh\n");
    ASSERT_NE(block, std::string::npos);
    size_t second = readme.find('\n', block + 6) + 1;
    std::string command = readme.substr(second, readme.find('\n', second) - second);
    EXPECT_NE(command.find("ctest"), std::string::npos) << command;
    std::string ci = read_file(QUORVEL_SOURCE_DIR "/.ci/run");
    EXPECT_NE(ci.find("\n" + command + "\n"), std::string::npos) << command;
}

// A test build without GoogleTest is refused at configure time, so that
// ctest never "passes" with no tests; BUILD_TESTING=OFF (and the older
// QUORVEL_TESTS=OFF) configures without it and builds no tests.
TEST(Build, TestBuildNeedsGoogleTest) {
    struct Case {
        std::vector<std::string> options;
        bool configures;
    } cases[] = {
        {{}, false},
        {{"-DBUILD_TESTING=ON"}, false},
        {{"-DBUILD_TESTING=OFF"}, true},
        {{"-DQUORVEL_TESTS=OFF"}, true},
    };
    for (const Case &c : cases) {
        ScratchDir tree;
        std::vector<std::string> args = {"-S",
                                         QUORVEL_SOURCE_DIR,
                                         "-B",
                                         tree.path(),
                                         "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                                         "-DQUORVEL_BENCH=OFF"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = run_program(CMAKE_COMMAND_PATH, "cmake", args);
        std::string label = c.options.empty() ? "(default)" : c.options[0];
        if (c.configures) {
            EXPECT_EQ(r.status, 0) << label << "\n" << r.err;
            EXPECT_FALSE(file_exists(tree.file("tests"))) << label;
        } else {
            EXPECT_NE(r.status, 0) << label;
            EXPECT_NE(r.err.find("GoogleTest not found"), std::string::npos) << label << r.err;
        }
    }
}

// The benchmarks come with the tests: a build for use alone builds neither,
// unless QUORVEL_BENCH asks for them.
TEST(Build, BenchmarksFollowTheTestsUnlessAskedFor) {
    const struct {
        std::vector<std::string> options;
        bool benchmarks;
    } cases[] = {
        {{"-DBUILD_TESTING=OFF"}, false},
        {{"-DBUILD_TESTING=OFF", "-DQUORVEL_BENCH=ON"}, true},
        {{"-DQUORVEL_TESTS=OFF"}, false},
    };
    for (const auto &c : cases) {
        ScratchDir tree;
        std::vector<std::string> args = {"-S", QUORVEL_SOURCE_DIR, "-B", tree.path()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = run_program(CMAKE_COMMAND_PATH, "cmake", args);
        std::string label = c.options.back();
        ASSERT_EQ(r.status, 0) << label << "\n" << r.err;
        EXPECT_EQ(file_exists(tree.file("bench")), c.benchmarks) << label;
    }
}

// The Debian package, built once for the Package tests: cpack with the
// build's settings, but installing through the private script into its
// own staging tree (the build's own configuration would first run `make
// preinstall` in the shared build tree), and only the package's component.
class Package : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        if (!have_program("/usr/bin/dpkg-deb") || !have_program("/usr/bin/dpkg-shlibdeps")) {
            return;
        }
        out_ = new ScratchDir;
        ScratchDir scratch;
        std::string config = "include(\"" QUORVEL_BUILD_DIR "/CPackConfig.cmake\")\n";
        config += "set(CPACK_INSTALL_CMAKE_PROJECTS \"\")\n";
        config += "set(CPACK_INSTALL_SCRIPTS \"" + private_install_script(scratch) + "\")\n";
        config += "set(CMAKE_INSTALL_COMPONENT deb)\n";
        config += "set(CPACK_INSTALL_PREFIX \"${CPACK_PACKAGING_INSTALL_PREFIX}\")\n";
        config += "set(CMAKE_INSTALL_DO_STRIP \"${CPACK_STRIP_FILES}\")\n";
        write_file(scratch.file("CPackConfig.cmake"), config);
        Launch cpack;
        cpack.program = CPACK_COMMAND_PATH;
        cpack.args = {"-G", "DEB",       "--config", scratch.file("CPackConfig.cmake"),
                      "-B", out_->path()};
        cpack.limit_seconds = 120;
        pack_ = launch(cpack);
        RunResult ls = run_program("/bin/sh", "sh", {"-c", "ls " + out_->path() + "*.deb"});
        deb_ = ls.out.substr(0, ls.out.find('\n'));
    }
    static void TearDownTestSuite() {
        delete out_;
        out_ = nullptr;
    }
    void SetUp() override {
        if (out_ == nullptr) {
            GTEST_SKIP() << "dpkg-deb or dpkg-shlibdeps (package dpkg-dev) is not installed";
        }
        ASSERT_EQ(pack_.status, 0) << pack_.out << pack_.err;
        ASSERT_FALSE(deb_.empty()) << pack_.out;
    }
    static const std::string &deb() {
        return deb_;
    }
    static std::string field(const std::string &name) {
        RunResult r = run_program("/usr/bin/dpkg-deb", "dpkg-deb", {"--field", deb(), name});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(0, r.out.find_last_not_of('\n') + 1);
    }
    // The package's files unpacked into dir, as dpkg would put them.
    static void unpack(const ScratchDir &dir) {
        RunResult r = run_program("/usr/bin/dpkg-deb", "dpkg-deb", {"-x", deb(), dir.path()});
        ASSERT_EQ(r.status, 0) << r.err;
    }

   private:
    static ScratchDir *out_;
    static std::string deb_;
    static RunResult pack_;
};
ScratchDir *Package::out_ = nullptr;
std::string Package::deb_;
RunResult Package::pack_;

std::string gunzip(const std::string &path) {
    return run_program("/bin/gzip", "gzip", {"-dc", path}).out;
}

// Every path in the package with its mode and owner, and nothing else:
// the executable in /usr/lib, the program directory in /var/lib holding a
// link to it, compressed manual page and documents, nothing in /opt.
TEST_F(Package, SlowFilesFollowDebiansLayout) {
    RunResult list = run_program("/usr/bin/dpkg-deb", "dpkg-deb", {"--contents", deb()});
    ASSERT_EQ(list.status, 0) << list.err;
    // "-rwxr-xr-x root/root 224920 2026-12-24 12:01 ./usr/lib/quorvel/quorvel"
    // becomes "-rwxr-xr-x root/root ./usr/lib/quorvel/quorvel".
    std::string got;
    size_t at = 0;
    while (at < list.out.size()) {
        size_t end = list.out.find('\n', at);
        std::string line = list.out.substr(at, end - at);
        at = end == std::string::npos ? list.out.size() : end + 1;
        size_t owner_end = line.find(' ', 11);
        size_t path = line.find(" ./");
        ASSERT_TRUE(owner_end != std::string::npos && path != std::string::npos) << line;
        got +=
            line.substr(0, 10) + " " + line.substr(11, owner_end - 11) + line.substr(path) + "\n";
    }
    EXPECT_EQ(
        got,
        "drwxr-xr-x root/root ./usr/\n"
        "drwxr-xr-x root/root ./usr/lib/\n"
        "drwxr-xr-x root/root ./usr/lib/quorvel/\n"
        "-rwxr-xr-x root/root ./usr/lib/quorvel/quorvel\n"
        "drwxr-xr-x root/root ./usr/share/\n"
        "drwxr-xr-x root/root ./usr/share/doc/\n"
        "drwxr-xr-x root/root ./usr/share/doc/quorvel/\n"
        "-rw-r--r-- root/root ./usr/share/doc/quorvel/CHANGELOG.md.gz\n"
        "-rw-r--r-- root/root ./usr/share/doc/quorvel/README.md.gz\n"
        "-rw-r--r-- root/root ./usr/share/doc/quorvel/changelog.gz\n"
        "-rw-r--r-- root/root ./usr/share/doc/quorvel/copyright\n"
        "drwxr-xr-x root/root ./usr/share/doc/quorvel/examples/\n"
        "-rwxr-xr-x root/root ./usr/share/doc/quorvel/examples/door-wrapper.sh\n"
        "drwxr-xr-x root/root ./usr/share/doc/quorvel/examples/templates/\n"
        "drwxr-xr-x root/root ./usr/share/doc/quorvel/examples/templates/ansi/\n"
        "-rw-r--r-- root/root ./usr/share/doc/quorvel/examples/templates/ansi/doors.ans.tpl\n"
        "-rw-r--r-- root/root ./usr/share/doc/quorvel/examples/templates/ansi/players.ans.tpl\n"
        "drwxr-xr-x root/root ./usr/share/doc/quorvel/examples/templates/ascii/\n"
        "-rw-r--r-- root/root ./usr/share/doc/quorvel/examples/templates/ascii/doors.asc.tpl\n"
        "-rw-r--r-- root/root ./usr/share/doc/quorvel/examples/templates/ascii/players.asc.tpl\n"
        "drwxr-xr-x root/root ./usr/share/doc/quorvel/examples/templates/ctrl-a/\n"
        "-rw-r--r-- root/root ./usr/share/doc/quorvel/examples/templates/ctrl-a/doors.msg.tpl\n"
        "-rw-r--r-- root/root ./usr/share/doc/quorvel/examples/templates/ctrl-a/players.msg.tpl\n"
        "drwxr-xr-x root/root ./usr/share/doc/quorvel/examples/templates/pcboard/\n"
        "-rw-r--r-- root/root ./usr/share/doc/quorvel/examples/templates/pcboard/doors.pcb.tpl\n"
        "-rw-r--r-- root/root ./usr/share/doc/quorvel/examples/templates/pcboard/players.pcb.tpl\n"
        "drwxr-xr-x root/root ./usr/share/doc/quorvel/examples/templates/pipe/\n"
        "-rw-r--r-- root/root ./usr/share/doc/quorvel/examples/templates/pipe/doors.ans.tpl\n"
        "-rw-r--r-- root/root ./usr/share/doc/quorvel/examples/templates/pipe/players.ans.tpl\n"
        "drwxr-xr-x root/root ./usr/share/doc/quorvel/examples/web/\n"
        "-rw-r--r-- root/root ./usr/share/doc/quorvel/examples/web/doors.html\n"
        "drwxr-xr-x root/root ./usr/share/man/\n"
        "drwxr-xr-x root/root ./usr/share/man/man1/\n"
        "-rw-r--r-- root/root ./usr/share/man/man1/quorvel.1.gz\n"
        "drwxr-xr-x root/root ./var/\n"
        "drwxr-xr-x root/root ./var/lib/\n"
        "drwxr-xr-x root/root ./var/lib/quorvel/\n"
        "lrwxrwxrwx root/root ./var/lib/quorvel/quorvel -> /usr/lib/quorvel/quorvel\n");

    ScratchDir root;
    unpack(root);
    EXPECT_EQ(gunzip(root.file("usr/share/man/man1/quorvel.1.gz")),
              read_file(QUORVEL_SOURCE_DIR "/man/quorvel.1"));
    EXPECT_EQ(gunzip(root.file("usr/share/doc/quorvel/README.md.gz")),
              read_file(QUORVEL_SOURCE_DIR "/README.md"));
    EXPECT_EQ(read_file(root.file("usr/share/doc/quorvel/examples/web/doors.html")),
              read_file(QUORVEL_SOURCE_DIR "/examples/web/doors.html"));
    // The Debian changelog's latest entry is this version.
    EXPECT_EQ(gunzip(root.file("usr/share/doc/quorvel/changelog.gz"))
                  .rfind("quorvel (" QUORVEL_VERSION ") ", 0),
              0u);
    // The packaged wrapper calls the program by its link in /var/lib.
    std::string wrapper = read_file(root.file("usr/share/doc/quorvel/examples/door-wrapper.sh"));
    EXPECT_NE(wrapper.find("QUORVEL:-/var/lib/quorvel/quorvel}"), std::string::npos) << wrapper;
    EXPECT_EQ(wrapper.find("/opt/"), std::string::npos) << wrapper;
}

TEST_F(Package, SlowControlFields) {
    EXPECT_EQ(field("Package"), "quorvel");
    EXPECT_EQ(field("Version"), QUORVEL_VERSION);
    std::string maintainer = field("Maintainer");
    EXPECT_NE(maintainer.find('@'), std::string::npos) << maintainer;
    EXPECT_EQ(maintainer.find("localhost"), std::string::npos) << maintainer;
    // With the C++ runtime linked into the executable, the C library is the
    // package's only dependency (the sanitizer builds link it shared); the
    // examples are a bash script and a web page, which need nothing more.
    std::string depends = field("Depends");
    if (QUORVEL_STATIC_RUNTIME) {
        EXPECT_EQ(depends.compare(0, 6, "libc6 "), 0) << depends;
        EXPECT_EQ(depends.find(','), std::string::npos) << depends;
    }
    EXPECT_EQ(depends.find("python"), std::string::npos) << depends;
}

// The program directory is the directory of the path the program is
// started by: run through a link, the packaged executable keeps its tally
// and bulletins beside the link, not beside itself.
TEST_F(Package, SlowRunThroughALinkUsesTheLinksDirectory) {
    ScratchDir root, board, elsewhere;
    unpack(root);
    std::string link = board.file("quorvel");
    ASSERT_EQ(symlink(root.file("usr/lib/quorvel/quorvel").c_str(), link.c_str()), 0);
    write_file(board.file("quorvel.dat"), records_bytes({{"MINES", "Deep Mines", 4}}));
    RunResult r = run_program(link, link, {"-t", "MINES"}, elsewhere.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parse_records(read_file(board.file("quorvel.dat")))[0].count, 5);
    EXPECT_TRUE(file_exists(board.file("quorvel.asc")));
    EXPECT_FALSE(file_exists(root.file("usr/lib/quorvel/quorvel.dat")));
    EXPECT_FALSE(file_exists(root.file("usr/lib/quorvel/quorvel.asc")));
}

// lintian, Debian's package checker, finds no error and no warning.
TEST_F(Package, SlowLintianFindsNoErrorOrWarning) {
    if (!have_program("/usr/bin/lintian")) {
        if (running_in_ci()) {
            FAIL() << "lintian is not installed (.ci/run installs it)";
        }
        GTEST_SKIP() << "lintian is not installed";
    }
    Launch l;
    l.program = "/usr/bin/lintian";
    l.args = {"--fail-on", "error,warning", "--display-level", ">=warning", deb()};
    l.limit_seconds = 120;
    RunResult r = launch(l);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
}

}  // namespace
