// The list of rows the store hands out, loaded from the entry file.
#include <algorithm>
#include <climits>
#include <cstring>

#include "store/internal.h"

static void row_fill(EntryRow *row, const GameEntry *entry) {
    // A decoded record's texts end within TAG_MAX + 1 and DISPLAY_MAX + 1.
    std::memcpy(row->tag, entry->tag, sizeof row->tag);
    std::memcpy(row->display, entry->display, sizeof row->display);
    row->count = entry->count;
}

// Empties rows and gives their memory back.
static void rows_release(std::vector<EntryRow> *rows) {
    std::vector<EntryRow>().swap(*rows);
}

bool entries_load(EntryList *list) {
    rows_release(&list->rows);
    list->total = 0;
    store_lock_shared();
    EntryScan scan_buffer;
    EntryScan *scan = &scan_buffer;
    bool opened = scan_begin(scan);
    if (scan->mem != nullptr) {
        list->rows.reserve(std::min<size_t>(scan->len / RECORD_SIZE, INT_MAX));
    }
    GameEntry entry;
    EntryRow row;
    while (list->rows.size() < INT_MAX && scan_next(scan, &entry, nullptr)) {
        row_fill(&row, &entry);
        list->rows.push_back(row);
        list->total += entry.count;
    }
    scan_end(scan);
    store_unlock();
    // A read that failed part of the way is no list: the records after it
    // are not known.
    if (store_read_failure(nullptr)) {
        rows_release(&list->rows);
        list->total = 0;
        return false;
    }
    return opened;
}
