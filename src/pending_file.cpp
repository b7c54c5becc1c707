// SPDX-License-Identifier: MIT
#include "pending_file.h"

#include "messages.h"

#include <string>

namespace parse_logo_bin {

pending_file::pending_file(const char* destination)
    : destination_(destination),
      dir_(platform::open_directory(platform::directory_prefix(destination))), locked_(dir_.lock()),
      path_(platform::directory_prefix(destination) + temp_file_name) {}

pending_file::~pending_file() {
    if (created_ && !kept_ && !left_) {
        discard();
    }
}

platform::status pending_file::create() {
    const bool replaces_a_file =
        platform::kind_of(destination_.c_str()) == platform::file_kind::regular;
    platform::status created;
    if (locked_) {
        // Only a crashed run's file, or a link planted there, can stand at
        // the shared name while the lock is held: never opened, only cleared.
        if (auto removed = platform::remove_stale(path_.c_str()); !removed.ok()) {
            return removed;
        }
        created = platform::create_new(path_.c_str(), out_, replaces_a_file);
    } else {
        // A name no other run uses: the process's own, and a count after it
        // where a crashed run of the same id left its file.
        const std::string shared = path_;
        const std::string own = shared + "." + std::to_string(platform::process_id());
        for (int attempt = 0; attempt < 100; ++attempt) {
            path_ = attempt == 0 ? own : own + "-" + std::to_string(attempt);
            created = platform::create_new(path_.c_str(), out_, replaces_a_file);
            if (created.ok() || !platform::entry_exists(path_.c_str())) {
                break;
            }
        }
    }
    created_ = created.ok();
    if (created_) {
        interrupts_.emplace(path_.c_str(), out_);
    }
    return created;
}

outcome pending_file::commit() {
    const char* const built = path_.c_str();
    if (auto e = check(platform::copy_metadata(destination_.c_str(), out_), write_failed, built)) {
        return e;
    }
    if (auto e = check(platform::sync(out_), write_failed, built)) {
        return e;
    }
    interrupts_->hold();
    if (auto e = check(out_.close(), write_failed, built)) {
        return e;
    }
    if (auto e = check(platform::replace(built, destination_.c_str()), replace_failed,
                       destination_.c_str())) {
        return e;
    }
    kept_ = true;
    return std::nullopt;
}

outcome pending_file::sync_directory() const {
    return check(dir_.sync(), sync_failed, destination_.c_str());
}

void pending_file::discard() {
    (void)out_.close(); // being thrown away: a close error changes nothing
    // At worst a stale file stays, which the next run that takes turns clears.
    (void)platform::remove_file(path_.c_str());
}

} // namespace parse_logo_bin
