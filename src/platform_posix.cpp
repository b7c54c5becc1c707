// SPDX-License-Identifier: MIT
// POSIX half of the platform layer.
#include "platform.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

namespace {

// As many links as the system itself follows before it gives up.
constexpr int most_links_followed = 40;

// Moves at one link further, as the system would follow it: false where at
// is no symbolic link (or its target cannot be read).
bool follow_link(std::string& at) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        return false;
    }
    // A buffer of a size the compiler can see, so that a fortified build
    // checks the call against it.
    std::array<char, PATH_MAX> buffer{};
    const ssize_t length = ::readlink(at.c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        return false;
    }
    const std::string target(buffer.data(), static_cast<std::size_t>(length));
    at = target.front() == '/' ? target : directory_prefix(at.c_str()).append(target);
    return true;
}

bool is_at_or_under(const std::string& path, const std::string& top) {
    return path.compare(0, top.size(), top) == 0 &&
           (path.size() == top.size() || path[top.size()] == '/');
}

// /dev and /proc, or a proc file system mounted elsewhere: their entries
// name devices and the descriptors of processes. A file system mounted of
// its own below /dev (/dev/shm) holds ordinary files.
bool is_system_directory(const std::string& prefix) {
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): realpath's own buffer
    char* const resolved = ::realpath(prefix.empty() ? "." : prefix.c_str(), nullptr);
    if (resolved == nullptr) {
        return false;
    }
    const std::string dir = resolved;
    std::free(resolved); // NOLINT(cppcoreguidelines-no-malloc)
    struct statfs fs {};
    if (is_at_or_under(dir, "/proc") ||
        (::statfs(dir.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC)) {
        return true;
    }
    struct stat at {};
    struct stat dev {};
    return is_at_or_under(dir, "/dev") &&
           (::stat(dir.c_str(), &at) != 0 || ::stat("/dev", &dev) != 0 || at.st_dev == dev.st_dev);
}

} // namespace

final_name final_name_of(const char* path) {
    std::string at = path;
    for (int hops = 0; hops < most_links_followed && follow_link(at); ++hops) {
    }
    const std::string prefix = directory_prefix(at.c_str());
    return {prefix, at.substr(prefix.size())};
}

bool is_outside_the_file_tree(const char* path) {
    std::string at = path;
    for (int hops = 0; hops <= most_links_followed; ++hops) {
        if (is_system_directory(directory_prefix(at.c_str()))) {
            return true;
        }
        if (!follow_link(at)) {
            return false;
        }
    }
    return false;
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

namespace {

constexpr const char* access_acl = "system.posix_acl_access";
constexpr const char* default_acl = "system.posix_acl_default";

bool is_unsupported(int error) {
    return error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS;
}

// Where the file system has no such attribute, or the file none.
bool no_such_attribute(int error) { return error == ENODATA || is_unsupported(error); }

// Whether the file at path carries the attribute; a failure to tell counts
// as carrying it, which is the narrower assumption.
bool may_carry(const char* path, const char* name) {
    return ::getxattr(path, name, nullptr, 0) >= 0 || !no_such_attribute(errno);
}

// The permission bits that a file to replace the one at replaced starts
// with. The destination's own, where nothing could grant more on the way:
// the new file will have its owner and group (the creator's, and the
// directory's group where that is set-group-ID), and neither side has an
// ACL (an inherited default one would let in its named users through the
// group bits).
mode_t creation_mode(const char* replaced) {
    if (replaced == nullptr) {
        return 0666;
    }
    constexpr mode_t owner_only = 0600;
    struct stat st {};
    struct stat dir {};
    std::string prefix = directory_prefix(replaced);
    if (prefix.empty()) {
        prefix = ".";
    }
    if (::stat(replaced, &st) != 0 || ::stat(prefix.c_str(), &dir) != 0 ||
        st.st_uid != ::geteuid() || may_carry(replaced, access_acl) ||
        may_carry(prefix.c_str(), default_acl)) {
        return owner_only;
    }
    const gid_t group = (dir.st_mode & S_ISGID) != 0 ? dir.st_gid : ::getegid();
    return group == st.st_gid ? st.st_mode & 0777 : owner_only;
}

} // namespace

std::error_code create_new(const char* path, file& out, const char* replaced) {
    return open_with(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, out, creation_mode(replaced));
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

std::error_code remove_open_file(file_being_built& built) {
    struct stat named {};
    struct stat opened {};
    if (::lstat(built.path.c_str(), &named) != 0 || ::fstat(fd_of(built.out), &opened) != 0) {
        return from_errno();
    }
    // Another file has taken the name since: not ours to delete.
    if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
        return {};
    }
    return remove_file(built.path.c_str());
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

// The value of an extended attribute of the file at path: not present
// when it has none, or when its file system keeps none; error set when it
// could not be read.
struct attribute {
    std::vector<char> value;
    bool present = false;
    int error = 0;
};

attribute attribute_of(const char* path, const char* name) {
    for (;;) {
        const ssize_t size = ::getxattr(path, name, nullptr, 0);
        if (size < 0) {
            return {{}, false, no_such_attribute(errno) ? 0 : errno};
        }
        std::vector<char> value(static_cast<std::size_t>(size));
        const ssize_t got = ::getxattr(path, name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return {value, true, 0};
        }
        if (errno != ERANGE) { // ERANGE: it grew in between; asked again
            return {{}, false, no_such_attribute(errno) ? 0 : errno};
        }
    }
}

metadata_failure failed_on(metadata_property property, int error) {
    return {property, from_errno(error)};
}

// A change that the file system refuses, or cannot make at all.
bool is_refusal(int error) { return error == EPERM || error == EACCES || is_unsupported(error); }

// Whether the users of the class at shift (6: the owner, 3: the group) would
// be let in by leaving the class: they are denied there something that a
// later class (the group, the others) gets, which they then fall into.
bool shuts_out(mode_t mode, int shift) {
    const mode_t own = (mode >> shift) & 07;
    mode_t later = 0;
    for (int at = shift - 3; at >= 0; at -= 3) {
        later |= (mode >> at) & 07;
    }
    return (later & ~own) != 0;
}

// An access ACL as the system stores it: a 4-byte version, then entries of
// a 2-byte tag, a 2-byte permission set and a 4-byte id, little-endian.
// With the group not kept, the group class gets nothing: the mask where
// there is one (it bounds named users and groups too), the owning group's
// entry otherwise. Done to the value before it is set, so that no instant
// lets in another group.
void shut_out_group_class(std::vector<char>& acl) {
    constexpr std::size_t header = 4;
    constexpr std::size_t entry = 8;
    constexpr unsigned group_obj = 0x04;
    constexpr unsigned mask = 0x10;
    const auto tag_at = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(acl[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(acl[at + 1])) << 8U;
    };
    bool has_mask = false;
    for (std::size_t at = header; at + entry <= acl.size(); at += entry) {
        has_mask = has_mask || tag_at(at) == mask;
    }
    for (std::size_t at = header; at + entry <= acl.size(); at += entry) {
        if (tag_at(at) == (has_mask ? mask : group_obj)) {
            acl[at + 2] = 0;
            acl[at + 3] = 0;
        }
    }
}

// Exactly the destination's access ACL, or none: one inherited from the
// directory's default ACL would let in users the destination shuts out. One
// that the destination carries and the result cannot is a failure: without
// it, users it denies could get in. No ACL to remove is nothing to do, even
// where the file system would refuse the removal (a share mounted by another
// user, read-only extended attributes).
metadata_failure copy_access_acl(const char* from, int to, bool group_kept) {
    attribute acl = attribute_of(from, access_acl);
    if (acl.error != 0) {
        return failed_on(metadata_property::acl, acl.error);
    }
    if (acl.present) {
        if (!group_kept) {
            shut_out_group_class(acl.value);
        }
        if (::fsetxattr(to, access_acl, acl.value.data(), acl.value.size(), 0) != 0) {
            return failed_on(metadata_property::acl, errno);
        }
        return {};
    }
    if (::fgetxattr(to, access_acl, nullptr, 0) < 0 && no_such_attribute(errno)) {
        return {};
    }
    if (::fremovexattr(to, access_acl) != 0 && !no_such_attribute(errno)) {
        return failed_on(metadata_property::acl, errno);
    }
    return {};
}

// The owner first, while the file is still its creator's alone: changing it
// clears the set-user-ID bits. An owner or group that the process may not
// give (only root may give a file away; a group must be one's own), or that
// the file system does not keep, is no error: the file then stays the
// creator's, who ran the operation, and what the destination granted its
// owner or group is not granted to the creator's instead. Where that would
// let in someone the destination shuts out, the run fails.
metadata_failure keep_owner(int fd, const struct stat& wanted, mode_t& mode) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) {
        return failed_on(metadata_property::owner, errno);
    }
    if (now.st_uid == wanted.st_uid && now.st_gid == wanted.st_gid) {
        return {};
    }
    int refusal = EPERM; // for a file system that takes the change without making it
    if (::fchown(fd, wanted.st_uid, wanted.st_gid) != 0) {
        refusal = errno;
        if (!is_refusal(refusal)) {
            return failed_on(metadata_property::owner, refusal);
        }
        if (now.st_gid != wanted.st_gid &&
            ::fchown(fd, static_cast<uid_t>(-1), wanted.st_gid) != 0 && !is_refusal(errno)) {
            return failed_on(metadata_property::group, errno);
        }
    }
    if (::fstat(fd, &now) != 0) {
        return failed_on(metadata_property::owner, errno);
    }
    constexpr int owner_shift = 6;
    constexpr int group_shift = 3;
    if (now.st_uid != wanted.st_uid) {
        if (shuts_out(mode, owner_shift)) {
            return failed_on(metadata_property::owner, refusal);
        }
        mode &= ~static_cast<mode_t>(S_ISUID);
    }
    if (now.st_gid != wanted.st_gid) {
        if (shuts_out(mode, group_shift)) {
            return failed_on(metadata_property::group, refusal);
        }
        mode &= ~static_cast<mode_t>(S_ISGID | S_IRWXG);
    }
    return {};
}

// The bits last: until the ACL is in place, they still shut out everyone but
// the owner. A mode the file already has is not set again; one that the
// file system refuses or cannot set is no error where what the file has is
// no wider (a file system without permission bits, a share mounted by
// another user).
metadata_failure keep_permissions(int fd, mode_t mode) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) {
        return failed_on(metadata_property::permissions, errno);
    }
    if ((now.st_mode & 07777) == mode || ::fchmod(fd, mode) == 0) {
        return {};
    }
    const int error = errno;
    if (!is_refusal(error) || ::fstat(fd, &now) != 0 || (now.st_mode & 07777 & ~mode) != 0) {
        return failed_on(metadata_property::permissions, error);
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

metadata_failure copy_metadata(const char* destination, file& built) {
    struct stat st {};
    if (::stat(destination, &st) != 0) {
        // Only a missing destination has nothing to take after: any other
        // failure would leave the result with the temporary file's mode.
        return errno == ENOENT ? metadata_failure{} : failed_on(metadata_property::all, errno);
    }
    const int fd = fd_of(built);
    mode_t mode = st.st_mode & 07777;
    if (auto e = keep_owner(fd, st, mode); e.code) {
        return e;
    }
    struct stat now {};
    if (::fstat(fd, &now) != 0) {
        return failed_on(metadata_property::owner, errno);
    }
    if (auto e = copy_access_acl(destination, fd, now.st_gid == st.st_gid); e.code) {
        return e;
    }
    if (auto e = keep_permissions(fd, mode); e.code) {
        return e;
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

// Nothing to hold or to ask again: an open file never keeps its name from
// going here, and removal_refusal() has answered.
std::error_code claim_removal(const char* path, removal_claim& out) {
    out.path = path;
    return {};
}

std::error_code remove_claimed(removal_claim& claim) { return remove_file(claim.path.c_str()); }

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

std::error_code directory::sync(const char* member) const {
    if (opened_.is_open()) {
        return sync_directory(fd_of(opened_));
    }
    if (member == nullptr) {
        return {};
    }
    // A directory that may be written but not read cannot be opened, nor
    // synced alone: its whole file system is, through one of its files (a
    // descriptor opened only as a path cannot sync).
    file f;
    if (auto error = open_with(member, O_RDONLY | O_NONBLOCK, f)) {
        if (open_with(member, O_WRONLY | O_NONBLOCK, f)) {
            return error;
        }
    }
    if (auto error = checked(retrying([&] { return ::syncfs(fd_of(f)); }))) {
        return error;
    }
    return f.close();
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

directory_lock lock_directory(const directory& d) {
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
sigset_t mask_before_block{};
bool blocking = false;
// Set by prepare_program(): what a guard holds stays held until the exit.
bool hold_until_exit = false;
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

interrupt_guard::interrupt_guard(const file_being_built& built) {
    armed_path = built.path.c_str();
    armed_fd = fd_of(built.out);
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
    // One that came while held is delivered now, with the old disposition;
    // in a program, never: the process then ends as the run says.
    if (holding && !hold_until_exit) {
        (void)::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    }
    holding = false;
}

interrupts_blocked::interrupts_blocked() {
    const sigset_t set = interrupt_set();
    blocking = ::pthread_sigmask(SIG_BLOCK, &set, &mask_before_block) == 0;
}

interrupts_blocked::~interrupts_blocked() {
    if (blocking) {
        blocking = false;
        (void)::pthread_sigmask(SIG_SETMASK, &mask_before_block, nullptr);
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
    // Before anything is written: a buffer that a signal throws away would
    // take the progress lines with it.
    (void)std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    hold_until_exit = true;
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
