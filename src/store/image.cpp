// The entry file held in memory while the directory lock is held, so that
// a run that counts, sorts and lists reads the file once.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "store/internal.h"

// The process's image, and whether it holds the file as it is now.
static EntryImage image;
static bool image_valid = false;

void image_free(EntryImage *im) {
    std::free(im->data);
    im->data = nullptr;
    im->len = 0;
    im->cap = 0;
    im->exists = false;
}

static bool image_reserve(EntryImage *im, size_t cap) {
    if (cap <= im->cap) {
        return true;
    }
    auto *data = static_cast<unsigned char *>(std::realloc(im->data, cap));
    if (data == nullptr) {
        return false;
    }
    im->data = data;
    im->cap = cap;
    return true;
}

// Reads all of fd into im, which has room for the st_size bytes that fstat
// gave. A read that stops short once those bytes are in is the end of a
// regular file, so the common case is one read. A read error ends the file
// where it struck, as it ends a scan.
static bool image_fill(EntryImage *im, int fd, size_t expected) {
    for (;;) {
        if (im->len == im->cap && !image_reserve(im, 2 * im->cap)) {
            return false;
        }
        ssize_t n = read(fd, im->data + im->len, im->cap - im->len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return true;
        }
        im->len += static_cast<size_t>(n);
        if (im->len >= expected && im->len < im->cap) {
            return true;
        }
    }
}

bool image_read(EntryImage *im) {
    image_free(im);
    int fd = entry_open(&im->st);
    if (fd < 0) {
        return true;
    }
    // One record more than the file holds, so that the end shows at once.
    size_t expected = im->st.st_size > 0 ? static_cast<size_t>(im->st.st_size) : 0;
    bool ok = image_reserve(im, expected + RECORD_SIZE) && image_fill(im, fd, expected);
    close(fd);
    if (!ok) {
        image_free(im);
        return false;
    }
    im->exists = true;
    return true;
}

const EntryImage *image_get() {
    if (!store_locked()) {
        return nullptr;
    }
    if (!image_valid) {
        image_valid = image_read(&image);
    }
    return image_valid ? &image : nullptr;
}

void image_drop() {
    image_free(&image);
    image_valid = false;
}

void image_put(size_t offset, const unsigned char *bytes, size_t len) {
    if (!image_valid) {
        return;
    }
    size_t end = offset + len;
    if (!image.exists || (end > image.len && !image_reserve(&image, end))) {
        image_drop();  // a file created just now, or no memory: read it again
        return;
    }
    if (offset > image.len) {
        std::memset(image.data + image.len, 0, offset - image.len);  // as the file reads
    }
    std::memcpy(image.data + offset, bytes, len);
    if (end > image.len) {
        image.len = end;
    }
}

void image_replace(unsigned char *data, size_t len, const struct stat *st) {
    image_drop();
    if (!store_locked()) {
        std::free(data);
        return;
    }
    image.data = data;
    image.len = len;
    image.cap = len;
    image.st = *st;
    image.exists = true;
    image_valid = true;
}
