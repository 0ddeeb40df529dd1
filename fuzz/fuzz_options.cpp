// Any command line through the whole run sequence. The input is one control
// byte and then the arguments, each ended by a NUL byte, the first being
// argv[0]. The control byte gives the number of entries written before the
// run (0 to 3: none leaves the entry file out, which is tried only when the
// run is a door run that must then end at once), whether the file gets a
// trailing partial record, and whether the locale is UTF-8 (C.UTF-8) or C,
// which decides how the door-list commands take their texts.
//
// Every run happens inside one scratch directory, the working directory of
// the process while an input runs. Arguments are made harmless before the call: leading "/"
// become "_", every ".." path component becomes "._" and, in arguments that
// begin with "-" (where an option letter or a value glued to it may stand),
// every "/" becomes "_", so that neither an absolute path nor a way out of
// the directory can be reached. The editor waits for keys, so each "e" that
// the option table takes as -e (alone or in a cluster such as "-oe") becomes
// "E", an unknown option; an "e" anywhere else stays, so that a value may
// hold one and the long options (--delete, --rename, --name, --set) are
// fuzzed. Lengths stay as they were, so the capacities of the program
// directory and of the values are met at their edges.
//
// Checks, for every input: the run returns 0, the refusal status or the
// status of a file that could not be written; the directory holds nothing
// but the entry file, the two bulletins and the JSON feed the run was set to
// write (no temporary file is left). Unless a bulletin was pointed at the
// entry file: a run without door-list commands that change doors keeps its
// size and its doors (as tag and display name pairs); --add only puts whole
// entries after them; with --rename, --name or --delete every door is one
// that was there or is made of the tags and names that were there or were
// given, no more doors than there were and were added, no fewer than there
// were and were deleted, and the file is gone only after a --delete. No run
// makes two doors of one tag, nor a partial record. The sanitizers catch the
// rest.
#include <fcntl.h>
#include <ftw.h>
#include <getopt.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "driver/internal.h"
#include "fuzz_common.h"
#include "store/internal.h"
#include "store/store.h"
#include "text/cp437.h"

namespace {

const size_t ARGS_MAX = 32;
const size_t ARG_MAX_LEN = 256;

char scratch[PATH_MAX];
int home_fd = -1;  // the working directory the fuzzer was started in
int saved_stderr = -1;
int null_fd = -1;

[[noreturn]] void fail(const char *what, const std::string &detail = "") {
    std::fprintf(stderr, "fuzz_options: %s %s\n", what, detail.c_str());
    std::abort();
}

void expect(bool ok, const char *what, const std::string &detail = "") {
    if (!ok) {
        fail(what, detail);
    }
}

void replace_dotdot(std::string *s) {
    size_t start = 0;
    while (start <= s->size()) {
        size_t end = s->find('/', start);
        if (end == std::string::npos) {
            end = s->size();
        }
        if (end - start == 2 && s->compare(start, 2, "..") == 0) {
            (*s)[start + 1] = '_';
        }
        start = end + 1;
    }
}

std::string sanitise(std::string s, bool is_argv0) {
    for (size_t i = 0; i < s.size() && s[i] == '/'; i++) {
        s[i] = '_';
    }
    if (!is_argv0 && !s.empty() && s[0] == '-') {
        std::replace(s.begin(), s.end(), '/', '_');
    }
    replace_dotdot(&s);
    return s;
}

// The options the run reads from args, found on pointers of their own
// (getopt reorders them).
std::vector<Option> options_in(std::vector<std::string> *args) {
    std::vector<char *> argv;
    for (std::string &a : *args) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    std::vector<const char *> words;
    std::vector<Option> options = options_read(static_cast<int>(args->size()), argv.data(), &words);
    optind = 0;
    return options;
}

size_t editors_in(std::vector<std::string> *args) {
    size_t n = 0;
    for (const Option &option : options_in(args)) {
        n += option.row != nullptr && option.row->letter == 'e';
    }
    return n;
}

// Turns every -e the option table would take into the unknown option -E.
// Only a cluster of short options ("-" and no second "-") can hold one, but
// so can a value there ("-te", or "-oe" as -t's next argument), which must
// stay: each "e" is tried as "E" in turn and kept so when that takes an
// editor from the run. "E" takes no value, as "e" does not, so the change
// moves no other argument's part.
void editors_drop(std::vector<std::string> *args) {
    size_t editors = editors_in(args);
    for (size_t i = 1; i < args->size() && editors > 0; i++) {
        std::string &a = (*args)[i];
        if (a.size() < 2 || a[0] != '-' || a[1] == '-') {
            continue;
        }
        for (size_t at = 1; at < a.size() && editors > 0; at++) {
            if (a[at] != 'e') {
                continue;
            }
            a[at] = 'E';
            size_t left = editors_in(args);
            if (left < editors) {
                editors = left;
            } else {
                a[at] = 'e';
            }
        }
    }
}

// A text of a door-list command as the store would hold it: as it is in
// the C locale, each UTF-8 character as its code page 437 byte in a UTF-8
// one; "" where a character has no byte (the command refuses it).
std::string stored_text(const char *typed, bool utf8) {
    if (!utf8) {
        return typed;
    }
    std::string out;
    size_t len = std::strlen(typed);
    for (size_t i = 0, used = 0; i < len; i += used) {
        int byte = cp437_byte_of(utf8_decode(typed + i, len - i, &used));
        if (used == 0 || byte <= 0) {
            return "";
        }
        out.push_back(static_cast<char>(byte));
    }
    return out;
}

// What the command line asks of the run, as the run reads it.
struct Asked {
    std::string letters;                // the short options' letters
    size_t adds = 0;                    // --add commands
    size_t deletes = 0;                 // --delete commands
    bool changes = false;               // --rename, --name or --delete: doors may change
    std::set<std::string> tags, names;  // the texts --add, --rename and --name may store
};

Asked asked_of(std::vector<std::string> *args, bool utf8) {
    Asked asked;
    for (const Option &option : options_in(args)) {
        const char *name = option.row != nullptr ? option.row->name : nullptr;
        if (option.row != nullptr && option.row->letter != 0) {
            asked.letters += option.row->letter;
        }
        if (name == nullptr) {
            continue;
        }
        bool add = std::strcmp(name, "add") == 0, rename = std::strcmp(name, "rename") == 0;
        bool rename_display = std::strcmp(name, "name") == 0;
        bool del = std::strcmp(name, "delete") == 0;
        asked.adds += add;
        asked.deletes += del;
        asked.changes = asked.changes || rename || rename_display || del;
        if (add || rename) {
            asked.tags.insert(stored_text(add ? option.value : option.value2, utf8));
        }
        if (add || rename_display) {
            asked.names.insert(stored_text(option.value2, utf8));
        }
    }
    return asked;
}

// The bulletin paths the run ends with: the defaults in dir, each replaced
// by a later -a or -s value that fits its capacity, as the run's settings.
void final_paths(std::vector<char *> argv, const std::string &dir, std::string *ansi,
                 std::string *ascii, std::string *json, std::string *players) {
    *ansi = dir + "quorvel.ans";
    *ascii = dir + "quorvel.asc";
    json->clear();
    players->clear();
    std::vector<const char *> words;
    for (const Option &option :
         options_read(static_cast<int>(argv.size()) - 1, argv.data(), &words)) {
        char c = option.row != nullptr ? option.row->letter : 0;
        const char *value = option.value;
        if (c == 'a' && std::strlen(value) < ANSI_PATH_CAP) {
            *ansi = value;
        } else if (c == 's' && std::strlen(value) < ASCII_PATH_CAP) {
            *ascii = value;
        } else if (c == 'j' && std::strlen(value) < ANSI_PATH_CAP) {
            *json = value;
        } else if (c == 'U' && std::strlen(value) < PLAYERS_BASE_CAP) {
            *players = value;  // the players' bulletins BASE.ans and BASE.asc
        }
    }
    optind = 0;
}

std::string record(const char *tag, const char *display, int32_t count) {
    GameEntry e;
    std::memset(&e, 0, sizeof e);
    std::snprintf(e.tag, sizeof e.tag, "%s", tag);
    std::snprintf(e.display, sizeof e.display, "%s", display);
    e.count = count;
    unsigned char bytes[RECORD_SIZE];
    record_encode(&e, bytes);
    return std::string(reinterpret_cast<char *>(bytes), sizeof bytes);
}

// Creates every directory of a relative path's directory part; 0 if one
// could not be made.
int make_dirs(const std::string &dir) {
    for (size_t at = dir.find('/'); at != std::string::npos; at = dir.find('/', at + 1)) {
        std::string prefix = dir.substr(0, at);
        if (prefix.empty()) {
            continue;
        }
        if (mkdir(prefix.c_str(), 0755) < 0 && errno != EEXIST) {
            return 0;
        }
        struct stat st;
        if (stat(prefix.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) {
            return 0;
        }
    }
    return 1;
}

bool read_whole(const std::string &path, std::string *out) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    out->clear();
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        out->append(chunk, n);
    }
    std::fclose(f);
    return true;
}

typedef std::multiset<std::pair<std::string, std::string>> Doors;

Doors entries_of(const std::string &bytes) {
    Doors entries;
    for (size_t i = 0; i + RECORD_SIZE <= bytes.size(); i += RECORD_SIZE) {
        GameEntry e;
        record_decode(reinterpret_cast<const unsigned char *>(bytes.data()) + i, &e);
        entries.insert({e.tag, e.display});
    }
    return entries;
}

// The doors after a run of commands that may rename, rename the display
// of or delete doors: each one that was there, or made of the tags and
// names that were there or that asked gave; as many as the commands allow.
void expect_doors_changed(const Doors &was, const Doors &now, const Asked &asked) {
    std::set<std::string> tags = asked.tags, names = asked.names;
    for (const auto &door : was) {
        tags.insert(door.first);
        names.insert(door.second);
    }
    for (const auto &door : now) {
        expect(was.count(door) > 0 || (tags.count(door.first) > 0 && names.count(door.second) > 0),
               "a door the commands did not make", door.first + " / " + door.second);
    }
    expect(now.size() <= was.size() + asked.adds, "more doors than were added");
    expect(now.size() + asked.deletes >= was.size(), "more doors gone than were deleted");
}

// Whole records only, unless the file kept its size (and so its partial
// record), and no tag twice: the fixture's doors have tags of their own,
// and no command gives a door a tag that another has.
void expect_whole_and_one_door_a_tag(const std::string &before, const std::string &after) {
    expect(after.size() % RECORD_SIZE == 0 || after.size() == before.size(),
           "a partial record was made");
    std::set<std::string> tags;
    for (const auto &door : entries_of(after)) {
        expect(tags.insert(door.first).second, "two doors have one tag", door.first);
    }
}

std::string real(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? buf : "";
}

// What the walk over the directory found.
std::vector<std::pair<std::string, bool>> found;  // path, is a directory

int collect(const char *path, const struct stat *, int type, struct FTW *) {
    if (std::strcmp(path, ".") != 0) {
        found.push_back({path, type == FTW_D || type == FTW_DP});
    }
    return 0;
}

std::vector<std::pair<std::string, bool>> walk() {
    found.clear();
    nftw(".", collect, 16, FTW_PHYS | FTW_DEPTH);
    return found;
}

void empty_scratch() {
    for (const auto &entry : walk()) {
        (entry.second ? rmdir : unlink)(entry.first.c_str());
    }
}

void remove_scratch() {
    if (chdir(scratch) == 0) {
        empty_scratch();
        rmdir(scratch);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    // Every operation ends on its own; one that does not is reported well
    // within the run.
    fuzz_default_flag(argc, argv, "-timeout=10");
    // Room for a command line whose argv[0] and values all stand at their
    // capacities at once.
    fuzz_default_flag(argc, argv, "-max_len=1024");
    fuzz_absolute_artifacts(argc, argv);
    fuzz_scratch_dir(scratch, sizeof scratch, "fuzz_options");
    home_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home_fd < 0) {
        std::perror("fuzz_options: scratch directory");
        std::abort();
    }
    std::atexit(remove_scratch);
    // The run shows its banner and usage on standard output, and a write
    // failure waits for a key: with standard input on /dev/null (no
    // terminal) that wait returns at once. The parser's diagnostics would
    // fill the log, so standard error is quiet during a run, while the
    // sanitizers keep reporting to the real one.
    if (std::freopen("/dev/null", "w", stdout) == nullptr ||
        std::freopen("/dev/null", "r", stdin) == nullptr) {
        std::abort();
    }
    saved_stderr = dup(2);
    null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_stderr < 0 || null_fd < 0) {
        std::abort();
    }
    // The sanitizer interface takes the descriptor as a pointer-sized value.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(saved_stderr)));
    return 0;
}

namespace {

void run_one(const uint8_t *data, size_t size) {
    if (size == 0) {
        return;
    }
    unsigned control = data[0];
    std::vector<std::string> args;
    const char *p = reinterpret_cast<const char *>(data + 1);
    const char *end = reinterpret_cast<const char *>(data + size);
    while (p < end && args.size() < ARGS_MAX) {
        size_t len = strnlen(p, static_cast<size_t>(end - p));
        args.push_back(sanitise(std::string(p, std::min(len, ARG_MAX_LEN)), args.empty()));
        p += len + 1;
    }
    editors_drop(&args);
    bool utf8 = (control & 8) != 0;
    setenv("LC_ALL", utf8 ? "C.UTF-8" : "C", 1);
    const Asked asked = asked_of(&args, utf8);
    const std::string &options = asked.letters;
    expect(options.find('e') == std::string::npos, "the editor option got through");
    bool adds = asked.adds > 0;
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());

    // The entry file goes where the run will look for it.
    // No argument at all is a run with argc 0 and no argv[0].
    const std::string argv0 = args.empty() ? "" : args[0];
    size_t slash = argv0.rfind('/');
    std::string dir = slash == std::string::npos ? "" : argv0.substr(0, slash + 1);
    bool dir_fits = dir.size() <= STORE_DIR_MAX;
    std::string dat = dir + "quorvel.dat";
    std::string before;
    bool have_file = false;
    if (dir_fits) {
        if (!make_dirs(dir)) {
            empty_scratch();
            return;
        }
        int records = static_cast<int>(control & 3);
        // Without an entry the run would open the editor, unless it is a
        // door run, which must end with a message instead.
        if (records == 0 && options.find('t') == std::string::npos) {
            records = 1;
        }
        static const char *const TAGS[] = {"LORD", "TW", "BRE"};
        static const char *const NAMES[] = {"Legend", "Trade Wars", "Barren %s ~SP"};
        static const int32_t COUNTS[] = {1, 5, INT32_MAX};
        for (int i = 0; i < records; i++) {
            before += record(TAGS[i], NAMES[i], COUNTS[i]);
        }
        if (control & 4) {
            before += "tail";
        }
        if (records > 0) {
            FILE *f = std::fopen(dat.c_str(), "wb");
            expect(f != nullptr && std::fwrite(before.data(), 1, before.size(), f) == before.size(),
                   "cannot write the entry file");
            std::fclose(f);
            have_file = true;
        }
    }
    std::set<std::string> made_dirs;
    for (const auto &entry : walk()) {
        made_dirs.insert(real(entry.first));
    }

    std::string ansi_path, ascii_path;
    std::string json_path;
    std::string players_base;
    final_paths(argv, dir, &ansi_path, &ascii_path, &json_path, &players_base);
    dup2(null_fd, 2);
    int status = run_main(argc, argv.data());
    dup2(saved_stderr, 2);

    // A bulletin or feed path may name a directory that is not there (3).
    expect(status == 0 || status == EXIT_REFUSED || status == EXIT_NOT_WRITTEN,
           "unexpected exit status", std::to_string(status));
    expect(dir_fits || status == EXIT_REFUSED, "a directory too long was not refused");
    std::string dat_real = have_file || adds ? real(dat) : "";  // --add may start one
    std::set<std::string> allowed;
    if (dir_fits) {
        allowed.insert(dat_real);
        allowed.insert(real(dir + "quorvel.lock"));  // the lock, made by the first run
        allowed.insert(real(ansi_path));
        allowed.insert(real(ascii_path));
        if (!json_path.empty()) {
            allowed.insert(real(json_path));
        }
        if (!players_base.empty()) {
            allowed.insert(real(players_base + ".ans"));
            allowed.insert(real(players_base + ".asc"));
        }
        // A counted use records its play in the history and SQLite's files beside it.
        for (const char *name :
             {"quorvel.db", "quorvel.db-wal", "quorvel.db-shm", "quorvel.db-journal"}) {
            allowed.insert(real(dir + name));
        }
    }
    allowed.erase("");
    for (const auto &entry : walk()) {
        std::string r = real(entry.first);
        if (entry.second) {
            expect(made_dirs.count(r) == 1, "a directory appeared", entry.first);
        } else {
            expect(allowed.count(r) == 1, "a stray file was left", entry.first);
        }
    }
    if (have_file) {
        std::string after;
        bool present = read_whole(dat, &after);
        // Deleting the last door removes the file.
        expect(present || asked.deletes > 0, "the entry file is gone");
        bool overwritten = dat_real == real(ansi_path) || dat_real == real(ascii_path);
        if (present && !overwritten) {
            expect_whole_and_one_door_a_tag(before, after);
            Doors was = entries_of(before), now = entries_of(after);
            if (asked.changes) {
                expect_doors_changed(was, now, asked);
            } else if (!adds) {
                expect(after.size() == before.size(), "the entry file changed its size");
                expect(now == was, "the entry file changed its doors");
            } else {
                // --add puts whole entries after the last one and changes none.
                expect(std::includes(now.begin(), now.end(), was.begin(), was.end()),
                       "--add changed the doors that were there");
            }
        }
    } else if (dir_fits) {
        std::string after;
        bool present = read_whole(dat, &after);
        expect(adds || !present, "a door run without an entry file made one");
        if (present) {
            expect_whole_and_one_door_a_tag("", after);
        }
    }
    empty_scratch();
}

}  // namespace

// The working directory is the scratch directory only while an input runs,
// so that the fuzzer's own corpus and artifact paths keep their meaning.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    expect(chdir(scratch) == 0, "cannot enter the scratch directory");
    run_one(data, size);
    expect(fchdir(home_fd) == 0, "cannot leave the scratch directory");
    return 0;
}
