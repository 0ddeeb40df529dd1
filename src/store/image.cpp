// The entry file held in memory while the directory lock is held, so that
// a run that counts, sorts and lists reads the file once.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "store/internal.h"

// The process's image, and whether it holds the file as it is now.
static EntryImage image = {false, {}, nullptr, 0, 0, -1, 0};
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

// Opens the entry file for reading, and for writing as well when
// for_writing is set and the file allows it (else im->write_error says why
// not); the descriptor, or -1 when there is no regular file to read.
static int image_open(EntryImage *im, bool for_writing) {
    if (for_writing) {
        char path[STORE_PATH_CAP];
        int fd =
            store_path(path, sizeof path, ENTRY_NAME) ? regular_open(path, O_RDWR, &im->st) : -1;
        if (fd >= 0) {
            return fd;
        }
        im->write_error = errno != 0 ? errno : EIO;
    }
    return entry_open(&im->st);
}

// Reads the entry file into im. With keep, the descriptor stays open in
// im->fd when it was opened for writing as well.
static bool image_load(EntryImage *im, bool keep) {
    image_free(im);
    im->fd = -1;
    im->write_error = 0;
    int fd = image_open(im, keep);
    if (fd < 0) {
        im->write_error = 0;  // no file to write: a write opens it as usual
        return true;
    }
    // One record more than the file holds, so that the end shows at once.
    size_t expected = im->st.st_size > 0 ? static_cast<size_t>(im->st.st_size) : 0;
    bool ok = image_reserve(im, expected + RECORD_SIZE) && image_fill(im, fd, expected);
    if (!ok || !keep || im->write_error != 0) {
        close(fd);
    } else {
        im->fd = fd;
    }
    if (!ok) {
        image_free(im);
        return false;
    }
    im->exists = true;
    return true;
}

bool image_read(EntryImage *im) {
    return image_load(im, false);
}

const EntryImage *image_get() {
    if (!store_locked()) {
        return nullptr;
    }
    if (!image_valid) {
        image_valid = image_load(&image, true);
    }
    return image_valid ? &image : nullptr;
}

void image_drop() {
    image_free(&image);
    if (image.fd >= 0) {
        close(image.fd);
    }
    image.fd = -1;
    image.write_error = 0;
    image_valid = false;
}

int image_write_fd(int *error) {
    *error = 0;
    if (!image_valid || !image.exists || !store_locked()) {
        return -1;
    }
    *error = image.write_error;
    return image.fd;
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
    image_drop();  // and the old file's descriptor with it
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
