// SPDX-License-Identifier: MIT
// A file built beside the one it will replace, then either kept, by one
// atomic replace made durable, or discarded: the one durable replace that
// every operation goes through. It knows nothing of the operations, of their
// names or of their messages; it says which of its steps failed, with the
// system's code.
//
// Contract:
// - create() is the only way to get one, and gives it only once its file
//   exists, new, at the path given: nothing that stood there is opened,
//   followed or cleared (is_name_taken() tells that failure). A file that will
//   replace another starts with no access that the other does not grant
//   (platform::create_new).
// - While it exists, an interrupt removes its file, then ends the process as
//   it would have: from just before its creation, so that no interrupt finds
//   it made and not yet watched. Unless watch_interrupts(false) said that the
//   caller handles interrupts itself.
// - commit() gives the file the destination's metadata without widening
//   access at any instant, flushes its data to disk, and puts it in the
//   destination's place in one step. From just before that step, interrupts
//   wait until the pending file is destroyed, so that the steps after the
//   replace are never cut apart from it. A failure leaves the destination
//   as it was.
// - sync_directory() then makes the replace durable in the directory given
//   (where it could not be opened, by syncing its file system); until it
//   succeeds a power loss may still undo the replace.
// - Destroyed without a commit, its file is removed, unless leave() said
//   that it stays as it is.
#pragma once

#include "platform.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace parse_logo_bin {

// The steps of a durable replace, in their order.
enum class replace_step { create, write, keep_metadata, flush, replace, sync_directory };

struct replace_error {
    replace_step step = replace_step::create;
    std::error_code code;
    // For keep_metadata: the part of it that could not be kept.
    platform::metadata_property property = platform::metadata_property::all;
};

class pending_file {
public:
    // Creates the file at path, to take the place of destination. On a
    // failure, returns nothing and sets error.
    [[nodiscard]] static std::unique_ptr<pending_file> create(const std::string& path,
                                                              const std::string& destination,
                                                              bool replaces_a_file,
                                                              std::error_code& error);

    pending_file(const pending_file&) = delete;
    pending_file& operator=(const pending_file&) = delete;
    ~pending_file();

    const std::string& path() const { return built_.path; }
    platform::file& out() { return built_.out; }

    [[nodiscard]] std::optional<replace_error> write(const void* bytes, std::size_t size);
    [[nodiscard]] std::optional<replace_error> commit();
    [[nodiscard]] std::optional<replace_error> sync_directory(const platform::directory& d) const;

    // Closes the file and leaves it where it is, as far as it got.
    void leave();

    // Whether pending files tie interrupts to their file (the default), for
    // those created from now on.
    static void watch_interrupts(bool watch);

private:
    pending_file(std::string path, std::string destination, platform::file out);
    void disarm();

    platform::file_being_built built_;
    std::string destination_;
    // Declared after the file: destroyed, and so disarmed, before the file's
    // handle closes. Empty where the caller handles interrupts itself.
    std::optional<platform::interrupt_guard> interrupts_;
    bool done_ = false; // kept, or left: nothing to remove
};

} // namespace parse_logo_bin
