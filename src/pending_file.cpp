// SPDX-License-Identifier: MIT
#include "pending_file.h"

#include <utility>

namespace parse_logo_bin {
namespace {

std::optional<replace_error> failed(replace_step step, const std::error_code& code) {
    if (!code) {
        return std::nullopt;
    }
    return replace_error{step, code};
}

std::atomic<bool> interrupts_watched{true};

} // namespace

void pending_file::watch_interrupts(bool watch) { interrupts_watched = watch; }

std::unique_ptr<pending_file> pending_file::create(const std::string& path,
                                                   const std::string& destination,
                                                   bool replaces_a_file, std::error_code& error) {
    // Interrupts wait from just before the file exists until it is watched:
    // one that comes in between then finds it watched, and removes it.
    std::optional<platform::interrupts_blocked> blocked;
    if (interrupts_watched) {
        blocked.emplace();
    }
    platform::file out;
    error =
        platform::create_new(path.c_str(), out, replaces_a_file ? destination.c_str() : nullptr);
    if (error) {
        return nullptr;
    }
    return std::unique_ptr<pending_file>(new pending_file(path, destination, std::move(out)));
}

pending_file::pending_file(std::string path, std::string destination, platform::file out)
    : built_{std::move(path), std::move(out)}, destination_(std::move(destination)) {
    if (interrupts_watched) {
        interrupts_.emplace(built_);
    }
}

pending_file::~pending_file() {
    if (!done_) {
        // Removed while it is still open and the guard still armed, so that no
        // interrupt finds it closed and still there. At worst a stale file
        // stays, which the next run that takes turns clears.
        // Closed by a commit that failed after its flush, it goes by name.
        (void)(built_.out.is_open() ? platform::remove_open_file(built_)
                                    : platform::remove_file(built_.path.c_str()));
        disarm();
        (void)built_.out.close(); // thrown away: a close error changes nothing
    }
}

std::optional<replace_error> pending_file::write(const void* bytes, std::size_t size) {
    return failed(replace_step::write, platform::write_all(built_.out, bytes, size));
}

std::optional<replace_error> pending_file::commit() {
    if (const auto kept = platform::copy_metadata(destination_.c_str(), built_.out); kept.code) {
        return replace_error{replace_step::keep_metadata, kept.code, kept.property};
    }
    if (auto e = failed(replace_step::flush, platform::sync(built_.out))) {
        return e;
    }
    if (interrupts_) {
        interrupts_->hold();
    }
    const platform::replace_outcome put =
        platform::replace_open(built_.out, built_.path.c_str(), destination_.c_str());
    if (auto e = failed(replace_step::flush, put.closing)) {
        return e;
    }
    if (auto e = failed(replace_step::replace, put.replacing)) {
        return e;
    }
    done_ = true;
    return std::nullopt;
}

std::optional<replace_error> pending_file::sync_directory(const platform::directory& d) const {
    return failed(replace_step::sync_directory, d.sync(destination_.c_str()));
}

void pending_file::disarm() {
    if (interrupts_) {
        interrupts_->disarm();
    }
}

void pending_file::leave() {
    disarm();
    (void)built_.out.close(); // left for a look at what went wrong: its close changes nothing
    done_ = true;
}

} // namespace parse_logo_bin
