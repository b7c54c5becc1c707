// SPDX-License-Identifier: MIT
// POSIX half of the platform layer.
#include "platform.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

namespace parse_logo_bin::platform {
namespace {

status from_errno(int error) { return status{std::strerror(error)}; }

status from_errno() { return from_errno(errno); }

int fd_of(const handle& h) { return static_cast<int>(h.get()); }

status open_with(const char* path, int flags, file& out, mode_t mode = 0666) {
    int fd = 0;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return from_errno();
    }
    out = file(fd);
    return {};
}

// 0, or the error of the sync.
int fsync_error(int fd) {
    int rc = 0;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

} // namespace

status close_handle(std::intptr_t h) {
    // No retry after EINTR: the descriptor is gone either way on Linux.
    return ::close(static_cast<int>(h)) == 0 ? status{} : from_errno();
}

file_kind kind_from(const struct stat& st) {
    if (S_ISREG(st.st_mode)) {
        return file_kind::regular;
    }
    return S_ISDIR(st.st_mode) ? file_kind::directory : file_kind::other;
}

file_kind kind_of(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 ? kind_from(st) : file_kind::absent;
}

file_kind kind_of(const file& f) {
    struct stat st {};
    return ::fstat(fd_of(f), &st) == 0 ? kind_from(st) : file_kind::absent;
}

bool entry_exists(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

std::string directory_prefix(const char* path) {
    const std::string p(path);
    const auto slash = p.find_last_of('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

// O_NONBLOCK: opening a FIFO must not wait for its other end; for a regular
// file it changes nothing.
status open_for_reading(const char* path, file& out) {
    return open_with(path, O_RDONLY | O_NONBLOCK, out);
}

status open_for_update(const char* path, file& out) {
    return open_with(path, O_RDWR | O_NONBLOCK, out);
}

status open_for_writing(const char* path, file& out) { return open_with(path, O_WRONLY, out); }

status create_new(const char* path, file& out, bool replaces_a_file) {
    return open_with(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, out,
                     replaces_a_file ? 0600 : 0666);
}

status remove_stale(const char* path) {
    struct stat st {};
    if (::lstat(path, &st) != 0) {
        return errno == ENOENT ? status{} : from_errno();
    }
    if (S_ISDIR(st.st_mode)) {
        return {};
    }
    if (::unlink(path) != 0 && errno != ENOENT) {
        return from_errno();
    }
    return {};
}

transfer read_some(file& in, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd_of(in), buffer, size);
        if (n >= 0) {
            return {static_cast<std::size_t>(n), {}};
        }
        if (errno != EINTR) {
            return {0, from_errno()};
        }
    }
}

status write_all(file& out, const void* buffer, std::size_t size) {
    const auto* p = static_cast<const char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::write(fd_of(out), p, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return from_errno();
        }
        if (n == 0) {
            // A write that takes nothing and reports nothing would loop forever.
            return from_errno(EIO);
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

status seek_to(file& f, std::uint64_t offset) {
    if (::lseek(fd_of(f), static_cast<off_t>(offset), SEEK_SET) < 0) {
        return from_errno();
    }
    return {};
}

status sync(file& f) {
    const int error = fsync_error(fd_of(f));
    return error == 0 ? status{} : from_errno(error);
}

status replace(const char* from, const char* to) {
    return ::rename(from, to) == 0 ? status{} : from_errno();
}

status remove_file(const char* path) { return ::unlink(path) == 0 ? status{} : from_errno(); }

namespace {

// Some file systems cannot sync a directory at all; their entries are as
// durable as they will ever be.
status sync_directory(int fd) {
    const int error = fsync_error(fd);
    return error == 0 || error == EINVAL || error == EROFS ? status{} : from_errno(error);
}

constexpr const char* access_acl = "system.posix_acl_access";

// The value of an extended attribute of the file at path: empty with ok
// when it has none, or when its file system keeps none.
struct attribute {
    std::vector<char> value;
    bool present = false;
};

attribute attribute_of(const char* path, const char* name) {
    for (;;) {
        const ssize_t size = ::getxattr(path, name, nullptr, 0);
        if (size < 0) {
            return {};
        }
        std::vector<char> value(static_cast<std::size_t>(size));
        const ssize_t got = ::getxattr(path, name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return {value, true};
        }
        if (errno != ERANGE) { // ERANGE: it grew in between; asked again
            return {};
        }
    }
}

bool no_such_attribute(int error) {
    return error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP;
}

// Exactly the destination's access ACL, or none: one inherited from the
// directory's default ACL would let in users the destination shuts out.
status copy_access_acl(const char* from, int to) {
    const attribute acl = attribute_of(from, access_acl);
    if (acl.present) {
        return ::fsetxattr(to, access_acl, acl.value.data(), acl.value.size(), 0) == 0
                   ? status{}
                   : from_errno();
    }
    if (::fremovexattr(to, access_acl) != 0 && !no_such_attribute(errno)) {
        return from_errno();
    }
    return {};
}

// The attributes that users set are carried over where they can be; others
// belong to the system or to security modules.
void copy_user_attributes(const char* from, int to) {
    const ssize_t list_size = ::listxattr(from, nullptr, 0);
    if (list_size <= 0) {
        return;
    }
    std::vector<char> names(static_cast<std::size_t>(list_size));
    const ssize_t listed = ::listxattr(from, names.data(), names.size());
    for (std::size_t at = 0; listed > 0 && at < static_cast<std::size_t>(listed);) {
        const std::string name(names.data() + at);
        at += name.size() + 1;
        if (name.rfind("user.", 0) != 0) {
            continue;
        }
        const attribute a = attribute_of(from, name.c_str());
        if (a.present) {
            (void)::fsetxattr(to, name.c_str(), a.value.data(), a.value.size(), 0);
        }
    }
}

} // namespace

status copy_metadata(const char* destination, file& built) {
    struct stat st {};
    if (::stat(destination, &st) != 0) {
        return {}; // nothing to take after
    }
    const int fd = fd_of(built);
    // The owner first, while the file is still its creator's alone: changing
    // it clears the set-user-ID bits. A group that may not be set is no
    // error, nor an owner that only root could give; the file then stays
    // the creator's, who ran the operation.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0 &&
        ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
        errno = 0;
    }
    // The ACL before the bits: until it is in place, the bits still shut
    // out everyone but the owner.
    if (auto acl = copy_access_acl(destination, fd); !acl.ok()) {
        return acl;
    }
    if (::fchmod(fd, st.st_mode & 07777) != 0) {
        return from_errno();
    }
    copy_user_attributes(destination, fd);
    return {};
}

namespace {

// Whether the inode's flags forbid removing its name: immutable or
// append-only (chattr +i, +a).
bool has_undeletable_flags(const char* path, int open_flags) {
#ifdef FS_IOC_GETFLAGS
    file f;
    if (!open_with(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | open_flags, f).ok()) {
        return false; // cannot be told; the deletion itself will say
    }
    int flags = 0;
    return ::ioctl(fd_of(f), FS_IOC_GETFLAGS, &flags) == 0 &&
           (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
#else
    (void)path;
    (void)open_flags;
    return false;
#endif
}

} // namespace

status removal_refusal(const char* path) {
    struct stat st {};
    if (::lstat(path, &st) != 0) {
        return {};
    }
    std::string dir = directory_prefix(path);
    if (dir.empty()) {
        dir = ".";
    }
    struct stat dir_st {};
    if (::stat(dir.c_str(), &dir_st) != 0) {
        return {};
    }
    // Writing in the directory: refused by its bits, a read-only file system
    // or an immutable directory.
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return from_errno();
    }
    // In a sticky directory (/tmp) only the file's owner, the directory's
    // owner or a privileged process may remove a name.
    const uid_t me = ::geteuid();
    if ((dir_st.st_mode & S_ISVTX) != 0 && me != 0 && me != st.st_uid && me != dir_st.st_uid) {
        return from_errno(EPERM);
    }
    if (has_undeletable_flags(dir.c_str(), O_DIRECTORY) ||
        (S_ISREG(st.st_mode) && has_undeletable_flags(path, 0))) {
        return from_errno(EPERM);
    }
    return {};
}

long process_id() { return static_cast<long>(::getpid()); }

namespace {
identity identity_of(const struct stat& st) {
    return {true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_nlink), static_cast<std::uint64_t>(st.st_size)};
}
} // namespace

identity identify(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 ? identity_of(st) : identity{};
}

identity identify(const file& f) {
    struct stat st {};
    return ::fstat(fd_of(f), &st) == 0 ? identity_of(st) : identity{};
}

// Closing the descriptor releases the lock; nothing was written through it.
void directory::unlock() {}

status directory::sync() const {
    return opened_.is_open() ? sync_directory(fd_of(opened_)) : status{};
}

bool directory::lock() {
    if (!opened_.is_open()) {
        return false;
    }
    int rc = 0;
    do {
        rc = ::flock(fd_of(opened_), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    // Without locks on this file system (ENOLCK, EOPNOTSUPP, ...) the
    // directory still serves the syncs.
    return rc == 0;
}

directory open_directory(const std::string& prefix) {
    const std::string path = prefix.empty() ? "." : prefix;
    file opened;
    if (!open_with(path.c_str(), O_RDONLY | O_DIRECTORY, opened).ok()) {
        return directory(path, file());
    }
    return directory(path, std::move(opened));
}

namespace {

// What the interrupt handler needs, set up before it is installed. Only
// async-signal-safe calls touch it from the handler.
constexpr std::array<int, 3> interrupts{SIGINT, SIGTERM, SIGHUP};
std::array<struct sigaction, interrupts.size()> saved_actions{};
std::array<bool, interrupts.size()> handled{};
sigset_t saved_mask{};
bool holding = false;
volatile std::sig_atomic_t armed = 0;
const char* armed_path = nullptr;

extern "C" void on_interrupt(int signal_number) {
    if (armed != 0) {
        (void)::unlink(armed_path);
    }
    // Then as the interrupt would have gone without us: it is blocked while
    // this runs, and delivered with the old disposition once it returns.
    for (std::size_t i = 0; i < interrupts.size(); ++i) {
        if (interrupts[i] == signal_number) {
            (void)::sigaction(signal_number, &saved_actions[i], nullptr);
        }
    }
    (void)::raise(signal_number);
}

sigset_t interrupt_set() {
    sigset_t set{};
    (void)sigemptyset(&set);
    for (const int s : interrupts) {
        (void)sigaddset(&set, s);
    }
    return set;
}

} // namespace

interrupt_guard::interrupt_guard(const char* path, const file&) {
    armed_path = path;
    armed = 1;
    for (std::size_t i = 0; i < interrupts.size(); ++i) {
        handled[i] = false;
        if (::sigaction(interrupts[i], nullptr, &saved_actions[i]) != 0 ||
            saved_actions[i].sa_handler == SIG_IGN) {
            continue; // ignored by whoever started us (nohup, a background job): stays so
        }
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        action.sa_mask = interrupt_set();
        handled[i] = ::sigaction(interrupts[i], &action, nullptr) == 0;
    }
}

void interrupt_guard::hold() {
    // Blocked first: one that comes before still takes the file back.
    const sigset_t set = interrupt_set();
    holding = ::sigprocmask(SIG_BLOCK, &set, &saved_mask) == 0;
    armed = 0;
}

interrupt_guard::~interrupt_guard() {
    armed = 0;
    for (std::size_t i = 0; i < interrupts.size(); ++i) {
        if (handled[i]) {
            (void)::sigaction(interrupts[i], &saved_actions[i], nullptr);
        }
    }
    // One that came while held is delivered now, with the old disposition.
    if (holding) {
        holding = false;
        (void)::sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    }
}

void prepare_program() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open() hands out the lowest free descriptor: this one.
            (void)::open("/dev/null", O_RDWR);
        }
    }
    (void)std::signal(SIGXFSZ, SIG_IGN);
    (void)std::signal(SIGPIPE, SIG_IGN);
}

} // namespace parse_logo_bin::platform
