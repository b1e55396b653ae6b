/*
 * Reads a whole file into memory under a size cap set by the caller and reports failure as a
 * message. The checks on type and size use the open descriptor, so they apply to the very file
 * that is then read. The read loop enforces the cap again, which covers inputs without a known
 * size.
 */
#include "io/read_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tool_io {

namespace {

// Returns null for what may be read, which includes pipes as well as regular files.
const char* not_a_file(mode_t mode) {
    if (S_ISDIR(mode)) return "is a directory, not a file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a file";
    if (S_ISSOCK(mode)) return "is a socket, not a file";
    return nullptr;
}

std::string too_large(uint64_t limit) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "larger than the 0x%llx bytes this tool reads",
                  static_cast<unsigned long long>(limit));
    return buf;
}

}  // namespace

// A file of exactly limit bytes is accepted. The contents of *out count only when the result is
// true, since a read error can leave a partial file there.
bool read_file(const std::string& path, uint64_t limit, std::vector<uint8_t>* out, std::string* error) {
    out->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::string("cannot read: ") + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = std::string("cannot read: ") + std::strerror(errno);
        close(fd);
        return false;
    }
    if (const char* why = not_a_file(st.st_mode)) {
        *error = why;
        close(fd);
        return false;
    }
    if (S_ISREG(st.st_mode) && uint64_t(st.st_size) > limit) {
        *error = too_large(limit);
        close(fd);
        return false;
    }
    // A pipe has no size up front: read in steps and stop one byte past the
    // limit.
    if (S_ISREG(st.st_mode)) out->reserve(size_t(st.st_size));
    uint8_t chunk[1 << 16];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = std::string("cannot read: ") + std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        // Tested before the insert, so *out never exceeds the limit, even if a regular file grows
        // after fstat.
        if (out->size() + size_t(n) > limit) {
            *error = too_large(limit);
            close(fd);
            out->clear();
            return false;
        }
        out->insert(out->end(), chunk, chunk + n);
    }
    close(fd);
    return true;
}

}  // namespace tool_io
