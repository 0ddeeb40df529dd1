#include "harness/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "harness/fixture.h"

std::string install_program(const std::string &dir) {
    std::string path = dir + "quorvel";
    write_file(path, read_file(QUORVEL_BIN));
    chmod(path.c_str(), 0755);
    return path;
}

static std::vector<char *> make_argv(const std::string &argv0,
                                     const std::vector<std::string> &args) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(argv0.c_str()));
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

static int decode_status(int wstatus) {
    if (WIFEXITED(wstatus)) {
        return WEXITSTATUS(wstatus);
    }
    return WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : -1;
}

bool drain_output(int out_fd, int err_fd, std::string *out, std::string *err,
                  double limit_seconds) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(limit_seconds));
    struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *sinks[2] = {out, err};
    int open_fds = 2;
    while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 100) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) {
                continue;
            }
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            } else {
                sinks[i]->append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto &fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
    return open_fds == 0;
}

RunResult run_program(const std::string &program, const std::string &argv0,
                      const std::vector<std::string> &args, const std::string &cwd) {
    RunResult result;
    int out[2], err[2];
    if (pipe(out) < 0 || pipe(err) < 0) {
        return result;
    }
    std::vector<char *> argv = make_argv(argv0, args);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        if (!cwd.empty() && chdir(cwd.c_str()) < 0) {
            _exit(126);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    drain_output(out[0], err[0], &result.out, &result.err, 30);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    result.status = decode_status(wstatus);
    return result;
}

pid_t spawn_program(const std::string &program, const std::vector<std::string> &args) {
    std::vector<char *> argv = make_argv(program, args);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

std::string record_bytes(const std::string &tag, const std::string &display, int32_t count) {
    std::string rec(68, '\0');
    rec.replace(0, std::min<size_t>(tag.size(), 21), tag.substr(0, 21));
    rec.replace(21, std::min<size_t>(display.size(), 43), display.substr(0, 43));
    uint32_t v = static_cast<uint32_t>(count);
    for (int i = 0; i < 4; i++) {
        rec[64 + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return rec;
}

std::string records_bytes(const std::vector<Door> &doors) {
    std::string bytes;
    for (const Door &d : doors) {
        bytes += record_bytes(d.tag, d.display, d.count);
    }
    return bytes;
}

std::vector<Door> parse_records(const std::string &bytes) {
    std::vector<Door> doors;
    for (size_t at = 0; at + 68 <= bytes.size(); at += 68) {
        const char *r = bytes.data() + at;
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) {
            v |= static_cast<uint32_t>(static_cast<unsigned char>(r[64 + i])) << (8 * i);
        }
        doors.push_back({std::string(r, strnlen(r, 21)), std::string(r + 21, strnlen(r + 21, 43)),
                         static_cast<int32_t>(v)});
    }
    return doors;
}
