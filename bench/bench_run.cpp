// Times whole door runs (quorvel -t TAG) on entry files of growing size.
//
// For each size the entry file is restored before every run, so each run
// counts one use into the same file; the median of several runs is shown
// with the peak memory of the slowest. A run with no options (banner and
// usage only) gives the floor that process start-up costs.
//
// Usage: bench_run [RUNS]   (default 9)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Sample {
    double ms;
    long max_rss_kib;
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

Sample run_once(const std::string &program, const std::vector<std::string> &args) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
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
    struct rusage usage;
    wait4(pid, &status, 0, &usage);
    auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "run failed with status %d\n", status);
        std::exit(1);
    }
    return {std::chrono::duration<double, std::milli>(end - start).count(), usage.ru_maxrss};
}

Sample median_of(int runs, const std::string &program, const std::vector<std::string> &args,
                 const std::string &dat, const std::string &bytes) {
    std::vector<Sample> samples;
    for (int i = 0; i < runs; i++) {
        if (!dat.empty()) {
            put_file(dat, bytes);
        }
        samples.push_back(run_once(program, args));
    }
    std::sort(samples.begin(), samples.end(),
              [](const Sample &a, const Sample &b) { return a.ms < b.ms; });
    Sample m = samples[samples.size() / 2];
    m.max_rss_kib = samples.back().max_rss_kib;
    return m;
}

}  // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : 9;
    if (runs < 1) {
        runs = 1;
    }
    char tmpl[] = "/tmp/qvbench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string dir = std::string(tmpl) + "/";
    std::string program = dir + "quorvel";
    std::string copy = std::string("cp '") + QUORVEL_BIN + "' '" + program + "'";
    if (std::system(copy.c_str()) != 0) {
        return 1;
    }
    std::string dat = dir + "quorvel.dat";

    put_file(dat, record(0, 1));
    Sample floor = median_of(runs, program, {}, "", "");
    std::printf("%-28s %10.2f ms  %6ld KiB peak\n", "no options (banner, usage)", floor.ms,
                floor.max_rss_kib);

    // A tally as the previous run left it is sorted, and one use rarely
    // changes the order; an unsorted file is rewritten by every run.
    for (int sorted : {1, 0}) {
        double at_1000 = 0;
        std::printf("%s entry file:\n", sorted ? "sorted" : "unsorted");
        for (int n : {15, 100, 1000, 10000}) {
            std::string bytes;
            srand(7);
            for (int i = 0; i < n; i++) {
                bytes += record(i, sorted ? 2 * (n - i) : rand() % 1000);
            }
            std::vector<std::string> args = {"-t", "DOOR" + std::to_string(n / 2)};
            Sample s = median_of(runs, program, args, dat, bytes);
            char label[64];
            std::snprintf(label, sizeof label, "  -t on %d entries", n);
            std::printf("%-28s %10.2f ms  %6ld KiB peak  (%.2fx no options)\n", label, s.ms,
                        s.max_rss_kib, s.ms / floor.ms);
            if (n == 1000) {
                at_1000 = s.ms;
            } else if (n == 10000) {
                std::printf("  growth from 1,000 to 10,000 entries: %.2fx\n", s.ms / at_1000);
            }
        }
    }
    std::string clean = "rm -rf '" + dir + "'";
    return std::system(clean.c_str()) == 0 ? 0 : 1;
}
