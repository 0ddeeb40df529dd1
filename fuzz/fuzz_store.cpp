// Any bytes as the entry file, read by every operation on it. The input is
// a control byte, a size byte, a tag ended by a NUL byte, and then the
// entry file. A size byte from 0xFC up repeats the file's bytes to a file
// of 255 to 257 records (some with a partial record), so that scans fill
// their buffer of 256 records exactly, or read past it. A size byte from
// 0xF8 to 0xFB puts a directory where the temporary file goes, so that
// every rewrite of the whole file fails and must leave the file as it was.
// An odd size byte runs all the operations under one exclusive lock, as a
// door run does, so that they work on the store's image of the file.
//
// Per input the file is written afresh into a scratch directory and the
// operations run on it in turn: counting, reading, finding, totalling,
// counting a use, both bulletins, the editor listing, sorting, the
// editor's update and delete, and resetting. After each the file is
// checked against a model of it kept here: the whole records, the trailing
// partial record and what each operation may change; the bulletins are
// read back row by row. The control byte picks the entries and the field
// for the editor's changes. The sanitizers catch the rest.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bulletin/bulletin.h"
#include "bulletin/internal.h"
#include "editor/internal.h"
#include "fuzz_common.h"
#include "json_check.h"
#include "store/internal.h"
#include "store/store.h"

namespace {

// A longer file given whole only makes each run slower; long files come
// from the size byte.
const size_t FILE_MAX = RECORD_SIZE * 40 + RECORD_SIZE - 1;
const size_t TAG_PART_MAX = 48;

char scratch[STORE_DIR_MAX + 1];
std::string ansi_path, ascii_path;
const char TRAILER[] = "|PA";
// Set while a directory stands where the temporary file would go, so that
// every whole-file rewrite fails: the entry file must then stay as it was.
bool temp_blocked = false;

[[noreturn]] void fail(const char *what, const std::string &detail = "") {
    std::fprintf(stderr, "fuzz_store: %s %s\n", what, detail.c_str());
    std::abort();
}

void expect(bool ok, const char *what, const std::string &detail = "") {
    if (!ok) {
        fail(what, detail);
    }
}

// One whole record as the model has it: the raw bytes and the texts as a
// reader must see them (cut at the first zero byte, and at their longest
// length when there is none).
struct Rec {
    std::string raw;
    std::string tag;
    std::string display;
    int32_t count;
};

Rec rec_of(const unsigned char *bytes) {
    Rec r;
    r.raw.assign(reinterpret_cast<const char *>(bytes), RECORD_SIZE);
    const char *tag = reinterpret_cast<const char *>(bytes);
    const char *display = tag + offsetof(GameEntry, display);
    r.tag.assign(tag, std::min<size_t>(strnlen(tag, TAG_MAX + 1), TAG_MAX));
    r.display.assign(display, std::min<size_t>(strnlen(display, DISPLAY_MAX + 1), DISPLAY_MAX));
    const unsigned char *c = bytes + offsetof(GameEntry, count);
    uint32_t v = c[0] | c[1] << 8 | c[2] << 16 | static_cast<uint32_t>(c[3]) << 24;
    std::memcpy(&r.count, &v, sizeof r.count);
    return r;
}

struct Model {
    std::vector<Rec> recs;
    std::string tail;  // a trailing partial record
};

Model model_of(const std::string &bytes) {
    Model m;
    size_t n = bytes.size() / RECORD_SIZE;
    for (size_t i = 0; i < n; i++) {
        m.recs.push_back(
            rec_of(reinterpret_cast<const unsigned char *>(bytes.data()) + i * RECORD_SIZE));
    }
    m.tail = bytes.substr(n * RECORD_SIZE);
    return m;
}

std::string path_of(const char *name) {
    return std::string(scratch) + name;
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

void write_whole(const std::string &path, const std::string &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    expect(f != nullptr, "cannot write", path);
    expect(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(), "short write", path);
    std::fclose(f);
}

std::string entry_bytes() {
    std::string bytes;
    expect(read_whole(path_of("quorvel.dat"), &bytes), "the entry file is gone");
    return bytes;
}

bool same_texts(const Rec &a, const Rec &b) {
    return a.tag == b.tag && a.display == b.display;
}

// A record read back (GameEntry) or a row of a list (EntryRow).
template <typename Entry>
bool same_entry(const Entry &e, const Rec &r) {
    return std::memchr(e.tag, 0, sizeof e.tag) != nullptr &&
           std::memchr(e.display, 0, sizeof e.display) != nullptr && r.tag == e.tag &&
           r.display == e.display && r.count == e.count;
}

// The file now must hold exactly the given records (compared as a reader
// sees them, or byte for byte when raw is set) and the given tail.
void expect_file(const Model &want, bool raw, const char *after) {
    Model got = model_of(entry_bytes());
    expect(got.recs.size() == want.recs.size(), after, "changed the number of records");
    expect(got.tail == want.tail, after, "changed the trailing partial record");
    for (size_t i = 0; i < want.recs.size(); i++) {
        const Rec &g = got.recs[i];
        const Rec &w = want.recs[i];
        bool same = raw ? g.raw == w.raw : same_texts(g, w) && g.count == w.count;
        if (!same) {
            fail(after, "changed record " + std::to_string(i));
        }
    }
}

int first_with_tag(const Model &m, const std::string &tag) {
    for (size_t i = 0; i < m.recs.size(); i++) {
        if (m.recs[i].tag == tag) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Where the editor's changes must find the entry shown: at index when it
// is the same door there, else at the first entry with its texts.
int locate(const Model &m, int index, const Rec &shown) {
    if (index >= 0 && static_cast<size_t>(index) < m.recs.size() &&
        same_texts(m.recs[index], shown)) {
        return index;
    }
    for (size_t i = 0; i < m.recs.size(); i++) {
        if (same_texts(m.recs[i], shown)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

GameEntry entry_of(const Rec &r) {
    GameEntry e;
    record_decode(reinterpret_cast<const unsigned char *>(r.raw.data()), &e);
    return e;
}

void check_reads(const Model &m) {
    int n = static_cast<int>(m.recs.size());
    expect(record_count() == n, "record_count differs from the whole records");
    EntryList list;
    expect(entries_load(&list), "entries_load found no file");
    expect(list.rows.size() == m.recs.size(), "entries_load differs from the whole records");
    int64_t sum = 0;
    for (int i = 0; i < n; i++) {
        sum += m.recs[i].count;
        if (!same_entry(list.rows[i], m.recs[i])) {
            fail("entries_load gave another entry", std::to_string(i));
        }
    }
    expect(list.total == sum, "entries_load's total is not the sum");
    // Each read opens the file; in a long file the first and last records
    // stand for the rest, which the scans read anyway.
    for (int i = 0; i < n; i = i == 15 && n > 32 ? n - 16 : i + 1) {
        GameEntry e;
        std::memset(&e, 0x55, sizeof e);
        expect(record_read(&e, i) == 1, "record_read failed on a whole record");
        if (!same_entry(e, m.recs[i])) {
            fail("record_read gave another entry", std::to_string(i));
        }
    }
    GameEntry e;
    expect(record_read(&e, n) == 0, "record_read read past the whole records");
    expect(record_read(&e, -1) == 0, "record_read read a negative index");
    expect(record_read(&e, INT_MAX) == 0, "record_read read at INT_MAX");
}

void check_find(const Model &m, const std::string &tag) {
    GameEntry found;
    int at = first_with_tag(m, tag);
    expect(record_find(tag.c_str(), &found) == at, "record_find with the input's tag");
    expect(at < 0 || same_entry(found, m.recs[at]), "record_find gave another entry");
    if (!m.recs.empty()) {
        const Rec &last = m.recs.back();
        expect(record_find(last.tag.c_str(), nullptr) == first_with_tag(m, last.tag),
               "record_find with a stored tag");
    }
}

void check_totals(const Model &m) {
    int64_t sum = 0;
    for (const Rec &r : m.recs) {
        sum += r.count;
    }
    expect(counts_sum() == sum, "counts_sum is not the sum");
    int64_t saturated = sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : sum;
    expect(counts_total() == saturated, "counts_total does not saturate to the sum");
}

void check_count_use(Model *m, const std::string &tag) {
    int at = first_with_tag(*m, tag);
    int counted = entry_count_use(tag.c_str(), nullptr);
    expect(counted == (at >= 0), "entry_count_use result");
    if (at >= 0 && m->recs[at].count < INT32_MAX) {
        m->recs[at].count++;
    }
    expect_file(*m, false, "entry_count_use");
    *m = model_of(entry_bytes());
}

// A bulletin is read back piece by piece: header, rule, one row per entry
// in file order (the display name takes exactly 34 bytes, so a name with a
// line break in it cannot fake or hide a row), rule, total line, trailer.
struct Reader {
    const std::string &text;
    size_t pos;
    const char *what;

    void literal(const std::string &s) {
        if (text.compare(pos, s.size(), s) != 0) {
            fail(what, "lacks \"" + s + "\" at " + std::to_string(pos));
        }
        pos += s.size();
    }
    void skip(size_t n) {
        expect(pos + n <= text.size(), what, "ends inside a row");
        pos += n;
    }
    void skip_line() {
        size_t nl = text.find('\n', pos);
        expect(nl != std::string::npos, what, "has an unended line");
        pos = nl + 1;
    }
    // The percentage: digits, spaces, a sign or a point, up to the "%".
    void percentage() {
        size_t start = pos;
        while (pos < text.size() && text[pos] != '%') {
            expect(std::strchr(" -.0123456789", text[pos]) != nullptr, what,
                   "has a bad percentage");
            pos++;
        }
        expect(pos - start >= 3, what, "has a percentage narrower than 3");
    }
    void bar(int32_t count, int64_t total) {
        size_t n = 0;
        while (pos < text.size() && static_cast<unsigned char>(text[pos]) == 0xDF) {
            pos++;
            n++;
        }
        expect(n <= BAR_MAX, what, "has a bar longer than 33");
        // A share of 0 or less has no bar.
        bool share_positive = total != 0 && ((count > 0) == (total > 0)) && count != 0;
        expect(share_positive || n == 0, what, "has a bar for no share");
    }
    void end() {
        expect(pos == text.size(), what, "has bytes after the trailer");
    }
};

std::string count_text(int32_t count) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%3.3d", count);
    return buf;
}

std::string ansi_rule(char junction) {
    std::string rule(35, '\xCD');
    rule += junction + std::string(3, '\xCD') + junction + std::string(4, '\xCD') + junction +
            std::string(34, '\xCD') + "\n";
    return rule;
}

void check_ansi(const Model &m, int64_t total) {
    std::string text;
    expect(read_whole(ansi_path, &text), "the ANSI bulletin was not written");
    Reader r{text, 0, "the ANSI bulletin"};
    r.literal("\x1b[2J\x1b[1;34mQuorvel/LNX v1.0, ");
    r.skip_line();
    r.literal(ansi_rule('\xCB'));
    for (const Rec &rec : m.recs) {
        r.literal("\x1b[1;37m");
        r.skip(34);
        r.literal(" \x1b[1;34m\xBA\x1b[1;33m" + count_text(rec.count) + "\x1b[1;34m\xBA");
        r.percentage();
        r.literal("%\x1b[1;34m\xBA \x1b[1;31m");
        r.bar(rec.count, total);
        r.literal("\x1b[1;34m \n");
    }
    r.literal(ansi_rule('\xCA'));
    r.literal("\x1b[1;37mTotal Door Usage: \x1b[1;33m" + std::to_string(total) + "\n" + TRAILER +
              "\n\r");
    r.end();
}

void check_ascii(const Model &m, int64_t total) {
    static const std::string RULE =
        "===================================+===+====+=================================\n";
    std::string text;
    expect(read_whole(ascii_path, &text), "the ASCII bulletin was not written");
    Reader r{text, 0, "the ASCII bulletin"};
    r.literal("\n\rQuorvel/LNX v1.0, ");
    r.skip_line();
    r.literal("\n" + RULE);
    for (const Rec &rec : m.recs) {
        r.skip(34);
        r.literal(" |" + count_text(rec.count) + "|");
        r.percentage();
        r.literal("%| ");
        r.bar(rec.count, total);
        r.literal("\n");
    }
    r.literal(RULE);
    r.literal("Total Door Usage: " + std::to_string(total) + "\n" + TRAILER + "\n\r");
    r.end();
}

// The JSON feed of the same list: valid JSON whatever the texts hold, with
// one door for each entry.
void check_json(const EntryList &list) {
    expect(bulletin_json(&list, path_of("doors.json").c_str(), 0, nullptr),
           "the feed was not written");
    std::string text;
    expect(read_whole(path_of("doors.json"), &text), "the feed is gone");
    expect(JsonCheck(text.data(), text.size()).valid(), "the feed is no valid JSON", text);
    size_t entries = 0;
    for (size_t at = text.find("\n    {\"rank\": "); at != std::string::npos;
         at = text.find("\n    {\"rank\": ", at + 1)) {
        entries++;
    }
    expect(entries == list.rows.size(), "the feed lists another number of doors");
}

void check_bulletins(const Model &m) {
    int64_t total = 0;
    for (const Rec &rec : m.recs) {
        total += rec.count;
    }
    EntryList list;
    entries_load(&list);
    expect(list.total == total, "entries_load's total is not the sum");
    expect(bulletin_ansi(&list, ansi_path.c_str(), TRAILER), "bulletin_ansi failed");
    expect(bulletin_ascii(&list, ascii_path.c_str(), TRAILER), "bulletin_ascii failed");
    check_ansi(m, total);
    check_ascii(m, total);
    check_json(list);
    expect_file(m, true, "a bulletin");
}

void check_listing(const Model &m) {
    editor_list(0);
    expect_file(m, true, "editor_list");
}

// The stable order by count, highest first: count by count from the
// highest, the records of each count in the order they had.
void check_sort(Model *m) {
    std::map<int32_t, std::vector<size_t>, std::greater<int32_t>> by_count;
    for (size_t i = 0; i < m->recs.size(); i++) {
        by_count[m->recs[i].count].push_back(i);
    }
    std::vector<Rec> want;
    for (const auto &group : by_count) {
        for (size_t i : group.second) {
            want.push_back(m->recs[i]);
        }
    }
    bool moves = false;
    for (size_t i = 0; i < want.size(); i++) {
        moves = moves || want[i].raw != m->recs[i].raw;
    }
    StoreFailure failure = {};
    bool sorted = entries_sort(&failure);
    expect(sorted == (failure.error == 0), "entries_sort's result and failure disagree");
    expect(sorted == !(temp_blocked && moves), "entries_sort's result");
    if (!temp_blocked) {
        m->recs = want;
    }
    expect_file(*m, true, "entries_sort");
}

void check_update(Model *m, unsigned control, const std::string &tag) {
    if (m->recs.empty()) {
        return;
    }
    size_t n = m->recs.size();
    const Rec shown = m->recs[(control >> 2) % n];
    int index = static_cast<int>((control >> 4) % (n + 1)) - (control & 0x80 ? 1 : 0);
    EntryField field = static_cast<EntryField>(control & 3);
    GameEntry value;
    std::memset(&value, 0, sizeof value);
    // The editor hands over texts of at most 20 and 40 characters.
    std::snprintf(value.tag, sizeof value.tag, "%.20s", tag.c_str());
    std::snprintf(value.display, sizeof value.display, "%.40s", tag.c_str());
    value.count = static_cast<int32_t>(control * 0x01010101u);

    GameEntry shown_entry = entry_of(shown);
    int at = locate(*m, index, shown);
    GameEntry written;
    StoreFailure failure = {};
    expect(entry_update(index, &shown_entry, field, &value, &written, &failure) == at,
           "entry_update found another entry");
    expect(failure.error == 0, "entry_update failed");
    if (at >= 0) {
        Rec &r = m->recs[at];
        if (field == FIELD_COUNT) {
            r.count = value.count;
        } else if (field == FIELD_TAG) {
            r.tag = value.tag;
        } else if (field == FIELD_DISPLAY) {
            r.display = value.display;
        }
        expect(same_entry(written, r), "entry_update says it wrote another entry");
    }
    expect_file(*m, false, "entry_update");
    *m = model_of(entry_bytes());
}

// Returns false when the delete removed the entry file with its only entry.
bool check_delete(Model *m, unsigned control) {
    if (m->recs.empty()) {
        return true;
    }
    size_t n = m->recs.size();
    const Rec shown = m->recs[(control >> 3) % n];
    int index = static_cast<int>(control % n);
    GameEntry shown_entry = entry_of(shown);
    int at = locate(*m, index, shown);
    StoreFailure failure = {};
    expect(entry_delete_shown(index, &shown_entry, &failure) == at,
           "entry_delete_shown found another entry");
    if (at < 0) {
        expect_file(*m, true, "entry_delete_shown of nothing");
        return true;
    }
    if (temp_blocked && n > 1) {
        expect(failure.error != 0, "a failed delete reported no failure");
        expect(record_count() == static_cast<int>(n), "a failed delete changed the count");
        expect_file(*m, true, "a failed entry_delete_shown");
        return true;
    }
    expect(failure.error == 0, "a delete reported a failure");
    expect(record_count() == static_cast<int>(n) - 1, "entry_delete left the count wrong");
    if (n == 1) {
        std::string bytes;
        expect(!read_whole(path_of("quorvel.dat"), &bytes),
               "deleting the only entry kept the file");
        return false;
    }
    m->recs.erase(m->recs.begin() + at);
    m->tail.clear();  // a deletion writes whole records only
    expect_file(*m, true, "entry_delete_shown");
    return true;
}

void check_reset(Model *m) {
    bool any_count = false;
    for (const Rec &r : m->recs) {
        any_count = any_count || r.count != 0;
    }
    StoreFailure failure = {};
    expect(counts_reset(&failure) == !(temp_blocked && any_count), "counts_reset's result");
    expect((failure.error != 0) == (temp_blocked && any_count), "counts_reset's failure");
    for (Rec &r : m->recs) {
        if (temp_blocked) {
            break;
        }
        std::memset(&r.raw[offsetof(GameEntry, count)], 0, sizeof(int32_t));
        r.count = 0;
    }
    expect_file(*m, true, "counts_reset");
}

// Only the entry file, the lock file, the two bulletins and the feed may be
// left in the directory;
// a leftover temporary file would mean a rewrite did not finish.
void check_and_empty_dir() {
    DIR *dir = opendir(scratch);
    expect(dir != nullptr, "scratch directory gone");
    std::vector<std::string> names;
    // One thread: readdir is fine (readdir_r is deprecated).
    // cppcheck-suppress readdirCalled
    while (struct dirent *d = readdir(dir)) {
        std::string name = d->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    for (const std::string &name : names) {
        if (temp_blocked && name == "quorvel.dat.tmp") {
            expect(rmdir(path_of(name.c_str()).c_str()) == 0, "the blocking directory was changed");
            continue;
        }
        expect(name == "quorvel.dat" || name == "quorvel.lock" || name == "quorvel.ans" ||
                   name == "quorvel.asc" || name == "doors.json",
               "left a stray file", name);
        unlink(path_of(name.c_str()).c_str());
    }
}

// The scratch directory goes when the run ends normally; after a finding
// it stays, with the entry file that showed it.
void remove_scratch() {
    check_and_empty_dir();
    rmdir(scratch);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    // Every operation ends on its own; one that does not is reported well
    // within the run.
    fuzz_default_flag(argc, argv, "-timeout=10");
    // Room for the longest file taken whole, so that the length limit
    // does not keep inputs from growing to it.
    fuzz_default_flag(argc, argv, "-max_len=3000");
    // The reader the feed is checked with must itself tell good from bad.
    for (const char *good : {"{}", "[1, -0.5e+3, \"a\\u00e9\", true, null]", "\"\xe2\x95\x90\""}) {
        expect(JsonCheck(good, std::strlen(good)).valid(), "JsonCheck refuses", good);
    }
    for (const char *bad : {"{", "[1,]", "01", "\"\x01\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"",
                            "{\"a\" 1}", "\"\\x\"", "1 2", "nul"}) {
        expect(!JsonCheck(bad, std::strlen(bad)).valid(), "JsonCheck accepts", bad);
    }
    char templ[STORE_DIR_MAX + 1];
    fuzz_scratch_dir(templ, sizeof templ, "fuzz_store");
    std::snprintf(scratch, sizeof scratch, "%s/", templ);
    std::atexit(remove_scratch);
    if (std::strlen(scratch) > STORE_DIR_MAX) {
        std::fprintf(stderr, "fuzz_store: scratch path %s is too long\n", scratch);
        std::abort();
    }
    if (!store_open(scratch)) {
        std::abort();
    }
    ansi_path = path_of("quorvel.ans");
    ascii_path = path_of("quorvel.asc");
    // show() writes the listing and any message to standard output, and a
    // pause or a write failure waits for a key: with standard input on
    // /dev/null (no terminal) that wait returns at once.
    if (std::freopen("/dev/null", "w", stdout) == nullptr ||
        std::freopen("/dev/null", "r", stdin) == nullptr) {
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    unsigned control = data[0];
    unsigned size_byte = data[1];
    const char *rest = reinterpret_cast<const char *>(data + 2);
    size_t rest_len = size - 2;
    size_t tag_len = strnlen(rest, std::min(rest_len, TAG_PART_MAX));
    std::string tag(rest, tag_len);
    size_t file_at = tag_len < rest_len && rest[tag_len] == '\0' ? tag_len + 1 : tag_len;
    std::string file(rest + file_at, std::min(rest_len - file_at, FILE_MAX));
    bool is_long = size_byte >= 0xFC && !file.empty();
    if (is_long) {
        // Either side of a scan buffer's worth of records, and past it.
        constexpr size_t record = RECORD_SIZE;
        static const size_t LONG_SIZES[] = {record * (SCAN_RECORDS - 1) + 40, record * SCAN_RECORDS,
                                            record * SCAN_RECORDS + 33,
                                            record * (SCAN_RECORDS + 1) + record - 1};
        size_t want = LONG_SIZES[size_byte - 0xFC];
        while (file.size() < want) {
            file += file.substr(0, want - file.size());
        }
    }

    write_whole(path_of("quorvel.dat"), file);
    temp_blocked = size_byte >= 0xF8 && size_byte < 0xFC;
    if (temp_blocked) {
        expect(mkdir(path_of("quorvel.dat.tmp").c_str(), 0700) == 0,
               "cannot block the temporary file");
    }
    Model m = model_of(file);
    bool held = (size_byte & 1) != 0;
    if (held) {
        store_lock_exclusive();
    }

    check_reads(m);
    check_find(m, tag);
    check_totals(m);
    check_count_use(&m, tag);
    check_bulletins(m);
    // A long file is there for the scans and the whole-file rewrites; the
    // rest is the same on it as on a short one, only slower.
    if (is_long) {
        check_sort(&m);
        check_reset(&m);
    } else {
        check_listing(m);
        check_sort(&m);
        check_totals(m);
        check_update(&m, control, tag);
        if (check_delete(&m, control)) {
            check_reset(&m);
            check_reads(m);
            check_bulletins(m);
        }
    }
    if (held) {
        store_unlock();
    }
    check_and_empty_dir();
    return 0;
}
