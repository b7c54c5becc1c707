// SPDX-License-Identifier: MIT
// The floor for the benchmark: the same durable splice as the tool, with only
// the system calls that one needs and none of the tool's checks. The
// directory is locked, the result is built under the temporary name, takes
// the destination's permissions, is synced, renamed over the destination,
// and each change of the directory is synced. It prints the tool's lines.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* header_name = "logo_no_compressed_header.bin";
constexpr const char* body_name = "logo_compressed.bin";
constexpr const char* temp_name = "logo_temp.bin";

// Static, so that there is nothing to allocate or clear: the kernel maps a
// page in only when a read first fills it, two pages for a 5 KB logo.
std::array<char, std::size_t{128} << 10> buffer;

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(EXIT_FAILURE);
}

int open_or_fail(const char* path, int flags, mode_t mode = 0) {
    const int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd < 0) {
        fail(path);
    }
    return fd;
}

void close_or_fail(int fd, const char* what) {
    if (::close(fd) != 0) {
        fail(what);
    }
}

void sync_or_fail(int fd, const char* what) {
    if (::fsync(fd) != 0) {
        fail(what);
    }
}

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail(temp_name);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void append(int out, const char* path) {
    const int in = open_or_fail(path, O_RDONLY);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail(path);
        }
        if (n == 0) {
            break;
        }
        write_all(out, buffer.data(), static_cast<std::size_t>(n));
    }
    close_or_fail(in, path);
}

} // namespace

int main() {
    (void)std::puts("begin alignment and splice file\r");
    const int dir = open_or_fail(".", O_RDONLY | O_DIRECTORY);
    if (::flock(dir, LOCK_EX) != 0) {
        fail(".");
    }
    const int out = open_or_fail(temp_name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    const char* const inputs[] = {header_name, body_name};
    for (int index = 0; index < 2; ++index) {
        (void)std::printf("merge file%d_name:%s\r\n", index, inputs[index]);
        append(out, inputs[index]);
    }
    struct stat destination {};
    if (::stat(body_name, &destination) != 0 || ::fchmod(out, destination.st_mode & 07777) != 0) {
        fail(temp_name);
    }
    sync_or_fail(out, temp_name);
    close_or_fail(out, temp_name);
    if (::rename(temp_name, body_name) != 0) {
        fail(body_name);
    }
    sync_or_fail(dir, ".");
    if (::unlink(header_name) != 0) {
        fail(header_name);
    }
    sync_or_fail(dir, ".");
    (void)std::puts("End alignment and splice file\r");
    return 0;
}
