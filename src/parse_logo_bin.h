// SPDX-License-Identifier: MIT
// Splicing and trimming of firmware logo files.
//
// Every operation treats file contents as opaque bytes. Each comes in two
// forms: try_NAME completes its work and returns nothing, or returns what
// went wrong, leaving the files it was given as they were; NAME runs it and,
// on a failure, writes the message and ends the process with exit status 1.
//
// Interrupts (POSIX: SIGINT, SIGTERM, SIGHUP; Windows: Ctrl-C, Ctrl-Break,
// closing the console): while an operation builds its result, it installs
// process-wide handlers for them, so that an interrupt removes the
// temporary file and then ends the process as it would have (a signal that
// was ignored stays ignored). From the replace on, it blocks them in the
// calling thread (pthread_sigmask) until the operation returns, so that the
// replace and the steps after it are never cut apart; one that came
// meanwhile is then delivered, with the disposition it had before. The
// previous handlers and mask are restored before it returns. The handlers
// are process-wide state: a program with other threads, or one that handles
// these signals itself, calls handle_interrupts(false) first, and then
// answers for the temporary file after an interrupt itself.
#pragma once

#include <optional>
#include <string>

namespace parse_logo_bin {

// The fixed scratch name that results are built under, in the directory of
// the file they replace, before they take its place.
inline constexpr const char* temp_file_name = "logo_temp.bin";

// The size of the logo header at the start of a logo file.
inline constexpr int logo_header_size = 16;

// What went wrong: the finished message, line end included, and the standard
// stream it is written to.
struct failure {
    bool on_standard_output = false; // otherwise standard error
    std::string message;
    // The change is complete and only its durability is in doubt: the
    // message is a warning, and the operation counts as done, since running
    // it again would repeat the change.
    bool completed = false;
};

// Empty when the operation completed.
using outcome = std::optional<failure>;

// Whether the operations handle interrupts as said above (the default), for
// the operations started from now on. With false, they neither install
// handlers nor block signals.
void handle_interrupts(bool handle);

// Every operation builds its result beside the file it replaces and puts it
// in place in one durable step (pending_file.h), taking turns with other
// operations on files of that directory. Inputs and destinations must be
// regular files, or symbolic links to them.

// Replaces the file at second_path with the bytes of first_path followed by
// its own, then deletes first_path. Writes a progress line to standard output
// as each input is opened. Refuses two names of one file, names of the
// temporary file, and a first_path whose deletion would certainly fail.
// After a missing input the temporary file is left as far as it got; after
// any other failure it is removed and both inputs are as they were, unless
// the message says that the result is already in place.
[[nodiscard]] outcome try_merge(const char* first_path, const char* second_path);
void merge(const char* first_path, const char* second_path);

// Writes the first 16 bytes of source_path into header_path, padding with
// 0xFF what the source lacks. The source, which must be writable, is left
// unchanged. A header path that is a regular file or absent ends up holding
// the complete new header or, after a failure, what it held before; a
// device or FIFO (or a link to one) is written to as it is.
[[nodiscard]] outcome try_create_logo_header_file(const char* source_path, const char* header_path);
void create_logo_header_file(const char* source_path, const char* header_path);

// Replaces the file at path with its own content from offset 16 on, through
// the temporary file. After a failure the file is as it was; a failure with
// completed set says the cut is done but may not survive a power loss.
[[nodiscard]] outcome try_remove_header_info_from_file(const char* path);
void remove_header_info_from_file(const char* path);

} // namespace parse_logo_bin
