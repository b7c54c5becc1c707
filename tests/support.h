// SPDX-License-Identifier: MIT
// Helpers shared by the tests: a scratch directory for each test, whole-file
// byte access, and running the built programs as a user would.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plb_test {

// The programs under test, as the build placed them.
std::string tool_program();
std::string header_program();
std::string hold_open_program();

// A fresh, empty directory for one test, removed with everything in it when
// the test ends (kept when it failed, to look into).
class scratch_dir {
public:
    scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    ~scratch_dir();

    // For directories too large to keep: removed even when the test failed.
    void remove_even_on_failure() { keep_on_failure_ = false; }

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    bool keep_on_failure_ = true;
};

std::string read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::string& bytes);
bool exists(const std::string& path); // anything at the name, even a dangling link

// Makes name in d a symbolic link to target (a name in d), or another hard
// link of it.
void plant_link(const scratch_dir& d, const std::string& target, const std::string& name,
                bool symbolic);
std::vector<std::string> entries(const std::string& dir); // sorted names

// Bytes of the given length that make misplaced, lost or doubled bytes show,
// including the ones a text-mode stream would change.
std::string pattern(std::size_t size, unsigned seed);

// A program's command line: the program, then its arguments.
std::vector<std::string> command(const std::string& program,
                                 const std::vector<std::string>& args = {});

struct run_options {
    std::vector<std::string> prefix;              // e.g. strace and its options
    std::optional<std::uint64_t> file_size_limit; // RLIMIT_FSIZE, with SIGXFSZ ignored
    bool close_stdout = false;
    bool stdout_reader_gone = false; // standard output a pipe that nobody reads
    bool one_log = false;            // standard error into standard output, as 2>&1
};

struct run_result {
    int exit_code = -1; // the process's exit status, as a shell gives it (128 + signal)
    std::string out;
    std::string err;
};

// Runs argv in dir with standard output and error captured separately.
run_result run(const std::vector<std::string>& argv, const std::string& dir,
               const run_options& options = {});

// Starts every argv in dir at once, then waits for them all.
std::vector<run_result> run_together(const std::vector<std::vector<std::string>>& argvs,
                                     const std::string& dir);

// A program started in the background, for killing at a chosen moment. Its
// standard output and error go to the files named, or nowhere.
class background_run {
public:
    background_run(const std::vector<std::string>& argv, const std::string& dir,
                   const std::string& out_path = "", const std::string& err_path = "");
    background_run(const background_run&) = delete;
    background_run& operator=(const background_run&) = delete;
    ~background_run();

    void kill_after_microseconds(std::int64_t delay); // then waits for it
    void interrupt(int signal_number);                // POSIX only
    int wait();                                       // exit status

private:
    std::intptr_t process_ = -1; // a process id, or a process handle on Windows
};

// What the console shows for text the program writes: a text-mode stream on
// Windows turns each newline into a carriage return and a newline.
std::string console_text(const std::string& text);

// Why this platform cannot run POSIX-only set-ups (links, resource limits,
// strace), or empty where it can.
std::string posix_only_reason();

// Gives the file the hidden attribute (Windows): empty when done, otherwise
// why this platform has no such attribute.
std::string set_hidden(const std::string& path);
bool is_hidden(const std::string& path);

// Empty where a test can interrupt a program it started (a signal on POSIX),
// otherwise why not.
std::string interrupt_unsendable_reason();

// The system's command interpreter (cmd.exe) on Windows; empty elsewhere.
std::string windows_shell();

// What a POSIX shell command prints on standard output.
std::string shell_output(const std::string& command_line);

// Whether permission bits are ignored for this process.
bool is_superuser();

// Where a file that another process holds open cannot be replaced
// (Windows): the system's words for the refusal ("access denied"), as the
// programs report them. Empty where such a file is replaced like any other.
std::string held_open_refusal();

// What handles an interrupt (SIGINT) in this process now, as a number that
// differs between handlers; 0 where the platform has no such handlers.
std::uintptr_t interrupt_handler_now();

// Empty when strace can trace and inject here, otherwise why not.
std::string strace_unusable_reason();

// The text as one word of a POSIX shell's command line, whatever it holds.
std::string shell_quote(const std::string& text);

// Runs a POSIX shell command line: true when it succeeded.
bool shell_succeeds(const std::string& command_line);

// --- Another user --------------------------------------------------------------
// Root ignores permission bits: the cases that rest on them run as an
// unprivileged user (nobody), which needs root to set up.

inline constexpr int another_user_id = 65534; // also its group

// Empty where a test can give files to another user and run a program as
// that user (root, with setpriv), otherwise why not.
std::string another_user_unusable_reason();

// The prefix that runs a command as that user, in its own group only.
std::vector<std::string> as_another_user();

// Gives path, and everything below it, to that user and group.
void give_to_another_user(const std::string& path);

// Reads path as that user again and again while it exists or until the run
// is over (running() false), to catch a moment at which it was readable.
struct read_attempts {
    int while_present = 0; // attempts made while path existed: the window hit
    int succeeded = 0;     // of those, the reads that got through
};
read_attempts read_as_another_user_while(const std::string& path,
                                         const std::function<bool()>& running);

// --- Set-ups undone whatever fails ----------------------------------------------

// A tmpfs mounted on an existing directory for one test, unmounted when the
// object goes, whatever the test did in between.
class tmpfs_mount {
public:
    tmpfs_mount(const std::string& dir, const std::string& size);
    tmpfs_mount(const tmpfs_mount&) = delete;
    tmpfs_mount& operator=(const tmpfs_mount&) = delete;
    ~tmpfs_mount();

    // Empty when mounted, otherwise why not.
    const std::string& refusal() const { return refusal_; }

private:
    std::string dir_;
    std::string refusal_;
};

// A file flag set with chattr (i: immutable, a: append only), cleared when
// the object goes, so that the scratch directory can be removed.
class file_flag {
public:
    file_flag(const std::string& path, char flag);
    file_flag(const file_flag&) = delete;
    file_flag& operator=(const file_flag&) = delete;
    ~file_flag();

    // Empty when set, otherwise why not.
    const std::string& refusal() const { return refusal_; }

private:
    std::string path_;
    char flag_;
    std::string refusal_;
};

} // namespace plb_test

// Skips the calling test, with the reason printed, when reason is not empty.
// One statement, as GoogleTest's own assertions are, so that an `else` after
// it belongs to the caller's `if`. The reason is bound to a reference, which
// keeps a temporary alive and copies nothing.
#define PLB_SKIP_IF(reason)                                                                        \
    switch (0)                                                                                     \
    case 0:                                                                                        \
    default:                                                                                       \
        if (const std::string& plb_why = (reason); plb_why.empty()) {                              \
        } else                                                                                     \
            GTEST_SKIP() << plb_why
