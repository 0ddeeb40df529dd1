// Times whole door runs (quorvel -t TAG) against the limit model of the same
// run, on entry files of 15 to 10,000 entries.
//
// The model (limit.c, beside the source tree in ../shared/bench/) is built
// in four variants: the fewest system calls, with the directory lock held
// for the whole run (-DLOCKED), with the rewrite also synced to disk around
// its rename (-DLOCKED -DDURABLE), which is what quorvel promises, and with
// one row of play history in SQLite as well (-DHISTORY, linked as quorvel
// is), the yardstick of a door run that records who played.
// Every program runs as a copy named quorvel in a directory of its own,
// with its full path as argv[0] and its entry file restored before each
// run; the programs take turns, one run each, so that the machine's drift
// touches all of them alike. Two files per size:
// - random order: every run rewrites the file; compared with the durable model;
// - sorted, the counted entry keeping its place: no rewrite; compared with
//   the locked model.
// Shown: the median whole-process time of each program, the ratio to the
// model it is compared with, the peak memory at 10,000 entries and of a
// door run with the history, and the CPU
// time of the editor's 300-second wait for a key (under libfaketime at 100
// times the speed, so about 3 seconds of real time).
//
// Without the model only quorvel's own times are shown. Further arguments
// name other builds of quorvel (older ones, say) to time beside it in the
// same rounds, each shown under its file name.
//
// Usage: bench_run [RUNS [LIMIT_C [OTHER_QUORVEL...]]]
//        (default 9 runs; an empty LIMIT_C for QUORVEL_LIMIT_SOURCE)
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char LIBFAKETIME[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

struct Sample {
    double ms;      // whole-process time, fork to reaping
    double cpu_ms;  // the child's user and system time
    long max_rss_kib;
};

// One program under test: a copy named quorvel in a directory of its own.
struct Program {
    std::string label;
    std::string dir;   // ends in "/"
    std::string path;  // dir + "quorvel"
    std::vector<Sample> samples;
};

std::string record(int i, int32_t count) {
    std::string rec(68, '\0');
    std::string tag = "DOOR" + std::to_string(i);
    std::string display = "Door game number " + std::to_string(i);
    rec.replace(0, tag.size(), tag);
    rec.replace(21, display.size(), display);
    std::memcpy(&rec[64], &count, 4);
    return rec;
}

void put_file(const std::string &path, const std::string &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::fclose(f);
}

std::string get_file(const std::string &path) {
    std::string bytes;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return bytes;
    }
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        bytes.append(buf, n);
    }
    std::fclose(f);
    return bytes;
}

bool shell(const std::string &command) {
    return std::system(command.c_str()) == 0;
}

std::vector<char *> make_argv(const std::string &program, const std::vector<std::string> &args) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

// One whole run with standard input, output and error on /dev/null.
Sample run_once(const std::string &program, const std::vector<std::string> &args) {
    std::vector<char *> argv = make_argv(program, args);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage = {};
    wait4(pid, &status, 0, &usage);
    auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s: run failed with status %d\n", program.c_str(), status);
        std::exit(1);
    }
    double cpu_ms = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    return {std::chrono::duration<double, std::milli>(end - start).count(), cpu_ms,
            usage.ru_maxrss};
}

template <typename T>
T median_of(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The median of each measure on its own.
Sample median(const std::vector<Sample> &samples) {
    std::vector<double> ms, cpu_ms;
    std::vector<long> rss;
    for (const Sample &s : samples) {
        ms.push_back(s.ms);
        cpu_ms.push_back(s.cpu_ms);
        rss.push_back(s.max_rss_kib);
    }
    return {median_of(ms), median_of(cpu_ms), median_of(rss)};
}

// runs rounds of one run of each program, taking turns and starting each
// round with the next program; the entry file is restored before each run.
void measure(std::vector<Program> *programs, int runs, const std::vector<std::string> &args,
             const std::string &bytes) {
    size_t count = programs->size();
    for (Program &p : *programs) {
        p.samples.clear();
    }
    // One round first that is not counted, to warm the caches and wake the
    // CPUs up.
    for (int round = -1; round < runs; round++) {
        for (size_t k = 0; k < count; k++) {
            Program &p = (*programs)[(static_cast<size_t>(round + 1) + k) % count];
            if (!bytes.empty()) {
                put_file(p.dir + "quorvel.dat", bytes);
            }
            Sample s = run_once(p.path, args);
            if (round >= 0) {
                p.samples.push_back(s);
            }
        }
    }
}

// Builds the model variant with the given flags, statically linked where
// the C library allows. True when it was built.
bool model_build(const std::string &source, const std::string &flags, const std::string &out) {
    // The history model is linked as quorvel is: SQLite in, the C library shared.
    if (flags.find("-DHISTORY") != std::string::npos) {
        return shell("cc -O2 " + flags + " -o '" + out + "' '" + source + "' -l:libsqlite3.a -lm");
    }
    std::string base = "cc -O2 " + flags + " -o '" + out + "' '" + source + "' -lm";
    if (shell(base + " -static 2>/dev/null")) {
        return true;
    }
    std::fprintf(stderr, "bench_run: a static build failed; the model is linked dynamically\n");
    return shell(base);
}

std::string entries(int n, bool sorted) {
    std::string bytes;
    srand(7);
    for (int i = 0; i < n; i++) {
        // Sorted counts step by 2, so one more use keeps the order.
        bytes += record(i, sorted ? 2 * (n - i) : rand() % 1000);
    }
    return bytes;
}

void print_header(const std::vector<Program> &programs) {
    std::printf("%-26s", "median of whole runs, ms");
    for (const Program &p : programs) {
        std::printf(" %9s", p.label.c_str());
    }
    std::printf("   ratio to model\n");
}

// One line of medians, then the ratio of each compared program to the
// model at index model (none when model is 0); then the same for the CPU
// time, which a loaded machine disturbs less than the whole-process time.
void print_row(const char *label, const std::vector<Program> &programs,
               const std::vector<size_t> &compared, size_t model) {
    for (bool cpu : {false, true}) {
        std::printf("%-26s", cpu ? "  CPU time" : label);
        auto measure_of = [cpu](const Program &p) {
            Sample m = median(p.samples);
            return cpu ? m.cpu_ms : m.ms;
        };
        for (const Program &p : programs) {
            std::printf(" %9.2f", measure_of(p));
        }
        for (size_t i = 0; model != 0 && i < compared.size(); i++) {
            std::printf("   %.2fx",
                        measure_of(programs[compared[i]]) / measure_of(programs[model]));
        }
        if (model != 0) {
            std::printf(" %s", programs[model].label.c_str());
        }
        std::printf("\n");
    }
}

// The CPU time of the editor's wait for a key until the inactivity limit
// ends the run, on a pseudo-terminal, with the clock a hundred times fast.
void wait_cpu(const Program &quorvel) {
    if (access(LIBFAKETIME, R_OK) != 0) {
        std::printf("300-second wait for a key: not measured (libfaketime is not installed)\n");
        return;
    }
    put_file(quorvel.dir + "quorvel.dat", record(0, 1));
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        std::printf("300-second wait for a key: not measured (no pseudo-terminal)\n");
        return;
    }
    const std::vector<std::string> args = {"-e"};
    std::vector<char *> argv = make_argv(quorvel.path, args);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        close(master);
        if (login_tty(slave) != 0 || chdir(quorvel.dir.c_str()) != 0) {
            _exit(127);
        }
        setenv("LD_PRELOAD", LIBFAKETIME, 1);
        setenv("FAKETIME", "+0 x100", 1);
        execv(quorvel.path.c_str(), argv.data());
        _exit(127);
    }
    close(slave);
    int status = 0;
    struct rusage usage = {};
    for (;;) {
        // Drain the terminal so that the program never waits on its output.
        struct pollfd in = {master, POLLIN, 0};
        char buf[4096];
        if (poll(&in, 1, 50) > 0 && read(master, buf, sizeof buf) < 0 && errno != EIO) {
            break;
        }
        if (wait4(pid, &status, WNOHANG, &usage) == pid) {
            break;
        }
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            break;
        }
    }
    close(master);
    double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf(
        "300-second wait for a key (%s -e, libfaketime x100): %.3f s CPU in %.1f s, "
        "exit status %d\n",
        quorvel.label.c_str(), cpu, real, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// The ratio of a to b per round (the samples of one round are next to
// each other in time), as min/median/max.
struct Spread {
    double min, median, max;
};

Spread ratios(const std::vector<Sample> &a, const std::vector<Sample> &b, bool cpu) {
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) {
        r.push_back(cpu ? a[i].cpu_ms / b[i].cpu_ms : a[i].ms / b[i].ms);
    }
    std::sort(r.begin(), r.end());
    return {r.front(), r[r.size() / 2], r.back()};
}

// Door runs with the play history in their steady state, as a board runs
// them: each program's history already holds plays and its log cycles (a
// few hundred runs before the rounds measured, so that every program is
// somewhere in its own cycle of folding the log in), at every size of
// entry file in random order, with and without a drop file and the time
// in the door. Shown: each program's median whole-process and CPU time,
// and the ratio of each compared build to the model per round,
// min/median/max.
void history_matrix(std::vector<Program> &programs, const std::vector<size_t> &compared,
                    size_t model, int runs, const std::string &top) {
    std::string drop = top + "door32.sys";
    put_file(drop,
             "2\r\n1234\r\n38400\r\nBoard\r\n77\r\nJenny Real\r\nJenny\r\n100\r\n60\r\n"
             "1\r\n3\r\n");
    std::vector<Program> set;
    for (size_t i : compared) {
        set.push_back(programs[i]);
    }
    set.push_back(programs[model]);
    for (Program &p : set) {
        shell("rm -f '" + p.dir + "quorvel.db' '" + p.dir + "quorvel.db-wal' '" + p.dir +
              "quorvel.db-shm'");
    }
    std::printf(
        "\ndoor runs with the play history in its steady state, against %s: median ms, "
        "then the ratio of each round (min/median/max)\n",
        programs[model].label.c_str());
    for (int n : {15, 100, 1000, 10000, 100000}) {
        std::string bytes = entries(n, false);
        std::string tag = "DOOR" + std::to_string(n / 2);
        for (bool caller : {true, false}) {
            std::vector<std::string> args = {"-t", tag};
            if (caller) {
                args.insert(args.end(), {"-u", drop, "-d", "600"});
            }
            // Into the steady state: the log folded in and filled again.
            measure(&set, n >= 10000 ? 48 : 160, args, bytes);
            measure(&set, runs, args, bytes);
            char label[64];
            std::snprintf(label, sizeof label, "-t%s, random, %d", caller ? " -u -d" : "", n);
            const Program &m = set.back();
            for (size_t i = 0; i + 1 < set.size(); i++) {
                Sample mine = median(set[i].samples), theirs = median(m.samples);
                Spread wall = ratios(set[i].samples, m.samples, false);
                Spread cpu = ratios(set[i].samples, m.samples, true);
                std::printf(
                    "%-24s %-9s wall %7.2f / %7.2f ms  %.2f/%.2f/%.2fx   CPU %7.2f / %7.2f ms  "
                    "%.2f/%.2f/%.2fx\n",
                    label, set[i].label.c_str(), mine.ms, theirs.ms, wall.min, wall.median,
                    wall.max, mine.cpu_ms, theirs.cpu_ms, cpu.min, cpu.median, cpu.max);
            }
        }
    }
}

// The directory all the runs happen in, removed at exit.
char bench_dir[] = "/tmp/qvbench.XXXXXX";

void bench_dir_remove() {
    shell(std::string("rm -rf '") + bench_dir + "'");
}

}  // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : 9;
    if (runs < 1) {
        runs = 1;
    }
    std::string source = argc > 2 && argv[2][0] != '\0' ? argv[2] : QUORVEL_LIMIT_SOURCE;

    if (mkdtemp(bench_dir) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    std::atexit(bench_dir_remove);  // on every way out, failures included
    std::string top = std::string(bench_dir) + "/";
    std::vector<Program> programs;
    const struct {
        const char *label;
        const char *flags;  // nullptr for quorvel itself
    } kinds[] = {{"quorvel", nullptr},
                 {"limit", ""},
                 {"locked", "-DLOCKED"},
                 {"durable", "-DLOCKED -DDURABLE"},
                 {"history", "-DLOCKED -DDURABLE -DHISTORY"}};
    bool models = access(source.c_str(), R_OK) == 0;
    if (!models) {
        std::printf("model source %s not found: quorvel alone\n", source.c_str());
    }
    for (const auto &kind : kinds) {
        Program p;
        p.label = kind.label;
        p.dir = top + kind.label + "/";
        p.path = p.dir + "quorvel";
        if (mkdir(p.dir.c_str(), 0755) != 0) {
            std::perror(p.dir.c_str());
            return 1;
        }
        if (kind.flags == nullptr) {
            if (!shell(std::string("cp '") + QUORVEL_BIN + "' '" + p.path + "'")) {
                return 1;
            }
        } else if (!models) {
            continue;
        } else if (!model_build(source, kind.flags, p.path)) {
            return 1;
        }
        programs.push_back(p);
    }
    std::vector<size_t> compared = {0};  // quorvel, and the other builds given
    for (int i = 3; i < argc; i++) {
        Program p;
        const char *slash = std::strrchr(argv[i], '/');
        p.label = std::string(slash != nullptr ? slash + 1 : argv[i]).substr(0, 9);
        p.dir = top + "other" + std::to_string(i) + "/";
        p.path = p.dir + "quorvel";
        if (mkdir(p.dir.c_str(), 0755) != 0 ||
            !shell(std::string("cp '") + argv[i] + "' '" + p.path + "'")) {
            return 1;
        }
        compared.push_back(programs.size());
        programs.push_back(p);
    }
    // Each model's position in programs, for the ratios.
    const size_t LIMIT = 1, LOCKED = 2, DURABLE = 3, HISTORY = 4;

    std::printf("%d runs of each program per case, taking turns\n", runs);
    print_header(programs);
    measure(&programs, runs, {}, record(0, 1));
    print_row("no options (usage)", programs, compared, models ? LIMIT : 0);

    for (bool sorted : {false, true}) {
        for (int n : {15, 100, 1000, 10000}) {
            std::string bytes = entries(n, sorted);
            measure(&programs, runs, {"-t", "DOOR" + std::to_string(n / 2)}, bytes);
            char label[64];
            std::snprintf(label, sizeof label, "-t, %s, %d", sorted ? "sorted" : "random", n);
            size_t model = sorted ? LOCKED : DURABLE;
            print_row(label, programs, compared, models ? model : 0);
            // Both did the same work: the same entry file afterwards.
            if (models && get_file(programs[0].dir + "quorvel.dat") !=
                              get_file(programs[model].dir + "quorvel.dat")) {
                std::printf("  the entry files of quorvel and the model differ!\n");
            }
            if (n == 10000 && !sorted) {
                std::printf("%-26s", "  peak memory, KiB");
                for (const Program &p : programs) {
                    std::printf(" %9ld", median(p.samples).max_rss_kib);
                }
                for (size_t i = 0; models && i < compared.size(); i++) {
                    std::printf(
                        "   %.2fx",
                        static_cast<double>(median(programs[compared[i]].samples).max_rss_kib) /
                            static_cast<double>(median(programs[DURABLE].samples).max_rss_kib));
                }
                std::printf("\n");
            }
        }
    }
    // The play history, against the model that records a row too.
    if (models) {
        history_matrix(programs, compared, HISTORY, runs, top);
    }
    for (size_t i : compared) {
        wait_cpu(programs[i]);
    }
    return 0;
}
