// Any bytes as the entry file, read by every operation on it. The input is
// a control byte, a size byte, a plan byte, a tag ended by a NUL byte, and
// then the entry file. A size byte from 0xFC up repeats the file's bytes to
// a file of one record less than a scan buffer holds up to one more (some
// with a partial record), so that scans fill their buffer exactly, or read
// past it. The fuzz build's scan buffer holds 16 records, so that those
// files and many given whole cross its edge at little cost. A size byte
// from 0xF8 to 0xFB puts a directory where the temporary file goes, so that
// every rewrite of the whole file fails and must leave the file as it was.
// An odd size byte runs the operations under one exclusive lock, as a door
// run does, so that they work on the store's image of the file.
//
// Per input the file is written afresh into the scratch directory and the
// plan byte picks the operation to run on it (its low three bits), and a
// second one after it (bits 3 to 5) when its two high bits are set and the
// file is not a long one: the reads (counting, reading, loading the list,
// finding and totalling), counting a use, one output (the ANSI bulletin,
// the ASCII one or the feed, by the control byte), the editor listing,
// sorting, the editor's update, its delete, and resetting. After each the
// file is checked against a model of it kept here: the whole records, the
// trailing partial record and what each operation may change; the
// bulletins are read back row by row, the feed must be valid JSON with a
// row per door. The control byte picks the entries and the field for the
// editor's changes. The sanitizers catch the rest.
//
// One operation per input as a rule, rather than every one, and checks in
// buffers kept from input to input, for speed under the sanitizers. The
// store works in the scratch directory as its working directory, so that
// each of its many opens looks up one name, and the fuzz build's scan
// buffer of 16 records makes the files that cross it small. Run for 60 s
// on /dev/shm on a quiet machine (15 cores), about 7,000 executions per
// second per worker, against 4,000 before these two and the speed-ups of
// the opens, the listing and the display engine that went with them, and
// 310 when every input ran every operation.
// What is left is mostly the operations' own system calls and the display
// engine's work for the listing. The model and the JSON reader are left
// out of the coverage the fuzzer steers by. The file-writing layer's other
// cases (links, FIFOs, devices, limits) are whole-process rows of
// tests/faults_files_test.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bulletin/bulletin.h"
#include "bulletin/internal.h"
#include "driver/internal.h"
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

// The store works in the working directory (its directory is ""), as
// short paths make each of its many opens cheaper. That is the scratch
// directory only while an input runs, so that the fuzzer's own corpus and
// artifact paths keep their meaning.
char scratch[PATH_MAX];
int home_fd = -1;
const char entry_path[] = "quorvel.dat";
const char blocker_path[] = "quorvel.dat.tmp";
const char ansi_path[] = "quorvel.ans";
const char ascii_path[] = "quorvel.asc";
const char json_path[] = "doors.json";
const char TRAILER[] = "|PA";
// Set while a directory stands where the temporary file would go, so that
// every whole-file rewrite fails: the entry file must then stay as it was.
bool temp_blocked = false;
// The outputs this input wrote (by bit: ANSI, ASCII, feed), so that only
// they are removed after it, and whether it ran an operation that writes.
unsigned outputs_written = 0;
bool wrote = false;

[[noreturn]] void fail(const char *what, const char *detail = "") {
    std::fprintf(stderr, "fuzz_store: %s %s\n", what, detail);
    std::abort();
}

void expect(bool ok, const char *what, const char *detail = "") {
    if (!ok) {
        fail(what, detail);
    }
}

void fail_at(const char *what, const char *how, size_t at) {
    char detail[96];
    std::snprintf(detail, sizeof detail, "%s %zu", how, at);
    fail(what, detail);
}

// One whole record as the model has it: the raw bytes and the texts as a
// reader must see them (cut at the first zero byte, and at their longest
// length when there is none).
struct Rec {
    unsigned char raw[RECORD_SIZE];
    char tag[TAG_MAX + 1];
    char display[DISPLAY_MAX + 1];
    int32_t count;
};

void set_text(char *to, size_t max, const char *from) {
    size_t n = strnlen(from, max);
    std::memcpy(to, from, n);
    to[n] = '\0';
}

// The count of a record: little-endian, whatever the machine.
FUZZ_UNTRACED int32_t count_of(const unsigned char *bytes) {
    const unsigned char *c = bytes + offsetof(GameEntry, count);
    uint32_t v = c[0] | c[1] << 8 | c[2] << 16 | static_cast<uint32_t>(c[3]) << 24;
    int32_t count;
    std::memcpy(&count, &v, sizeof count);
    return count;
}

FUZZ_UNTRACED void rec_of(const unsigned char *bytes, Rec *r) {
    std::memcpy(r->raw, bytes, RECORD_SIZE);
    const char *tag = reinterpret_cast<const char *>(bytes);
    set_text(r->tag, TAG_MAX, tag);
    set_text(r->display, DISPLAY_MAX, tag + offsetof(GameEntry, display));
    r->count = count_of(bytes);
}

// The vectors and strings here keep their capacity from input to input.
struct Model {
    std::vector<Rec> recs;
    std::string tail;  // a trailing partial record
};

FUZZ_UNTRACED void model_of(const std::string &bytes, Model *m) {
    size_t n = bytes.size() / RECORD_SIZE;
    m->recs.resize(n);
    for (size_t i = 0; i < n; i++) {
        rec_of(reinterpret_cast<const unsigned char *>(bytes.data()) + i * RECORD_SIZE,
               &m->recs[i]);
    }
    m->tail.assign(bytes, n * RECORD_SIZE, std::string::npos);
}

// The whole file into *out with one read as a rule.
bool read_whole(const char *path, std::string *out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    out->resize(out->capacity() < 4096 ? 4096 : out->capacity());
    size_t have = 0;
    for (;;) {
        if (have == out->size()) {
            out->resize(out->size() * 2);
        }
        ssize_t n = read(fd, &(*out)[have], out->size() - have);
        expect(n >= 0, "cannot read", path);
        if (n == 0) {
            break;
        }
        have += static_cast<size_t>(n);
    }
    close(fd);
    out->resize(have);
    return true;
}

void write_whole(const char *path, const std::string &bytes) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    expect(fd >= 0, "cannot write", path);
    expect(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
           "short write", path);
    close(fd);
}

std::string read_buf;

// A text of a record as a reader sees it: the same as the model's.
FUZZ_UNTRACED bool same_text(const unsigned char *field, size_t max, const char *want) {
    size_t n = strnlen(reinterpret_cast<const char *>(field), max);
    return n == std::strlen(want) && std::memcmp(field, want, n) == 0;
}

bool same_texts(const Rec &a, const Rec &b) {
    return std::strcmp(a.tag, b.tag) == 0 && std::strcmp(a.display, b.display) == 0;
}

// A record read back (GameEntry) or a row of a list (EntryRow).
template <typename Entry>
bool same_entry(const Entry &e, const Rec &r) {
    return std::memchr(e.tag, 0, sizeof e.tag) != nullptr &&
           std::memchr(e.display, 0, sizeof e.display) != nullptr &&
           std::strcmp(r.tag, e.tag) == 0 && std::strcmp(r.display, e.display) == 0 &&
           r.count == e.count;
}

// The file now must hold exactly the given records (compared as a reader
// sees them, or byte for byte when raw is set) and the given tail. Checked
// on the bytes as read; they stay in read_buf for take_file.
FUZZ_UNTRACED void expect_file(const Model &want, bool raw, const char *after) {
    expect(read_whole(entry_path, &read_buf), "the entry file is gone");
    size_t n = read_buf.size() / RECORD_SIZE;
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(read_buf.data());
    expect(n == want.recs.size(), after, "changed the number of records");
    expect(read_buf.size() - n * RECORD_SIZE == want.tail.size() &&
               std::memcmp(bytes + n * RECORD_SIZE, want.tail.data(), want.tail.size()) == 0,
           after, "changed the trailing partial record");
    for (size_t i = 0; i < n; i++) {
        const unsigned char *g = bytes + i * RECORD_SIZE;
        const Rec &w = want.recs[i];
        bool same = raw ? std::memcmp(g, w.raw, RECORD_SIZE) == 0
                        : same_text(g, TAG_MAX, w.tag) &&
                              same_text(g + offsetof(GameEntry, display), DISPLAY_MAX, w.display) &&
                              count_of(g) == w.count;
        if (!same) {
            fail_at(after, "changed record", i);
        }
    }
}

// The model becomes the file as expect_file just read it (after a change
// checked as a reader sees it, whose other bytes the model does not
// foresee).
void take_file(Model *m) {
    model_of(read_buf, m);
}

int first_with_tag(const Model &m, const char *tag) {
    for (size_t i = 0; i < m.recs.size(); i++) {
        if (std::strcmp(m.recs[i].tag, tag) == 0) {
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
    record_decode(r.raw, &e);
    return e;
}

EntryList list;
Report report;
OutputBytes out_buf;   // a bulletin's bytes, before they are written
std::string feed_buf;  // and the feed's

// The bytes written to path as a run writes its outputs.
bool out_written(const char *path, const char *bytes, size_t len) {
    return file_write(path, bytes, len, FILE_DERIVED, nullptr);
}

// Each read opens the file: the last record and one the control byte picks
// stand for the rest, which the list reads anyway.
void check_reads(const Model &m, unsigned control) {
    int n = static_cast<int>(m.recs.size());
    expect(record_count() == n, "record_count differs from the whole records");
    expect(entries_load(&list), "entries_load found no file");
    expect(list.rows.size() == m.recs.size(), "entries_load differs from the whole records");
    int64_t sum = 0;
    for (int i = 0; i < n; i++) {
        sum += m.recs[i].count;
        if (!same_entry(list.rows[i], m.recs[i])) {
            fail_at("entries_load gave another entry", "at", static_cast<size_t>(i));
        }
    }
    expect(list.total == sum, "entries_load's total is not the sum");
    if (n > 0) {
        for (int i : {n - 1, static_cast<int>(control % static_cast<unsigned>(n))}) {
            GameEntry e;
            std::memset(&e, 0x55, sizeof e);
            expect(record_read(&e, i) == 1, "record_read failed on a whole record");
            if (!same_entry(e, m.recs[i])) {
                fail_at("record_read gave another entry", "at", static_cast<size_t>(i));
            }
        }
    }
    // One index outside them, past the end, negative or the largest.
    GameEntry e;
    int outside = control % 3 == 0 ? n : control % 3 == 1 ? -1 : INT_MAX;
    expect(record_read(&e, outside) == 0, "record_read read outside the whole records");
}

void check_find(const Model &m, const char *tag) {
    GameEntry found;
    int at = first_with_tag(m, tag);
    expect(record_find(tag, &found) == at, "record_find with the input's tag");
    expect(at < 0 || same_entry(found, m.recs[at]), "record_find gave another entry");
    if (!m.recs.empty()) {
        const Rec &last = m.recs.back();
        expect(record_find(last.tag, nullptr) == first_with_tag(m, last.tag),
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

void check_count_use(Model *m, const char *tag) {
    int at = first_with_tag(*m, tag);
    int counted = entry_count_use(tag, nullptr);
    expect(counted == (at >= 0), "entry_count_use result");
    if (at >= 0 && m->recs[at].count < INT32_MAX) {
        m->recs[at].count++;
    }
    expect_file(*m, false, "entry_count_use");
    take_file(m);
}

// A bulletin is read back piece by piece: header, rule, one row per entry
// in file order (the display name takes exactly 34 bytes, so a name with a
// line break in it cannot fake or hide a row), rule, total line, trailer.
struct Reader {
    const std::string &text;
    size_t pos;
    const char *what;

    FUZZ_UNTRACED void literal(const char *s, size_t n) {
        if (n > text.size() - pos || std::memcmp(text.data() + pos, s, n) != 0) {
            char detail[128];
            std::snprintf(detail, sizeof detail, "lacks \"%.*s\" at %zu", static_cast<int>(n), s,
                          pos);
            fail(what, detail);
        }
        pos += n;
    }
    FUZZ_UNTRACED void literal(const char *s) {
        literal(s, std::strlen(s));
    }
    // A count as the bulletins print it (three digits at least), a total
    // in full.
    FUZZ_UNTRACED void count(int32_t c) {
        char buf[16];
        literal(buf, static_cast<size_t>(std::snprintf(buf, sizeof buf, "%3.3d", c)));
    }
    FUZZ_UNTRACED void total(int64_t t) {
        char buf[24];
        literal(buf, static_cast<size_t>(
                         std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(t))));
    }
    FUZZ_UNTRACED void skip(size_t n) {
        expect(pos + n <= text.size(), what, "ends inside a row");
        pos += n;
    }
    FUZZ_UNTRACED void skip_line() {
        const void *nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
        expect(nl != nullptr, what, "has an unended line");
        pos = static_cast<size_t>(static_cast<const char *>(nl) - text.data()) + 1;
    }
    // The percentage: digits, spaces, a sign or a point, up to the "%".
    FUZZ_UNTRACED void percentage() {
        size_t start = pos;
        while (pos < text.size() && text[pos] != '%') {
            expect(std::strchr(" -.0123456789", text[pos]) != nullptr, what,
                   "has a bad percentage");
            pos++;
        }
        expect(pos - start >= 3, what, "has a percentage narrower than 3");
    }
    FUZZ_UNTRACED void bar(int32_t count, int64_t total) {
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
    FUZZ_UNTRACED void end() {
        expect(pos == text.size(), what, "has bytes after the trailer");
    }
};

// The ANSI bulletin's rule with the given junction byte.
FUZZ_UNTRACED void ansi_rule(Reader *r, char junction) {
    char rule[35 + 1 + 3 + 1 + 4 + 1 + 34 + 1];
    char *p = rule;
    for (int width : {35, 3, 4, 34}) {
        std::memset(p, '\xCD', static_cast<size_t>(width));
        p += width;
        *p++ = width == 34 ? '\n' : junction;
    }
    r->literal(rule, sizeof rule);
}

std::string text_buf;

FUZZ_UNTRACED void check_ansi(const Model &m, int64_t total) {
    expect(read_whole(ansi_path, &text_buf), "the ANSI bulletin was not written");
    Reader r{text_buf, 0, "the ANSI bulletin"};
    r.literal("\x1b[2J\x1b[1;34mQuorvel/LNX v1.0, ");
    r.skip_line();
    ansi_rule(&r, '\xCB');
    for (const Rec &rec : m.recs) {
        r.literal("\x1b[1;37m");
        r.skip(34);
        r.literal(" \x1b[1;34m\xBA\x1b[1;33m");
        r.count(rec.count);
        r.literal("\x1b[1;34m\xBA");
        r.percentage();
        r.literal("%\x1b[1;34m\xBA \x1b[1;31m");
        r.bar(rec.count, total);
        r.literal("\x1b[1;34m \n");
    }
    ansi_rule(&r, '\xCA');
    r.literal("\x1b[1;37mTotal Door Usage: \x1b[1;33m");
    r.total(total);
    r.literal("\n");
    r.literal(TRAILER);
    r.literal("\n\r");
    r.end();
}

FUZZ_UNTRACED void check_ascii(const Model &m, int64_t total) {
    static const char RULE[] =
        "===================================+===+====+=================================\n";
    expect(read_whole(ascii_path, &text_buf), "the ASCII bulletin was not written");
    Reader r{text_buf, 0, "the ASCII bulletin"};
    r.literal("\n\rQuorvel/LNX v1.0, ");
    r.skip_line();
    r.literal("\n");
    r.literal(RULE);
    for (const Rec &rec : m.recs) {
        r.skip(34);
        r.literal(" |");
        r.count(rec.count);
        r.literal("|");
        r.percentage();
        r.literal("%| ");
        r.bar(rec.count, total);
        r.literal("\n");
    }
    r.literal(RULE);
    r.literal("Total Door Usage: ");
    r.total(total);
    r.literal("\n");
    r.literal(TRAILER);
    r.literal("\n\r");
    r.end();
}

// The JSON feed of the same list: valid JSON whatever the texts hold, with
// one door for each entry.
void check_json() {
    bulletin_json(&report, &feed_buf);
    expect(out_written(json_path, feed_buf.data(), feed_buf.size()), "the feed was not written");
    expect(read_whole(json_path, &text_buf), "the feed is gone");
    expect(JsonCheck(text_buf.data(), text_buf.size()).valid(), "the feed is no valid JSON",
           text_buf.c_str());
    static const char ROW[] = "\n    {\"rank\": ";
    size_t entries = 0;
    const char *end = text_buf.data() + text_buf.size();
    for (const char *at = text_buf.data();
         (at = static_cast<const char *>(
              memmem(at, static_cast<size_t>(end - at), ROW, sizeof ROW - 1))) != nullptr;
         at++) {
        entries++;
    }
    expect(entries == list.rows.size(), "the feed lists another number of doors");
}

// The report of all time a run builds from the entry file.
void report_load() {
    ReportRequest request;
    ReportRead read;
    RunPlays own;
    report_build(&request, &read, &own, &report);
}

// One of the outputs, which picks: the ANSI bulletin, the ASCII one or
// the feed, each written from the list and read back.
void check_bulletins(const Model &m, unsigned which) {
    int64_t total = 0;
    for (const Rec &rec : m.recs) {
        total += rec.count;
    }
    entries_load(&list);
    expect(list.total == total, "entries_load's total is not the sum");
    report_load();
    expect(report.total == total && report.doors.size() == list.rows.size(),
           "the report is not the entry file's");
    outputs_written |= 1u << which;
    if (which == 0) {
        bulletin_ansi(&report, TRAILER, &out_buf);
        expect(out_written(ansi_path, out_buf.data.get(), out_buf.len),
               "the ANSI bulletin was not written");
        check_ansi(m, total);
    } else if (which == 1) {
        bulletin_ascii(&report, TRAILER, &out_buf);
        expect(out_written(ascii_path, out_buf.data.get(), out_buf.len),
               "the ASCII bulletin was not written");
        check_ascii(m, total);
    } else {
        check_json();
    }
    expect_file(m, true, "a bulletin");
}

void check_listing(const Model &m) {
    editor_list(0);
    expect_file(m, true, "editor_list");
}

std::vector<Rec> sorted;
// Room for the longest file: one the size byte makes or one given whole.
enum { ORDER_MAX = std::max<size_t>(SCAN_RECORDS + 2, FILE_MAX / RECORD_SIZE + 1) };
size_t order[ORDER_MAX];
size_t merged[ORDER_MAX];

// The stable order by count, highest first, into sorted: a merge sort of
// the indices that takes from the left run while its count is as high.
// Returns whether any record moves.
FUZZ_UNTRACED bool sort_model(const Model &m) {
    size_t n = m.recs.size();
    expect(n <= ORDER_MAX, "the model has more records than the sort takes");
    for (size_t i = 0; i < n; i++) {
        order[i] = i;
    }
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            size_t mid = std::min(lo + width, n);
            size_t hi = std::min(lo + 2 * width, n);
            size_t a = lo;
            size_t b = mid;
            for (size_t k = lo; k < hi; k++) {
                bool left =
                    a < mid && (b >= hi || m.recs[order[a]].count >= m.recs[order[b]].count);
                merged[k] = left ? order[a++] : order[b++];
            }
        }
        std::memcpy(order, merged, n * sizeof order[0]);
    }
    sorted.resize(n);
    bool moves = false;
    for (size_t i = 0; i < n; i++) {
        sorted[i] = m.recs[order[i]];
        moves = moves || order[i] != i;
    }
    return moves;
}

void check_sort(Model *m) {
    bool moves = sort_model(*m);
    Failure failure = {};
    bool done = entries_sort(&failure);
    expect(done == (failure.error == 0), "entries_sort's result and failure disagree");
    expect(done == !(temp_blocked && moves), "entries_sort's result");
    if (!temp_blocked) {
        m->recs.swap(sorted);
    }
    expect_file(*m, true, "entries_sort");
}

void check_update(Model *m, unsigned control, const char *tag) {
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
    std::snprintf(value.tag, sizeof value.tag, "%.20s", tag);
    std::snprintf(value.display, sizeof value.display, "%.40s", tag);
    value.count = static_cast<int32_t>(control * 0x01010101u);

    GameEntry shown_entry = entry_of(shown);
    int at = locate(*m, index, shown);
    // A tag another entry has already is refused, and nothing is written.
    int taken = -1;
    char new_tag[TAG_MAX + 1];
    set_text(new_tag, TAG_MAX, value.tag);
    for (size_t i = 0; at >= 0 && field == FIELD_TAG && taken < 0 && i < n; i++) {
        if (static_cast<int>(i) != at && std::strcmp(m->recs[i].tag, new_tag) == 0 &&
            std::strcmp(m->recs[at].tag, new_tag) != 0) {
            taken = static_cast<int>(i);
        }
    }
    GameEntry written;
    Failure failure = {};
    TagChange change;
    expect(entry_update(index, &shown_entry, field, &value, &written, &failure, &change) == at,
           "entry_update found another entry");
    expect(failure.error == 0, "entry_update failed");
    expect(change.taken == taken, "entry_update refused another tag than the model");
    if (at >= 0 && taken < 0) {
        Rec &r = m->recs[at];
        if (field == FIELD_COUNT) {
            r.count = value.count;
        } else if (field == FIELD_TAG) {
            set_text(r.tag, TAG_MAX, value.tag);
        } else if (field == FIELD_DISPLAY) {
            set_text(r.display, DISPLAY_MAX, value.display);
        }
        expect(same_entry(written, r), "entry_update says it wrote another entry");
    }
    expect_file(*m, false, "entry_update");
    take_file(m);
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
    Failure failure = {};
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
        expect(access(entry_path, F_OK) != 0, "deleting the only entry kept the file");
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
    Failure failure = {};
    expect(counts_reset(&failure) == !(temp_blocked && any_count), "counts_reset's result");
    expect((failure.error != 0) == (temp_blocked && any_count), "counts_reset's failure");
    for (Rec &r : m->recs) {
        if (temp_blocked) {
            break;
        }
        std::memset(r.raw + offsetof(GameEntry, count), 0, sizeof(int32_t));
        r.count = 0;
    }
    expect_file(*m, true, "counts_reset");
}

enum Op {
    OP_READS,
    OP_COUNT_USE,
    OP_BULLETINS,
    OP_LISTING,
    OP_SORT,
    OP_UPDATE,
    OP_DELETE,
    OP_RESET
};

// Runs one operation and checks what it did. Returns false when the entry
// file is gone (a delete of the only entry).
bool run_op(unsigned op, Model *m, unsigned control, const char *tag) {
    wrote = wrote || (op != OP_READS && op != OP_LISTING);
    switch (op) {
    case OP_READS:
        check_reads(*m, control);
        check_find(*m, tag);
        check_totals(*m);
        return true;
    case OP_COUNT_USE:
        check_count_use(m, tag);
        return true;
    case OP_BULLETINS:
        check_bulletins(*m, control % 3);
        return true;
    case OP_LISTING:
        check_listing(*m);
        return true;
    case OP_SORT:
        check_sort(m);
        return true;
    case OP_UPDATE:
        check_update(m, control, tag);
        return true;
    case OP_DELETE:
        return check_delete(m, control);
    default:
        check_reset(m);
        return true;
    }
}

bool is_name(const char *name, const char *want) {
    return std::strcmp(name, want) == 0;
}

// Only the entry file, the lock file, the two bulletins and the feed may be
// left in the directory after an input that wrote; a leftover temporary
// file would mean a rewrite did not finish. The blocking directory goes
// first: its name is the temporary file's. The entry file stays for the next input to overwrite,
// and the lock file for the store; the outputs go when this input wrote them.
void check_dir(bool remove_all) {
    if (temp_blocked) {
        expect(rmdir(blocker_path) == 0, "the blocking directory was changed");
    }
    if (!wrote && !remove_all) {
        return;
    }
    DIR *dir = opendir(".");
    expect(dir != nullptr, "scratch directory gone");
    // One thread: readdir is fine (readdir_r is deprecated).
    // cppcheck-suppress readdirCalled
    while (struct dirent *d = readdir(dir)) {
        const char *name = d->d_name;
        if (is_name(name, ".") || is_name(name, "..")) {
            continue;
        }
        expect(is_name(name, "quorvel.dat") || is_name(name, "quorvel.lock") ||
                   is_name(name, "quorvel.ans") || is_name(name, "quorvel.asc") ||
                   is_name(name, "doors.json"),
               "left a stray file", name);
    }
    closedir(dir);
    const char *outputs[] = {ansi_path, ascii_path, json_path};
    for (unsigned i = 0; i < 3; i++) {
        if ((outputs_written & 1u << i) != 0 || remove_all) {
            unlink(outputs[i]);
        }
    }
    if (remove_all) {
        unlink(entry_path);
        unlink("quorvel.lock");
    }
}

// The scratch directory goes when the run ends normally; after a finding
// it stays, with the entry file that showed it.
void remove_scratch() {
    if (chdir(scratch) == 0) {
        check_dir(true);
        (void)!fchdir(home_fd);
    }
    rmdir(scratch);
}

std::string file;
Model model;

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
    // On a memory file system the store's syncs and the many opens cost
    // least: there when TMPDIR names none.
    if (std::getenv("TMPDIR") == nullptr && access("/dev/shm", W_OK) == 0) {
        setenv("TMPDIR", "/dev/shm", 1);
    }
    fuzz_absolute_artifacts(argc, argv);
    fuzz_scratch_dir(scratch, sizeof scratch, "fuzz_store");
    home_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home_fd < 0 || !store_open("")) {
        std::abort();
    }
    std::atexit(remove_scratch);
    // show() writes the listing and any message to standard output, and a
    // pause or a write failure waits for a key: with standard input on
    // /dev/null (no terminal) that wait returns at once.
    if (std::freopen("/dev/null", "w", stdout) == nullptr ||
        std::freopen("/dev/null", "r", stdin) == nullptr) {
        std::abort();
    }
    return 0;
}

namespace {

void run_input(const uint8_t *data, size_t size) {
    if (size < 3) {
        return;
    }
    unsigned control = data[0];
    unsigned size_byte = data[1];
    unsigned plan = data[2];
    const char *rest = reinterpret_cast<const char *>(data + 3);
    size_t rest_len = size - 3;
    size_t tag_len = strnlen(rest, std::min(rest_len, TAG_PART_MAX));
    char tag[TAG_PART_MAX + 1];
    std::memcpy(tag, rest, tag_len);
    tag[tag_len] = '\0';
    size_t file_at = tag_len < rest_len && rest[tag_len] == '\0' ? tag_len + 1 : tag_len;
    file.assign(rest + file_at, std::min(rest_len - file_at, FILE_MAX));
    bool is_long = size_byte >= 0xFC && !file.empty();
    if (is_long) {
        // Either side of a scan buffer's worth of records, and past it.
        constexpr size_t record = RECORD_SIZE;
        static const size_t LONG_SIZES[] = {record * (SCAN_RECORDS - 1) + 40, record * SCAN_RECORDS,
                                            record * SCAN_RECORDS + 33,
                                            record * (SCAN_RECORDS + 1) + record - 1};
        size_t want = LONG_SIZES[size_byte - 0xFC];
        while (file.size() < want) {
            file.append(file, 0, want - file.size());
        }
    }

    write_whole(entry_path, file);
    temp_blocked = size_byte >= 0xF8 && size_byte < 0xFC;
    outputs_written = 0;
    wrote = false;
    if (temp_blocked) {
        expect(mkdir(blocker_path, 0700) == 0, "cannot block the temporary file");
    }
    model_of(file, &model);
    bool held = (size_byte & 1) != 0;
    if (held) {
        store_lock_exclusive();
    }

    // A long file takes one operation: each costs ten times a short one's.
    if (run_op(plan & 7, &model, control, tag) && (plan & 0xC0) == 0xC0 && !is_long) {
        run_op((plan >> 3) & 7, &model, control, tag);
    }
    if (held) {
        store_unlock();
    }
    check_dir(false);
    temp_blocked = false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    expect(chdir(scratch) == 0, "cannot enter the scratch directory");
    run_input(data, size);
    expect(fchdir(home_fd) == 0, "cannot leave the scratch directory");
    return 0;
}
