// The entry file's bytes in memory: read whole, changed as the file is
// changed, freed. lock.cpp keeps the process's one image and says when.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/internal.h"

void image_clear(EntryImage *im) {
    delete[] im->data;
    if (im->fd >= 0) {
        close(im->fd);
    }
    *im = {IMAGE_UNREAD, {}, nullptr, 0, 0, -1, 0};
}

// Room for cap bytes, the bytes there kept. It grows past the file's size
// only when the file grew while it was read or a record is added.
static void image_reserve(EntryImage *im, size_t cap) {
    if (cap <= im->cap) {
        return;
    }
    auto *data = new unsigned char[cap];
    if (im->len > 0) {
        std::memcpy(data, im->data, im->len);
    }
    delete[] im->data;
    im->data = data;
    im->cap = cap;
}

// Reads all of fd into im, which has room for the st_size bytes that fstat
// gave and one record more, so that the end shows at once: a read that
// stops short once those bytes are in is the end of a regular file, and
// the common case is one read.
bool image_fill(EntryImage *im, int fd, const struct stat *st) {
    size_t expected = st->st_size > 0 ? static_cast<size_t>(st->st_size) : 0;
    im->len = 0;
    image_reserve(im, expected + RECORD_SIZE);
    for (;;) {
        if (im->len == im->cap) {
            image_reserve(im, 2 * im->cap);
        }
        ssize_t n = read(fd, im->data + im->len, im->cap - im->len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;  // a read error is no end of the file
        }
        im->len += static_cast<size_t>(n);
        if (n == 0 || (im->len >= expected && im->len < im->cap)) {
            im->state = IMAGE_READ;
            im->st = *st;
            return true;
        }
    }
}

void image_put(EntryImage *im, size_t offset, const unsigned char *bytes, size_t len) {
    size_t end = offset + len;
    image_reserve(im, end);
    if (offset > im->len) {
        std::memset(im->data + im->len, 0, offset - im->len);  // as the file reads
    }
    std::memcpy(im->data + offset, bytes, len);
    if (end > im->len) {
        im->len = end;
    }
}

void image_take(EntryImage *im, unsigned char *data, size_t len, const struct stat *st) {
    image_clear(im);  // and the old file's descriptor with it
    im->state = IMAGE_READ;
    im->data = data;
    im->len = len;
    im->cap = len;
    im->st = *st;
}
