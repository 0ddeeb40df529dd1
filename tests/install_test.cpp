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
    EXPECT_TRUE(is_executable(file("share/doc/quorvel/examples/doors-table.py")));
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
    EXPECT_EQ(r.status, 0);
    // The message names the program directory and the command in full.
    EXPECT_EQ(r.err, "quorvel: there is no door list in " + file("") + " yet; run " + program() +
                         " -e to set one up\n");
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

// The package carries the same tree under /opt/quorvel.
TEST(Package, SlowDebianPackageHasTheInstallLayout) {
    if (!have_program("/usr/bin/dpkg-deb") || !have_program("/usr/bin/dpkg-shlibdeps")) {
        GTEST_SKIP() << "dpkg-deb or dpkg-shlibdeps (package dpkg-dev) is not installed";
    }
    // cpack with the build's settings, but installing through the private
    // script into its own staging tree: the build's own configuration
    // would first run `make preinstall` in the shared build tree.
    ScratchDir scratch, out;
    std::string config = "include(\"" QUORVEL_BUILD_DIR "/CPackConfig.cmake\")\n";
    config += "set(CPACK_INSTALL_CMAKE_PROJECTS \"\")\n";
    config += "set(CPACK_INSTALL_SCRIPTS \"" + private_install_script(scratch) + "\")\n";
    config += "set(CMAKE_INSTALL_DO_STRIP \"${CPACK_STRIP_FILES}\")\n";
    write_file(scratch.file("CPackConfig.cmake"), config);
    Launch cpack;
    cpack.program = CPACK_COMMAND_PATH;
    cpack.args = {"-G", "DEB", "--config", scratch.file("CPackConfig.cmake"), "-B", out.path()};
    cpack.limit_seconds = 120;
    RunResult pack = launch(cpack);
    ASSERT_EQ(pack.status, 0) << pack.out << pack.err;
    std::string deb = out.file("quorvel_" QUORVEL_VERSION "_amd64.deb");
    if (!file_exists(deb)) {
        // Another architecture: take whatever single package cpack made.
        RunResult ls = run_program("/bin/sh", "sh", {"-c", "ls " + out.path() + "*.deb"});
        deb = ls.out.substr(0, ls.out.find('\n'));
    }
    RunResult list = run_program("/usr/bin/dpkg-deb", "dpkg-deb", {"--contents", deb});
    ASSERT_EQ(list.status, 0) << list.err;
    for (const char *path : {"./opt/quorvel/quorvel", "./opt/quorvel/share/man/man1/quorvel.1",
                             "./opt/quorvel/share/doc/quorvel/examples/door-wrapper.sh"}) {
        EXPECT_NE(list.out.find(std::string(path) + "\n"), std::string::npos)
            << path << " missing from\n"
            << list.out;
    }
    // The executable is installed world-executable, owned by root.
    size_t line = list.out.rfind('\n', list.out.find("./opt/quorvel/quorvel\n"));
    EXPECT_EQ(list.out.compare(line + 1, 20, "-rwxr-xr-x root/root"), 0) << list.out;

    RunResult fields =
        run_program("/usr/bin/dpkg-deb", "dpkg-deb", {"--field", deb, "Package", "Version"});
    EXPECT_EQ(fields.out, "Package: quorvel\nVersion: " QUORVEL_VERSION "\n");
    // With the C++ runtime linked into the executable, the C library is the
    // package's only dependency (the sanitizer builds link it shared).
    RunResult depends = run_program("/usr/bin/dpkg-deb", "dpkg-deb", {"--field", deb, "Depends"});
    if (QUORVEL_STATIC_RUNTIME) {
        EXPECT_EQ(depends.out.compare(0, 5, "libc6"), 0) << depends.out;
        for (const char *runtime : {"libstdc++", "libgcc"}) {
            EXPECT_EQ(depends.out.find(runtime), std::string::npos) << depends.out;
        }
    }
    EXPECT_NE(list.out.find("./opt/quorvel/share/doc/quorvel/examples/doors-table.py\n"),
              std::string::npos)
        << list.out;
}

}  // namespace
