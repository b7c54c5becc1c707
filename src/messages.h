// SPDX-License-Identifier: MIT
// How the module's operations word what went wrong: internal to the module.
#pragma once

#include "parse_logo_bin.h"
#include "platform.h"

#include <cstdio>
#include <string>

namespace parse_logo_bin {

inline constexpr const char* read_failed = "read %s failed: %s\r\n";
inline constexpr const char* write_failed = "write %s failed: %s\r\n";
inline constexpr const char* replace_failed = "replace %s failed: %s\r\n";
inline constexpr const char* delete_failed = "delete %s failed: %s\r\n";
inline constexpr const char* sync_failed = "sync %s failed: %s\r\n";

// The message a format gives, for standard error unless said otherwise.
template <typename... Args> failure message(const char* format, Args... args) {
    const int size = std::snprintf(nullptr, 0, format, args...);
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    (void)std::snprintf(text.data(), text.size() + 1, format, args...);
    return failure{false, text};
}

// Turns the system's reason for a failed step into its message.
inline outcome check(const platform::status& result, const char* format, const char* path) {
    if (result.ok()) {
        return std::nullopt;
    }
    return message(format, path, result.reason.c_str());
}

} // namespace parse_logo_bin
