// SPDX-License-Identifier: MIT
// The few operating-system calls that durable, atomic file replacement needs.
// Everything platform-specific lives behind this header: one implementation
// file per system, chosen by the build, each keeping its own state to itself.
//
// Paths are UTF-8 everywhere above this layer; on Windows they reach the
// system in UTF-16, converted in one place. A failed call returns the
// system's own code (errno, or GetLastError) in std::system_category(); an
// empty code is success. Nothing here words a message for a user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace parse_logo_bin::platform {

// The system's own words for a failure, as one line of UTF-8.
std::string describe(const std::error_code& error);

// Whether a create failed only because something already stands at the name.
bool is_name_taken(const std::error_code& error);

// Whether the failure says that nothing stands at the name (or on the way to it).
bool is_no_such_file(const std::error_code& error);

// The system's own close call for a handle this layer opened; the only part
// of the owner below that differs per system.
std::error_code close_handle(std::intptr_t handle);

// The one owner of an open system handle (a file, a directory, a lock).
// Destruction closes silently, which is right only for a handle being
// abandoned; the success path calls close() and checks what it says.
// close() may be called again: a closed handle closes as a success.
class handle {
public:
    handle() = default;
    explicit handle(std::intptr_t value) : value_(value) {}
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    handle(handle&& other) noexcept : value_(other.release()) {}
    handle& operator=(handle&& other) noexcept {
        if (this != &other) {
            (void)close(); // abandoned for the one taken over
            value_ = other.release();
        }
        return *this;
    }
    ~handle() { (void)close(); } // abandoned: nothing left to report to

    bool is_open() const { return value_ != invalid; }
    std::intptr_t get() const { return value_; }
    [[nodiscard]] std::error_code close() {
        return is_open() ? close_handle(release()) : std::error_code{};
    }
    // Hands the handle over to the caller, who closes it.
    std::intptr_t release() {
        const std::intptr_t value = value_;
        value_ = invalid;
        return value;
    }

private:
    static constexpr std::intptr_t invalid = -1;
    std::intptr_t value_ = invalid;
};

using file = handle;

// What a name leads to, through symbolic links (on Windows, through
// reparse points that the system follows when it opens a file).
enum class file_kind { absent, regular, directory, other };
file_kind kind_of(const char* path);
file_kind kind_of(const file& f);

// The leading part of path that names its directory, separator included, so
// that the prefix followed by another name names a file beside it; empty
// for a bare name.
std::string directory_prefix(const char* path);

// Where a name finally leads: its links followed one at a time, as the
// system would follow them, without opening anything. The directory is
// given as a path ("" for the current one), the last name as the file
// system keeps it (on Windows: trailing dots and spaces gone, an 8.3 name
// given as its long name where the entry exists).
struct final_name {
    std::string directory;
    std::string leaf;
};
final_name final_name_of(const char* path);

// Whether two last names of entries in one directory name the same entry
// by the file system's rules: byte for byte on POSIX, without regard to case
// on Windows.
bool same_leaf(const std::string& a, const std::string& b);

// Opens an existing file for reading only. Never waits for a writer at a
// FIFO: such a file is told apart by kind_of() afterwards. Other programs
// may rename or delete the file meanwhile, as on POSIX.
[[nodiscard]] std::error_code open_for_reading(const char* path, file& out);

// Opens an existing file for reading and writing, as an update would; used
// where a read-only file must be refused. Never waits, as above.
[[nodiscard]] std::error_code open_for_update(const char* path, file& out);

// Opens an existing file for writing only, neither creating nor truncating
// it: a device or FIFO to write to as it is, or a probe of whether the
// system lets the caller write to a file.
[[nodiscard]] std::error_code open_for_writing(const char* path, file& out);

// Creates a new file for writing. Fails (is_name_taken) if anything already
// exists at the name, and never follows a link planted there. replaced names
// the file that the new one will take the place of, or is null where it
// stands for no earlier file. Such a file starts readable and writable by its
// owner only, so that nobody reads bytes on their way that they could not
// read before, unless it starts with the replaced file's permission bits
// already without granting more (on POSIX: no ACL on either side, and the
// owner and group that it gets are the replaced file's); a file system that
// takes mode changes without making them then still shows them. One that
// stands for no earlier file gets the permissions any new file gets there.
[[nodiscard]] std::error_code create_new(const char* path, file& out, const char* replaced);

// Removes whatever non-directory entry stands at the name, link or file; the
// link itself, never its target. A missing name or a directory is left alone.
[[nodiscard]] std::error_code remove_stale(const char* path);

struct [[nodiscard]] transfer {
    std::size_t count = 0; // 0 with no error means end of file
    std::error_code error;
};

// One read of at most size bytes; retries after an interrupted call.
transfer read_some(file& in, void* buffer, std::size_t size);

// Writes all size bytes, finishing short writes and retrying interrupted ones.
[[nodiscard]] std::error_code write_all(file& out, const void* buffer, std::size_t size);

// Moves the file position to offset bytes from the start.
[[nodiscard]] std::error_code seek_to(file& f, std::uint64_t offset);

// Flushes the file's data to stable storage.
[[nodiscard]] std::error_code sync(file& f);

// Puts the file at from in the place of to in one step, replacing what is
// there, so that at no instant is there no file at to.
[[nodiscard]] std::error_code replace(const char* from, const char* to);

struct [[nodiscard]] replace_outcome {
    std::error_code closing;   // f's close failed: nothing was replaced
    std::error_code replacing; // the replace itself failed
};

// Puts the file that f has open, at from, in the place of to, as replace()
// does, and closes f. Where the system can, through the open handle, so that
// nothing can open the file by its name between its flush and the replace;
// otherwise f is closed first. On a failure to replace, f may still be open.
replace_outcome replace_open(file& f, const char* from, const char* to);

// Deletes the file at the name.
[[nodiscard]] std::error_code remove_file(const char* path);

// A file being built: the name it was created under and the handle it is
// written through. Removing it takes both, one way or the other: POSIX
// removes the name, and only while it still leads to this file; Windows
// marks the file itself through its handle.
struct file_being_built {
    std::string path;
    file out;
};

// Removes the file being built, still open: its name goes at once, or,
// where the system lets no open file lose its name, as the handle closes.
[[nodiscard]] std::error_code remove_open_file(file_being_built& built);

// The parts of a file's metadata that copy_metadata() carries over, each of
// which it reports on its own.
enum class metadata_property {
    all,         // the destination's metadata could not be read at all
    owner,       // its owning user
    group,       // its owning group
    acl,         // its access control list
    permissions, // its permission bits (on Windows, its file attributes)
};

struct metadata_failure {
    metadata_property property = metadata_property::all;
    std::error_code code; // empty: the metadata is kept
};

// Gives the file being built the destination's metadata, never granting,
// at any instant, an access that the destination does not grant: on POSIX
// its owner and group where the process may set them, then exactly its
// access ACL (none where it has none, so an ACL inherited from the
// directory's default goes), then its permission bits, then its user
// extended attributes; on Windows its file attributes (hidden, system,
// archive) and its DACL with its protection from inheritance, wherever the
// volume keeps security descriptors.
// On POSIX a step is no failure where the file system has no such property,
// nor where it refuses a change that the result does not need (an ACL it
// does not carry, a mode or owner it already has). An owner or group that
// may not be set is left as the creator's, and what it would have granted
// goes instead: the group's bits and set-group-ID for a group, set-user-ID
// for an owner. It fails, naming the property, where the destination has an
// ACL that cannot be carried over, where leaving its owner or group would
// let in a user that it shuts out (one denied what others get), and for any
// other failure of a step. A user attribute that cannot be set is no error.
// Nothing is taken where the destination does not exist; any other failure
// to read it is one (property all).
[[nodiscard]] metadata_failure copy_metadata(const char* destination, file& built);

// Whether the name leads, itself or through symbolic links, into the
// system's directories of open files and devices (/proc, /dev): the names of
// open descriptors (/dev/stdout, /proc/self/fd/1) are no entries on disk that
// a replace could take the place of, and nothing may be created, locked or
// replaced there. Always false where there are no such directories.
bool is_outside_the_file_tree(const char* path);

// Empty when the entry at path may be deleted as far as can be told without
// deleting it; otherwise the system's reason why its deletion would fail (a
// directory the user may not write in, another user's file in a sticky
// directory, an immutable or append-only file or directory; on Windows a
// read-only file, or one that another program still holds open, without
// sharing its deletion, after a brief wait). A missing entry gives no reason.
[[nodiscard]] std::error_code removal_refusal(const char* path);

// A file that is to be deleted once the work it is an input to is done. On
// Windows it is held open for deletion from the claim on, sharing
// everything, so that a program that opens it meanwhile cannot keep it
// from going; on POSIX nothing can, and only the name is kept.
struct removal_claim {
    std::string path;
    file held; // Windows only: the handle the deletion goes through
};

// Claims the entry at path for deletion, after removal_refusal() has found
// nothing against it. On Windows the claim answers as removal_refusal()
// does, since another program may have opened the file in between; a
// missing entry claims only its name, which is deleted should it come
// later. While a claim holds a file, open_for_reading() still opens it, but
// another name of it (a hard link) may stay until the claim lets go.
[[nodiscard]] std::error_code claim_removal(const char* path, removal_claim& out);

// Deletes the claimed file and lets go of it.
[[nodiscard]] std::error_code remove_claimed(removal_claim& claim);

// The calling process's id, for names no other process uses.
long process_id();

// Identifies a file. Two identities are equal when they are of one file.
struct identity {
    bool exists = false;
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::uint64_t links = 0; // the names the file has (hard links)
    std::uint64_t size = 0;  // in bytes, as the file stands now

    friend bool operator==(const identity& a, const identity& b) {
        return a.exists && b.exists && a.volume == b.volume && a.index == b.index;
    }
};
// The file a name leads to, through links.
identity identify(const char* path);
// The entry at the name itself: a link is not followed.
identity identify_entry(const char* path);
identity identify(const file& f);

// A directory, opened once before an operation touches anything, that makes
// the changes of entries in it durable.
class directory {
public:
    directory() = default;
    explicit directory(handle opened) : opened_(std::move(opened)) {}

    // Makes the entry changes in the directory durable. Where the directory
    // could not be opened (one that may be written but not read), the whole
    // file system is synced instead (POSIX), through member, a file in the
    // directory that may be opened; without one it does nothing, as on a
    // file system that cannot sync a directory.
    [[nodiscard]] std::error_code sync(const char* member = nullptr) const;
    const handle& opened() const { return opened_; }

private:
    handle opened_;
};

// Opens the directory that a directory_prefix() names ("" for the current
// one). Never fails: a directory that cannot be opened gives one that is not.
directory open_directory(const std::string& prefix);

// The lock that keeps operations on the files in one directory one at a
// time, across processes, while it is held. Released when destroyed, or when
// the process ends however it ends.
class directory_lock {
public:
    directory_lock() = default;
    directory_lock(directory_lock&& other) noexcept = default;
    directory_lock& operator=(directory_lock&&) = delete;
    directory_lock(const directory_lock&) = delete;
    directory_lock& operator=(const directory_lock&) = delete;
    ~directory_lock();

    bool held() const { return held_.is_open(); }

private:
    friend directory_lock lock_directory(const directory& d);
    explicit directory_lock(handle held) : held_(std::move(held)) {}
    handle held_;
};

// Waits until no other operation holds the lock of the directory that d
// has opened, and takes it. The lock belongs to the directory itself,
// however its path was spelled. Where the directory cannot
// be locked (not opened, or a file system without locks), the lock returned
// is not held, and runs cannot take turns there.
directory_lock lock_directory(const directory& d);

// Ties interrupts (Ctrl-C, a hang-up, a polite kill; on Windows also Ctrl-Break
// and closing the console) to a file being built, while the guard lives. An
// interrupt first removes the file (the entry at path, where it is still
// that file), then ends the process as it would have. After hold(),
// interrupts wait instead until the guard is destroyed (in a program that
// prepare_program() set up, until the process exits), so that steps which
// belong together are never cut apart. One guard at a time.
class interrupt_guard {
public:
    explicit interrupt_guard(const file_being_built& built);
    interrupt_guard(const interrupt_guard&) = delete;
    interrupt_guard& operator=(const interrupt_guard&) = delete;
    ~interrupt_guard();

    // Interrupts end the process as they would have, and leave the file.
    void disarm();
    void hold();
};

// Holds interrupts back while it lives: created just before the file that a
// guard will watch, destroyed once the guard is armed, so that no instant
// lies between the two when an interrupt would leave the file behind. One
// that came meanwhile is delivered as it is destroyed.
class interrupts_blocked {
public:
    interrupts_blocked();
    interrupts_blocked(const interrupts_blocked&) = delete;
    interrupts_blocked& operator=(const interrupts_blocked&) = delete;
    // On Windows it holds nothing back as yet: trivial there, not on POSIX.
    ~interrupts_blocked(); // NOLINT(performance-trivially-destructible)
};

// Writes text (UTF-8) to standard output or standard error, as it stands;
// what a failed write means is the caller's to decide, so nothing is said.
void write_text(bool standard_output, const std::string& text);

// The program's arguments as the user typed them, in UTF-8: on Windows taken
// from the UTF-16 command line, never from the code page's version of it,
// which holds look-alikes for the characters the page lacks.
std::vector<std::string> arguments(int argc, char** argv);

// Sets a program up for its work: standard streams on open descriptors, so
// that a file opened later cannot take one of their places and receive
// console text; a full disk or file-size limit, or a console that went away,
// reported as a failed call, never as a signal that ends the process;
// standard output written line by line, so that a log keeps every progress
// line even of a run that a signal ends; and interrupts that a guard holds
// from a replace on held until the process exits, since the run that follows
// the replace (its last steps, its end line, its exit status) belongs to it.
void prepare_program();

} // namespace parse_logo_bin::platform
