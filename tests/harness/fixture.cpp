#include "harness/fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "harness/process.h"

ScratchDir::ScratchDir() {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qvtest.XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = tmpl + "/";
}

namespace {

// Opens every directory to its owner first, so that a test that took the
// rights away leaves nothing behind.
int open_up(const char *path, const struct stat *st, int kind, struct FTW *) {
    if (kind == FTW_D || kind == FTW_DNR) {
        chmod(path, (st->st_mode & 07777) | S_IRWXU);
    }
    return 0;
}

int remove_one(const char *path, const struct stat *, int, struct FTW *) {
    return std::remove(path) == 0 ? 0 : -1;
}

}  // namespace

ScratchDir::~ScratchDir() {
    nftw(path_.c_str(), open_up, 16, FTW_PHYS);
    if (nftw(path_.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS) != 0) {
        std::fprintf(stderr, "could not remove %s\n", path_.c_str());
    }
}

std::vector<std::string> ScratchDir::names() const {
    std::vector<std::string> out;
    DIR *d = opendir(path_.c_str());
    if (d == nullptr) {
        return out;
    }
    // One thread: readdir is fine (readdir_r is deprecated).
    // cppcheck-suppress readdirCalled
    while (const struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") {
            out.push_back(name);
        }
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

EntryRow entry(const char *tag, const char *display, int32_t count) {
    EntryRow e;
    std::snprintf(e.tag, sizeof e.tag, "%s", tag);
    std::snprintf(e.display, sizeof e.display, "%s", display);
    e.count = count;
    return e;
}

std::string null_device(const std::string &dir) {
    std::string path = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + "null";
    if (geteuid() == 0 && mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        return path;
    }
    return "/dev/null";
}

bool file_exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string capture_stdout(const std::function<void()> &body) {
    ScratchDir dir;
    std::fflush(stdout);
    int saved = dup(1);
    int fd = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (saved < 0 || fd < 0) {
        ADD_FAILURE() << "cannot redirect standard output";
        return "";
    }
    dup2(fd, 1);
    close(fd);
    body();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return read_file(dir.file("out"));
}

void fill_standard_fds() {
    for (int fd = 0; fd < 3; fd++) {
        if (fcntl(fd, F_GETFD) < 0) {
            int null_fd = open("/dev/null", O_RDWR);  // takes the lowest free number
            if (null_fd > fd) {
                dup2(null_fd, fd);
                close(null_fd);
            }
        }
    }
}

std::string escape_bytes(const std::string &bytes) {
    std::string out;
    char hex[8];
    for (unsigned char c : bytes) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7F) {
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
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

std::string records_bytes(const std::vector<Entry> &entries) {
    std::string bytes;
    for (const Entry &d : entries) {
        bytes += record_bytes(d.tag, d.display, d.count);
    }
    return bytes;
}

std::vector<Entry> parse_records(const std::string &bytes) {
    std::vector<Entry> entries;
    for (size_t at = 0; at + 68 <= bytes.size(); at += 68) {
        const char *r = bytes.data() + at;
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) {
            v |= static_cast<uint32_t>(static_cast<unsigned char>(r[64 + i])) << (8 * i);
        }
        entries.push_back({std::string(r, strnlen(r, 21)), std::string(r + 21, strnlen(r + 21, 43)),
                           static_cast<int32_t>(v)});
    }
    return entries;
}

std::string install_program(const std::string &dir) {
    std::string path = dir + "quorvel";
    write_file(path, read_file(QUORVEL_BIN));
    chmod(path.c_str(), 0755);
    return path;
}

void EntryDir::put(const std::vector<Entry> &entries, const std::string &tail) const {
    write_file(dat(), records_bytes(entries) + tail);
}

std::vector<Entry> EntryDir::stored() const {
    return parse_records(read_file(dat()));
}

std::vector<std::string> tags_of(const std::vector<Entry> &entries) {
    std::vector<std::string> out;
    for (const Entry &e : entries) {
        out.push_back(e.tag);
    }
    return out;
}

std::vector<std::string> EntryDir::tags() const {
    return tags_of(stored());
}

std::vector<int32_t> EntryDir::counts() const {
    std::vector<int32_t> out;
    for (const Entry &e : stored()) {
        out.push_back(e.count);
    }
    return out;
}

RunResult ProgramDir::run(const std::vector<std::string> &args) const {
    return run_program(program, program, args);
}

bool running_in_ci() {
    const char *ci = std::getenv("CI");
    return ci != nullptr && ci[0] != '\0' && std::strcmp(ci, "false") != 0;
}
