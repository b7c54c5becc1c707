// SPDX-License-Identifier: MIT
// The one durable replace that every operation of the module goes through:
// a file built beside the one it will replace, then either kept, by one
// atomic replace made durable, or discarded. Internal to the module.
//
// Contract:
// - Constructing it touches nothing: it opens the destination's directory
//   (for the lock and the syncs) and waits for that directory's lock, so
//   that operations on files in one directory take turns, whatever
//   directory they were started from.
// - path() is where the result is built, named as the user finds it: the
//   destination's directory followed by "logo_temp.bin" (for a destination
//   in the current directory, "logo_temp.bin" itself). Where the directory
//   could not be locked, runs cannot take turns, so each builds under a
//   private name of its own ("logo_temp.bin.PID") and never touches another
//   run's file.
// - create() makes the file, new, readable and writable by its owner only
//   when it will replace a file. At the shared name, whatever stands there
//   first is cleared (a stale file from a crash, a planted link, which is
//   never followed); a directory there makes it fail.
// - commit() gives the file the destination's metadata without widening
//   access at any instant, flushes its data to disk, closes it and puts it
//   in the destination's place in one step. Before it returns, interrupts
//   are held back until the pending file is destroyed, so that the steps
//   after the replace are never cut apart from it. A failure leaves the
//   destination as it was.
// - sync_directory() then makes the replace durable; until it succeeds a
//   power loss may still undo the replace.
// - Destroyed without a commit, the file is removed, unless left_as_it_is()
//   says it stays for whoever looks into what went wrong (only ever at the
//   shared name: a private one is always removed). An interrupt before the
//   commit removes it too, then ends the process as it would have.
#pragma once

#include "parse_logo_bin.h"
#include "platform.h"

#include <optional>
#include <string>

namespace parse_logo_bin {

class pending_file {
public:
    explicit pending_file(const char* destination);
    pending_file(const pending_file&) = delete;
    pending_file& operator=(const pending_file&) = delete;
    ~pending_file();

    const std::string& path() const { return path_; }
    // The destination's directory, opened before anything was touched.
    const platform::directory& directory() const { return dir_; }

    [[nodiscard]] platform::status create();
    platform::file& out() { return out_; }
    void left_as_it_is() { left_ = locked_; }

    [[nodiscard]] outcome commit();
    [[nodiscard]] outcome sync_directory() const;

private:
    void discard();

    std::string destination_;
    platform::directory dir_;
    bool locked_ = false;
    std::string path_;
    platform::file out_;
    // Declared after the file, so released after discard() has run and before
    // the file's handle closes.
    std::optional<platform::interrupt_guard> interrupts_;
    bool created_ = false;
    bool kept_ = false;
    bool left_ = false;
};

} // namespace parse_logo_bin
