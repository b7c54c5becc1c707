// SPDX-License-Identifier: MIT
// POSIX half of the platform layer.
#include "platform.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace parse_logo_bin::platform {
namespace {

std::error_code from_errno(int error) { return {error, std::system_category()}; }

std::error_code from_errno() { return from_errno(errno); }

// The result of a call that returns -1 and sets errno on failure.
template <typename Result> std::error_code checked(Result rc) {
    return rc == -1 ? from_errno() : std::error_code{};
}

// Runs a call again for as long as a signal interrupts it; the one place
// that knows EINTR.
template <typename Call> auto retrying(Call call) {
    for (;;) {
        const auto rc = call();
        if (rc != -1 || errno != EINTR) {
            return rc;
        }
    }
}

int fd_of(const handle& h) { return static_cast<int>(h.get()); }

std::error_code open_with(const char* path, int flags, file& out, mode_t mode = 0666) {
    const int fd = retrying([&] { return ::open(path, flags | O_CLOEXEC, mode); });
    if (fd < 0) {
        return from_errno();
    }
    out = file(fd);
    return {};
}

std::error_code fsync_of(int fd) {
    return checked(retrying([&] { return ::fsync(fd); }));
}

} // namespace

std::string describe(const std::error_code& error) { return error.message(); }

bool is_name_taken(const std::error_code& error) { return error == std::errc::file_exists; }

bool is_no_such_file(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory;
}

std::error_code close_handle(std::intptr_t h) {
    // No retry after EINTR: the descriptor is gone either way on Linux.
    return checked(::close(static_cast<int>(h)));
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

std::string directory_prefix(const char* path) {
    const std::string p(path);
    const auto slash = p.find_last_of('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

final_name final_name_of(const char* path) {
    std::string at = path;
    // As many links as the system itself follows before it gives up.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            break;
        }
        std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
        const ssize_t length = ::readlink(at.c_str(), target.data(), target.size());
        if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
            break;
        }
        target.resize(static_cast<std::size_t>(length));
        if (target.front() == '/') {
            at = target;
        } else {
            at = directory_prefix(at.c_str()).append(target);
        }
    }
    const std::string prefix = directory_prefix(at.c_str());
    return {prefix, at.substr(prefix.size())};
}

bool same_leaf(const std::string& a, const std::string& b) { return a == b; }

// O_NONBLOCK: opening a FIFO must not wait for its other end; for a regular
// file it changes nothing.
std::error_code open_for_reading(const char* path, file& out) {
    return open_with(path, O_RDONLY | O_NONBLOCK, out);
}

std::error_code open_for_update(const char* path, file& out) {
    return open_with(path, O_RDWR | O_NONBLOCK, out);
}

std::error_code open_for_writing(const char* path, file& out) {
    return open_with(path, O_WRONLY, out);
}

std::error_code create_new(const char* path, file& out, bool replaces_a_file) {
    return open_with(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, out,
                     replaces_a_file ? 0600 : 0666);
}

std::error_code remove_stale(const char* path) {
    struct stat st {};
    if (::lstat(path, &st) != 0) {
        return errno == ENOENT ? std::error_code{} : from_errno();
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
    const ssize_t n = retrying([&] { return ::read(fd_of(in), buffer, size); });
    if (n < 0) {
        return {0, from_errno()};
    }
    return {static_cast<std::size_t>(n), {}};
}

std::error_code write_all(file& out, const void* buffer, std::size_t size) {
    const auto* p = static_cast<const char*>(buffer);
    while (size > 0) {
        const ssize_t n = retrying([&] { return ::write(fd_of(out), p, size); });
        if (n < 0) {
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

std::error_code seek_to(file& f, std::uint64_t offset) {
    return ::lseek(fd_of(f), static_cast<off_t>(offset), SEEK_SET) < 0 ? from_errno()
                                                                       : std::error_code{};
}

std::error_code sync(file& f) { return fsync_of(fd_of(f)); }

std::error_code replace(const char* from, const char* to) { return checked(::rename(from, to)); }

std::error_code remove_file(const char* path) { return checked(::unlink(path)); }

std::error_code remove_open_file(const char* path, file& f) {
    struct stat named {};
    struct stat built {};
    if (::lstat(path, &named) != 0 || ::fstat(fd_of(f), &built) != 0) {
        return from_errno();
    }
    // Another file has taken the name since: not ours to delete.
    if (named.st_dev != built.st_dev || named.st_ino != built.st_ino) {
        return {};
    }
    return remove_file(path);
}

namespace {

// Some file systems cannot sync a directory at all; their entries are as
// durable as they will ever be.
std::error_code sync_directory(int fd) {
    const std::error_code error = fsync_of(fd);
    return error == std::errc::invalid_argument || error == std::errc::read_only_file_system
               ? std::error_code{}
               : error;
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
std::error_code copy_access_acl(const char* from, int to) {
    const attribute acl = attribute_of(from, access_acl);
    if (acl.present) {
        return checked(::fsetxattr(to, access_acl, acl.value.data(), acl.value.size(), 0));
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

std::error_code copy_metadata(const char* destination, file& built) {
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
    if (auto acl = copy_access_acl(destination, fd)) {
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
    if (open_with(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | open_flags, f)) {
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

std::error_code removal_refusal(const char* path) {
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

identity identify_entry(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0 ? identity_of(st) : identity{};
}

identity identify(const file& f) {
    struct stat st {};
    return ::fstat(fd_of(f), &st) == 0 ? identity_of(st) : identity{};
}

std::error_code directory::sync() const {
    return opened_.is_open() ? sync_directory(fd_of(opened_)) : std::error_code{};
}

directory open_directory(const std::string& prefix) {
    file opened;
    if (open_with(prefix.empty() ? "." : prefix.c_str(), O_RDONLY | O_DIRECTORY, opened)) {
        return directory();
    }
    return directory(std::move(opened));
}

// The lock belongs to the directory's open description, which the lock's
// descriptor shares with the directory's: given up explicitly, so that it
// goes with the lock and not with whichever closes last.
directory_lock::~directory_lock() {
    if (held_.is_open()) {
        (void)::flock(fd_of(held_), LOCK_UN);
    }
}

directory_lock lock_directory(const directory& d, const std::string&) {
    if (!d.opened().is_open()) {
        return {};
    }
    const int fd = retrying([&] { return ::fcntl(fd_of(d.opened()), F_DUPFD_CLOEXEC, 0); });
    if (fd < 0) {
        return {};
    }
    file held(fd);
    // Without locks on this file system (ENOLCK, EOPNOTSUPP, ...) the
    // directory still serves the syncs.
    if (retrying([&] { return ::flock(fd, LOCK_EX); }) != 0) {
        return {};
    }
    return directory_lock(std::move(held));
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
int armed_fd = -1;

// The name is removed only while it is still the file being built: a file
// that has taken its place since is not ours to delete.
void remove_armed_file() {
    struct stat named {};
    struct stat built {};
    if (::lstat(armed_path, &named) == 0 && ::fstat(armed_fd, &built) == 0 &&
        named.st_dev == built.st_dev && named.st_ino == built.st_ino) {
        (void)::unlink(armed_path);
    }
}

extern "C" void on_interrupt(int signal_number) {
    const int saved_errno = errno;
    if (armed != 0) {
        remove_armed_file();
    }
    // Then as the interrupt would have gone without us: it is blocked while
    // this runs, and delivered with the old disposition once it returns.
    for (std::size_t i = 0; i < interrupts.size(); ++i) {
        if (interrupts[i] == signal_number) {
            (void)::sigaction(signal_number, &saved_actions[i], nullptr);
        }
    }
    (void)::raise(signal_number);
    errno = saved_errno;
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

interrupt_guard::interrupt_guard(const std::string& path, const file& built) {
    armed_path = path.c_str();
    armed_fd = fd_of(built);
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

void interrupt_guard::disarm() { armed = 0; }

void interrupt_guard::hold() {
    // Blocked first: one that comes before still takes the file back.
    const sigset_t set = interrupt_set();
    holding = ::pthread_sigmask(SIG_BLOCK, &set, &saved_mask) == 0;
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
        (void)::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    }
}

void write_text(bool standard_output, const std::string& text) {
    (void)std::fputs(text.c_str(), standard_output ? stdout : stderr);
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

// Closed first: a name is all that rename() takes.
replace_outcome replace_open(file& f, const char* from, const char* to) {
    if (const auto e = f.close()) {
        return {e, {}};
    }
    return {{}, replace(from, to)};
}

std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

} // namespace parse_logo_bin::platform
