// SPDX-License-Identifier: MIT
// Every text the module's operations write, in one table: each format once,
// with the stream it goes to. Internal to the module; the words are chosen
// here and nowhere else.
#pragma once

namespace parse_logo_bin {

enum class text {
    progress,            // an input about to be copied: its index and path
    could_not_open,      // the temporary file, or a header path, cannot be made
    could_not_open_crlf, // a header's source cannot be opened
    open_failed,         // an input of a splice cannot be opened
    open_failure,        // the file to cut, or the temporary file, cannot be opened
    is_temp_file,        // a name of the temporary file given as a file to work on
    not_regular,         // a directory, device or FIFO given as a file to work on
    same_file,           // two names of one file given to a splice
    cannot_be_deleted,   // a splice's first input that could not be deleted afterwards
    read_failed,         // each further one: a step that failed, with the system's reason
    write_failed,
    keep_metadata_failed, // the destination's metadata cannot be read
    keep_owner_failed,
    keep_group_failed,
    keep_acl_failed,
    keep_permissions_failed,
    replace_failed,
    delete_failed,
    sync_failed,
};

struct text_format {
    bool on_standard_output; // otherwise standard error
    const char* format;
};

// The formats, in the order of the texts above.
inline constexpr text_format formats[] = {
    {true, "merge file%d_name:%s\r\n"},
    {false, "I couldn't open the file \"%s\"\n"},
    {false, "I couldn't open the file \"%s\"\r\n"},
    {true, "fopen %s failed\r\n"},
    {true, "Open the file failure...\r\n"},
    {false, "%s is the temporary splice file\r\n"},
    {false, "%s is not a regular file\r\n"},
    {false, "merge %s and %s failed: same file\r\n"},
    {false, "%s cannot be deleted: %s\r\n"},
    {false, "read %s failed: %s\r\n"},
    {false, "write %s failed: %s\r\n"},
    {false, "keep the metadata of %s failed: %s\r\n"},
    {false, "keep the owner of %s failed: %s\r\n"},
    {false, "keep the group of %s failed: %s\r\n"},
    {false, "keep the ACL of %s failed: %s\r\n"},
    {false, "keep the permissions of %s failed: %s\r\n"},
    {false, "replace %s failed: %s\r\n"},
    {false, "delete %s failed: %s\r\n"},
    {false, "sync %s failed: %s\r\n"},
};

constexpr const text_format& format_of(text t) { return formats[static_cast<int>(t)]; }

} // namespace parse_logo_bin
