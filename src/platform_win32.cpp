// SPDX-License-Identifier: MIT
// Windows half of the platform layer.
#include "platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <aclapi.h>

#include <cstdio>
#include <cwctype>
#include <string>

namespace parse_logo_bin::platform {
namespace {

std::error_code from_error(DWORD error) {
    return {static_cast<int>(error), std::system_category()};
}

std::error_code from_last_error() { return from_error(::GetLastError()); }

// Paths are narrow texts in the system's code page, as the C runtime takes them.
std::wstring widen(const char* path) {
    const int size = ::MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    if (size <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, path, -1, wide.data(), size);
    wide.pop_back(); // the terminating NUL
    return wide;
}

// Handles are kept as integers so that the shared header needs no windows.h.
HANDLE as_handle(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value); // NOLINT(performance-no-int-to-ptr)
}

HANDLE handle_of(const handle& h) { return as_handle(h.get()); }

std::error_code open_with(const char* path, DWORD access, DWORD share, DWORD disposition,
                          file& out) {
    const HANDLE h = ::CreateFileW(widen(path).c_str(), access, share, nullptr, disposition,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return from_last_error();
    }
    out = file(reinterpret_cast<std::intptr_t>(h));
    return {};
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD share_as_c_runtime = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD max_transfer = 1U << 30;

identity identity_of(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(h, &info) == 0) {
        return {};
    }
    return {true, info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
            info.nNumberOfLinks,
            (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow};
}

} // namespace

std::string describe(const std::error_code& error) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error.value()), 0, reinterpret_cast<wchar_t*>(&text), 0,
        nullptr);
    std::string reason;
    if (length > 0 && text != nullptr) {
        const int size = ::WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), nullptr,
                                               0, nullptr, nullptr);
        reason.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
        (void)::WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), reason.data(), size,
                                    nullptr, nullptr);
    }
    if (text != nullptr) {
        ::LocalFree(text);
    }
    // The system's texts end in a line break, which would break the message's line.
    while (!reason.empty() &&
           (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ')) {
        reason.pop_back();
    }
    return reason.empty() ? "error " + std::to_string(error.value()) : reason;
}

bool is_name_taken(const std::error_code& error) {
    return error.value() == ERROR_FILE_EXISTS || error.value() == ERROR_ALREADY_EXISTS;
}

bool is_no_such_file(const std::error_code& error) {
    return error.value() == ERROR_FILE_NOT_FOUND || error.value() == ERROR_PATH_NOT_FOUND;
}

std::error_code close_handle(std::intptr_t h) {
    return ::CloseHandle(as_handle(h)) != 0 ? std::error_code{} : from_last_error();
}

namespace {

file_kind kind_from(DWORD attributes) {
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return file_kind::absent;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? file_kind::directory : file_kind::regular;
}

} // namespace

file_kind kind_of(const char* path) {
    // Devices such as NUL or CON have no attributes of a file on disk.
    const std::wstring wide = widen(path);
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES && ::GetLastError() != ERROR_FILE_NOT_FOUND &&
        ::GetLastError() != ERROR_PATH_NOT_FOUND) {
        file probe;
        if (!open_with(path, 0, share_all, OPEN_EXISTING, probe)) {
            return kind_of(probe);
        }
    }
    return kind_from(attributes);
}

file_kind kind_of(const file& f) {
    if (::GetFileType(handle_of(f)) != FILE_TYPE_DISK) {
        return file_kind::other;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(handle_of(f), &info) == 0) {
        return file_kind::absent;
    }
    return kind_from(info.dwFileAttributes);
}

std::string directory_prefix(const char* path) {
    const std::string p(path);
    const auto separator = p.find_last_of("/\\:");
    return separator == std::string::npos ? std::string() : p.substr(0, separator + 1);
}

final_name final_name_of(const char* path) {
    const std::string prefix = directory_prefix(path);
    return {prefix, std::string(path).substr(prefix.size())};
}

bool same_leaf(const std::string& a, const std::string& b) {
    const std::wstring wa = widen(a.c_str());
    const std::wstring wb = widen(b.c_str());
    return ::CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(),
                                  static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

std::error_code open_for_reading(const char* path, file& out) {
    return open_with(path, GENERIC_READ, share_as_c_runtime, OPEN_EXISTING, out);
}

std::error_code open_for_update(const char* path, file& out) {
    return open_with(path, GENERIC_READ | GENERIC_WRITE, share_as_c_runtime, OPEN_EXISTING, out);
}

std::error_code open_for_writing(const char* path, file& out) {
    return open_with(path, GENERIC_WRITE, share_as_c_runtime, OPEN_EXISTING, out);
}

std::error_code create_new(const char* path, file& out, const char*) {
    // Not shared: nobody else may open or remove the file while it is built.
    // Delete access lets an interrupt have it removed as the process ends;
    // WRITE_DAC lets it take the permissions of the file it replaces.
    return open_with(path, GENERIC_WRITE | DELETE | WRITE_DAC, 0, CREATE_NEW, out);
}

std::error_code remove_stale(const char* path) {
    const std::wstring wide = widen(path);
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? std::error_code{}
                                                                              : from_error(error);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return {};
    }
    if (::DeleteFileW(wide.c_str()) == 0 && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
        return from_last_error();
    }
    return {};
}

transfer read_some(file& in, void* buffer, std::size_t size) {
    DWORD got = 0;
    const DWORD want = size < max_transfer ? static_cast<DWORD>(size) : max_transfer;
    if (::ReadFile(handle_of(in), buffer, want, &got, nullptr) == 0) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) {
            return {0, {}};
        }
        return {0, from_error(error)};
    }
    return {got, {}};
}

std::error_code write_all(file& out, const void* buffer, std::size_t size) {
    const auto* p = static_cast<const char*>(buffer);
    while (size > 0) {
        DWORD put = 0;
        const DWORD want = size < max_transfer ? static_cast<DWORD>(size) : max_transfer;
        if (::WriteFile(handle_of(out), p, want, &put, nullptr) == 0) {
            return from_last_error();
        }
        if (put == 0) {
            // A write that takes nothing and reports nothing would loop forever.
            return from_error(ERROR_WRITE_FAULT);
        }
        p += put;
        size -= put;
    }
    return {};
}

std::error_code seek_to(file& f, std::uint64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    return ::SetFilePointerEx(handle_of(f), to, nullptr, FILE_BEGIN) != 0 ? std::error_code{}
                                                                          : from_last_error();
}

std::error_code sync(file& f) {
    return ::FlushFileBuffers(handle_of(f)) != 0 ? std::error_code{} : from_last_error();
}

namespace {

// Virus scanners, indexers and backup agents open new files for a moment: a
// refusal that may be theirs is tried again for about a second, with short
// growing pauses, before it counts.
template <typename Step> std::error_code retrying_while_held(Step step) {
    DWORD pause = 10;
    for (DWORD waited = 0;; waited += pause, pause *= 2) {
        if (step()) {
            return {};
        }
        const DWORD error = ::GetLastError();
        const bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                          error == ERROR_LOCK_VIOLATION;
        if (!held || waited >= 1000) {
            return from_error(error);
        }
        ::Sleep(pause);
    }
}

} // namespace

std::error_code replace(const char* from, const char* to) {
    const std::wstring wide_from = widen(from);
    const std::wstring wide_to = widen(to);
    return retrying_while_held([&] {
        return ::MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    });
}

std::error_code remove_file(const char* path) {
    const std::wstring wide = widen(path);
    return retrying_while_held([&] { return ::DeleteFileW(wide.c_str()) != 0; });
}

// Nobody else may open the file being built, so its name goes as the handle
// closes; the name itself serves where that cannot be asked for.
std::error_code remove_open_file(const char* path, file& f) {
    FILE_DISPOSITION_INFO dispose{};
    dispose.DeleteFile = TRUE;
    if (::SetFileInformationByHandle(handle_of(f), FileDispositionInfo, &dispose, sizeof dispose) !=
        0) {
        return {};
    }
    (void)f.close();
    return remove_file(path);
}

namespace {

// Who may do what with the destination (its DACL) goes with the content,
// where the system allows; the owner stays the creator's, as only a
// privileged process could change it. Failing that, the new file keeps the
// permissions the directory gives it.
void copy_permissions(const char* destination, file& built) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring wide = widen(destination);
    if (::GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return;
    }
    (void)::SetSecurityInfo(handle_of(built), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, dacl, nullptr);
    ::LocalFree(descriptor);
}

} // namespace

metadata_failure copy_metadata(const char* destination, file& built) {
    const DWORD attributes = ::GetFileAttributesW(widen(destination).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return {}; // nothing to take after
    }
    // A read-only destination is not made so here: its replace is refused,
    // as it always was, and nothing is lost.
    constexpr DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO info{};
    if (::GetFileInformationByHandleEx(handle_of(built), FileBasicInfo, &info, sizeof info) == 0) {
        return {metadata_property::all, from_last_error()};
    }
    info.FileAttributes = (attributes & kept) != 0 ? attributes & kept : FILE_ATTRIBUTE_NORMAL;
    if (::SetFileInformationByHandle(handle_of(built), FileBasicInfo, &info, sizeof info) == 0) {
        return {metadata_property::all, from_last_error()};
    }
    copy_permissions(destination, built);
    return {};
}

bool is_outside_the_file_tree(const char*) { return false; }

std::error_code removal_refusal(const char* path) {
    const DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return from_error(ERROR_ACCESS_DENIED);
    }
    return {};
}

long process_id() { return static_cast<long>(::GetCurrentProcessId()); }

identity identify(const char* path) {
    // No access asked for, and backup semantics, so that any file or
    // directory can be looked at whoever has it open.
    const HANDLE h = ::CreateFileW(widen(path).c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return {};
    }
    const handle looked_at(reinterpret_cast<std::intptr_t>(h));
    return identity_of(h);
}

identity identify(const file& f) { return identity_of(handle_of(f)); }

identity identify_entry(const char* path) {
    const HANDLE h =
        ::CreateFileW(widen(path).c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return {};
    }
    const handle looked_at(reinterpret_cast<std::intptr_t>(h));
    return identity_of(h);
}

// MOVEFILE_WRITE_THROUGH already returns only once the move is on disk.
std::error_code directory::sync(const char*) const { return {}; }

namespace {

// A name for the directory's lock, the same for every spelling of its path.
std::wstring lock_name_of(const std::wstring& full_path) {
    std::uint64_t hash = 14695981039346656037ULL; // 64-bit FNV-1a
    for (const wchar_t c : full_path) {
        const wchar_t folded = c == L'/' ? L'\\' : static_cast<wchar_t>(::towlower(c));
        hash = (hash ^ static_cast<std::uint64_t>(folded)) * 1099511628211ULL;
    }
    std::wstring name = L"parse_logo_bin-";
    for (int shift = 60; shift >= 0; shift -= 4) {
        name.push_back(L"0123456789abcdef"[(hash >> shift) & 0xF]);
    }
    return name;
}

std::wstring full_path_of(const std::string& path) {
    const std::wstring wide = widen(path.c_str());
    std::wstring full(MAX_PATH, L'\0');
    DWORD length =
        ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length >= full.size()) {
        full.resize(length);
        length =
            ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    if (length == 0 || length >= full.size()) {
        return {};
    }
    full.resize(length);
    while (!full.empty() && (full.back() == L'\\' || full.back() == L'/')) {
        full.pop_back();
    }
    return full;
}

} // namespace

directory_lock::~directory_lock() {
    if (held_.is_open()) {
        (void)::ReleaseMutex(handle_of(held_));
    }
}

// Directories cannot be locked on Windows; a named mutex, one per directory,
// serves instead. The system releases it if the holder ends without doing so.
directory_lock lock_directory(const directory&, const std::string& prefix) {
    const std::wstring full = full_path_of(prefix.empty() ? "." : prefix);
    if (full.empty()) {
        return {};
    }
    const HANDLE created = ::CreateMutexW(nullptr, FALSE, lock_name_of(full).c_str());
    if (created == nullptr) {
        return {};
    }
    handle mutex(reinterpret_cast<std::intptr_t>(created));
    const DWORD waited = ::WaitForSingleObject(created, INFINITE);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        return {};
    }
    return directory_lock(std::move(mutex));
}

// Nothing to open: the lock is a mutex of the directory's name, and moves
// are made durable as they are made.
directory open_directory(const std::string&) { return directory(); }

namespace {

// What the console control handler needs; it runs on a thread of its own.
volatile LONG interrupt_state = 0; // 0 idle, 1 armed, 2 held
HANDLE armed_file = INVALID_HANDLE_VALUE;
HANDLE released = nullptr; // set once a held guard is gone

BOOL WINAPI on_console_event(DWORD) {
    const LONG state = ::InterlockedCompareExchange(&interrupt_state, 0, 0);
    if (state == 1) {
        // Removed as the process ends and its handles close.
        FILE_DISPOSITION_INFO dispose{};
        dispose.DeleteFile = TRUE;
        (void)::SetFileInformationByHandle(armed_file, FileDispositionInfo, &dispose,
                                           sizeof dispose);
    } else if (state == 2 && released != nullptr) {
        (void)::WaitForSingleObject(released, INFINITE);
    }
    return FALSE; // then the system's own handling ends the process
}

} // namespace

interrupt_guard::interrupt_guard(const std::string&, const file& built) {
    armed_file = handle_of(built);
    released = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::InterlockedExchange(&interrupt_state, 1);
    (void)::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void interrupt_guard::disarm() { ::InterlockedExchange(&interrupt_state, 0); }

void interrupt_guard::hold() { ::InterlockedExchange(&interrupt_state, 2); }

interrupt_guard::~interrupt_guard() {
    ::InterlockedExchange(&interrupt_state, 0);
    (void)::SetConsoleCtrlHandler(on_console_event, FALSE);
    if (released != nullptr) {
        (void)::SetEvent(released);
        // Not closed: a handler still waiting on it may wake up late.
        released = nullptr;
    }
}

void write_text(bool standard_output, const std::string& text) {
    (void)std::fputs(text.c_str(), standard_output ? stdout : stderr);
}

// The C runtime gives a process without standard handles streams that lead
// nowhere, and file handles can never take their place; a full disk comes
// back as a failed write without any signal.
interrupts_blocked::interrupts_blocked() = default;

interrupts_blocked::~interrupts_blocked() = default;

void prepare_program() {}

} // namespace parse_logo_bin::platform
