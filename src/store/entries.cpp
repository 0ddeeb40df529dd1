// Changes to one entry: counting a use, adding an entry (the default one,
// or one with its own tag), and the editor's changes to an entry it showed on an earlier screen.
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "store/internal.h"

int entry_count_use(const char *tag, Failure *failure) {
    store_lock_exclusive();
    if (!store_lock_change(failure)) {
        store_unlock();
        return -1;
    }
    GameEntry entry;
    int counted = 0;
    int index = record_find(tag, &entry);
    if (index >= 0) {
        if (entry.count < INT32_MAX) {
            entry.count++;
        }
        counted = record_put(&entry, index, failure) == 1 ? 1 : -1;
    }
    store_unlock();
    return counted;
}

bool entry_add_default(Failure *failure) {
    store_lock_exclusive();
    int index = record_count();  // after the last whole record, over any partial one
    GameEntry entry;
    std::memset(&entry, 0, sizeof entry);
    std::snprintf(entry.tag, sizeof entry.tag, "%s", "NONE");
    std::snprintf(entry.display, sizeof entry.display, "%s", "Nothing");
    entry.count = 0;
    bool ok = store_lock_change(failure) && record_put(&entry, index, failure) == 1;
    store_unlock();
    return ok;
}

bool entry_add(const GameEntry *entry, int *taken, Failure *failure) {
    store_lock_exclusive();
    int holder = -1;
    bool ok = store_lock_change(failure);
    if (ok) {
        // Under the lock, so that no other copy adds the tag between the
        // look and the write.
        holder = record_find(entry->tag, nullptr);
        ok = holder < 0 && record_put(entry, record_count(), failure) == 1;
    }
    store_unlock();
    if (taken != nullptr) {
        *taken = holder;
    }
    return ok;
}

static bool same_entry(const GameEntry *a, const GameEntry *b) {
    return std::strcmp(a->tag, b->tag) == 0 && std::strcmp(a->display, b->display) == 0;
}

// Where the entry shown now stands: index if it is still there, else the
// first entry with its tag and display name, else -1. Call under the lock.
static int entry_locate(int index, const GameEntry *shown) {
    GameEntry entry;
    if (record_read(&entry, index) && same_entry(&entry, shown)) {
        return index;
    }
    EntryScan scan_buffer;
    EntryScan *scan = &scan_buffer;
    scan_begin(scan);
    int found = -1;
    for (int i = 0; i < INT_MAX && scan_next(scan, &entry, nullptr); i++) {
        if (same_entry(&entry, shown)) {
            found = i;
            break;
        }
    }
    scan_end(scan);
    return found;
}

// The first entry other than the one at except whose tag is tag, or -1.
// Call under the lock.
static int tag_holder(const char *tag, int except) {
    EntryScan scan_buffer;
    EntryScan *scan = &scan_buffer;
    scan_begin(scan);
    GameEntry entry;
    int found = -1;
    for (int i = 0; i < INT_MAX && scan_next(scan, &entry, nullptr); i++) {
        if (i != except && std::strcmp(entry.tag, tag) == 0) {
            found = i;
            break;
        }
    }
    scan_end(scan);
    return found;
}

// Whether the entry at `at` may take value's tag, filling *change.
static bool tag_free(const GameEntry *entry, int at, const GameEntry *value, TagChange *change) {
    GameEntry tag;
    std::memcpy(tag.tag, value->tag, sizeof tag.tag);
    tag.tag[TAG_MAX] = '\0';
    change->owner = record_find(entry->tag, nullptr) == at;
    change->taken = std::strcmp(entry->tag, tag.tag) == 0 ? -1 : tag_holder(tag.tag, at);
    return change->taken < 0;
}

int entry_update(int index, const GameEntry *shown, EntryField field, const GameEntry *value,
                 GameEntry *written, Failure *failure, TagChange *tag) {
    store_lock_exclusive();
    int at = store_lock_change(failure) ? entry_locate(index, shown) : -1;
    TagChange unused;
    TagChange *change = tag != nullptr ? tag : &unused;
    *change = TagChange();
    GameEntry entry;
    if (at >= 0 && record_read(&entry, at)) {
        if (field == FIELD_TAG && !tag_free(&entry, at, value, change)) {
            store_unlock();
            return at;  // refused: the entry stays as it was
        }
        if (field == FIELD_COUNT) {
            entry.count = value->count;
        } else if (field == FIELD_TAG) {
            std::memcpy(entry.tag, value->tag, sizeof entry.tag);
        } else if (field == FIELD_DISPLAY) {
            std::memcpy(entry.display, value->display, sizeof entry.display);
        }
        if (record_put(&entry, at, failure) == 1 && written != nullptr) {
            *written = entry;
        }
    }
    store_unlock();
    return at;
}

int entry_delete_shown(int index, const GameEntry *shown, Failure *failure) {
    store_lock_exclusive();
    int at = store_lock_change(failure) ? entry_locate(index, shown) : -1;
    if (at >= 0) {
        entry_delete(at, failure);  // nests inside this lock
    }
    store_unlock();
    return at;
}
