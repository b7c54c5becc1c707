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

} // namespace

std::unique_ptr<pending_file> pending_file::create(const std::string& path,
                                                   const std::string& destination,
                                                   bool replaces_a_file, std::error_code& error) {
    platform::file out;
    error = platform::create_new(path.c_str(), out, replaces_a_file);
    if (error) {
        return nullptr;
    }
    return std::unique_ptr<pending_file>(new pending_file(path, destination, std::move(out)));
}

pending_file::pending_file(std::string path, std::string destination, platform::file out)
    : path_(std::move(path)), destination_(std::move(destination)), out_(std::move(out)),
      interrupts_(path_, out_) {}

pending_file::~pending_file() {
    if (!done_) {
        // Removed while it is still open and the guard still armed, so that no
        // interrupt finds it closed and still there. At worst a stale file
        // stays, which the next run that takes turns clears.
        // Closed by a commit that failed after its flush, it goes by name.
        (void)(out_.is_open() ? platform::remove_open_file(path_.c_str(), out_)
                              : platform::remove_file(path_.c_str()));
        interrupts_.disarm();
        (void)out_.close(); // thrown away: a close error changes nothing
    }
}

std::optional<replace_error> pending_file::write(const void* bytes, std::size_t size) {
    return failed(replace_step::write, platform::write_all(out_, bytes, size));
}

std::optional<replace_error> pending_file::commit() {
    if (auto e = failed(replace_step::keep_metadata,
                        platform::copy_metadata(destination_.c_str(), out_))) {
        return e;
    }
    if (auto e = failed(replace_step::flush, platform::sync(out_))) {
        return e;
    }
    interrupts_.hold();
    const platform::replace_outcome put =
        platform::replace_open(out_, path_.c_str(), destination_.c_str());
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
    return failed(replace_step::sync_directory, d.sync());
}

void pending_file::leave() {
    interrupts_.disarm();
    (void)out_.close(); // left for a look at what went wrong: its close changes nothing
    done_ = true;
}

} // namespace parse_logo_bin
