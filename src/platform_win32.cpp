// SPDX-License-Identifier: MIT
// Windows half of the platform layer.
//
// Names are UTF-8 above this layer and UTF-16 below it: widen() and
// utf8_of() are the only conversions, and neither ever substitutes a
// look-alike character, so a name reaches the system exactly as typed.
#include "platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <aclapi.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// The C runtime's own parser of the UTF-16 command line (msvcrt.dll), so
// that the arguments split exactly where the narrow ones would.
extern "C" {
struct plb_startup_info {
    int new_mode;
};
// NOLINTNEXTLINE(bugprone-reserved-identifier): the runtime's own name
int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expand_wildcards,
                   plb_startup_info* startup);
}

namespace parse_logo_bin::platform {
namespace {

std::error_code from_error(DWORD error) {
    return {static_cast<int>(error), std::system_category()};
}

std::error_code from_last_error() { return from_error(::GetLastError()); }

// UTF-16 as UTF-8. A lone surrogate, which a Windows name may hold, is
// written as its own three bytes (as WTF-8 does): widen() refuses them, so
// such a name is refused rather than taken for another.
std::string utf8_of(const wchar_t* text, std::size_t size) {
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        std::uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < size && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint32_t>(text[i + 1]) - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string utf8_of(const std::wstring& text) { return utf8_of(text.data(), text.size()); }

// A name that no file system accepts ('<' is never part of a name): what a
// text that is not UTF-8 becomes, so that it is refused, never guessed at.
constexpr const wchar_t* not_a_name = L"<not UTF-8>";

// UTF-8 as UTF-16: the one way every name reaches the system.
std::wstring widen(const char* text, std::size_t size) {
    if (size == 0) {
        return {};
    }
    const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text,
                                             static_cast<int>(size), nullptr, 0);
    if (length <= 0) {
        return not_a_name;
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    (void)::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(size),
                                wide.data(), length);
    return wide;
}

std::wstring widen(const char* text) { return widen(text, std::strlen(text)); }
std::wstring widen(const std::string& text) { return widen(text.data(), text.size()); }

// Handles are kept as integers so that the shared header needs no windows.h.
HANDLE as_handle(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value); // NOLINT(performance-no-int-to-ptr)
}

std::intptr_t as_value(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

HANDLE handle_of(const handle& h) { return as_handle(h.get()); }

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD share_as_c_runtime = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD max_transfer = 1U << 30;

// The information classes and flags of Windows 10's POSIX-style rename and
// delete, by their documented values: the headers offer them only to
// programs that require that version, and this one runs on older ones too.
const auto file_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
const auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD rename_replace_if_exists = 0x1;
constexpr DWORD rename_posix_semantics = 0x2;
constexpr DWORD disposition_delete = 0x1;
constexpr DWORD disposition_posix_semantics = 0x2;
constexpr DWORD disposition_ignore_read_only = 0x10;
struct disposition_info_ex {
    DWORD flags;
};

// The part of path after its directory: where a colon there is not a
// drive's, it names a stream of a file (f.bin:s), never a file of its own.
bool names_a_stream(const char* path);

std::wstring full_path_of(const std::wstring& path);

std::error_code open_with(const char* path, DWORD access, DWORD share, DWORD disposition,
                          DWORD flags, file& out) {
    if (names_a_stream(path)) {
        return from_error(ERROR_INVALID_NAME);
    }
    const HANDLE h =
        ::CreateFileW(widen(path).c_str(), access, share, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return from_last_error();
    }
    out = file(as_value(h));
    return {};
}

std::error_code open_with(const char* path, DWORD access, DWORD share, DWORD disposition,
                          file& out) {
    return open_with(path, access, share, disposition, FILE_ATTRIBUTE_NORMAL, out);
}

// Opens whatever stands at the name for looking at only: no access asked
// for, so that no sharing mode of another program stands in the way, and
// backup semantics, so that directories open too.
HANDLE open_to_look_at(const std::wstring& path, DWORD flags = 0) {
    return ::CreateFileW(path.c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

identity identity_of(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(h, &info) == 0) {
        return {};
    }
    identity id{true, info.dwVolumeSerialNumber,
                (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                info.nNumberOfLinks,
                (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow};
    // ReFS has file IDs of 128 bits, of which the short form is only a part.
    FILE_ID_INFO long_id{};
    if (::GetFileInformationByHandleEx(h, FileIdInfo, &long_id, sizeof long_id) != 0) {
        std::uint64_t folded = 14695981039346656037ULL; // 64-bit FNV-1a
        for (const BYTE b : long_id.FileId.Identifier) {
            folded = (folded ^ b) * 1099511628211ULL;
        }
        id.volume = long_id.VolumeSerialNumber;
        id.index = folded;
    }
    return id;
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
        reason = utf8_of(text, length);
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

std::vector<std::string> arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = nullptr;
    wchar_t** environment = nullptr;
    plb_startup_info startup{0};
    if (__wgetmainargs(&count, &wide, &environment, 0, &startup) < 0 || wide == nullptr ||
        count != argc) {
        return {argv, argv + argc}; // the same runtime split it once already
    }
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        args.push_back(utf8_of(wide[i], std::wcslen(wide[i])));
    }
    return args;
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
    if (names_a_stream(path)) {
        return file_kind::other;
    }
    // A name the system reserves for a device (NUL, CON, COM1) becomes the
    // device's path, even where the device cannot be opened (a console
    // without a console).
    const std::wstring wide = widen(path);
    if (const std::wstring full = full_path_of(wide);
        full.rfind(L"\\\\.\\", 0) == 0 && wide.rfind(L"\\\\.\\", 0) != 0) {
        return file_kind::other;
    }
    // Opened, so that any other device shows for what it is, whatever
    // attributes the system makes up for its name.
    const HANDLE looked_at = open_to_look_at(wide);
    if (looked_at != INVALID_HANDLE_VALUE) {
        const file opened(as_value(looked_at));
        return kind_of(opened);
    }
    // A console opens only for reading or for writing.
    file probe;
    if (!open_with(path, GENERIC_READ, share_all, OPEN_EXISTING, probe)) {
        return kind_of(probe);
    }
    return kind_from(::GetFileAttributesW(wide.c_str()));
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

// Only a drive's colon (C:name) separates; any other colon is part of the
// last name, where it names a stream.
std::string directory_prefix(const char* path) {
    const std::string p(path);
    const auto separator = p.find_last_of("/\\");
    if (separator != std::string::npos) {
        return p.substr(0, separator + 1);
    }
    const bool drive = p.size() >= 2 && p[1] == ':' &&
                       ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
    return drive ? p.substr(0, 2) : std::string();
}

namespace {

bool names_a_stream(const char* path) {
    const std::string p(path);
    const std::string prefix = directory_prefix(path);
    return p.find(':', prefix.size()) != std::string::npos;
}

// The system's answer to a question that fills a buffer of UTF-16, asked
// again with the room it says it needs.
template <typename Ask> std::wstring filled(Ask ask) {
    std::wstring out(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD length = ask(out.data(), static_cast<DWORD>(out.size()));
        if (length == 0) {
            return {};
        }
        if (length < out.size()) {
            out.resize(length);
            return out;
        }
        out.resize(length);
    }
    return {};
}

std::wstring full_path_of(const std::wstring& path) {
    return filled([&](wchar_t* buffer, DWORD size) {
        return ::GetFullPathNameW(path.c_str(), size, buffer, nullptr);
    });
}

std::wstring long_path_of(const std::wstring& path) {
    return filled([&](wchar_t* buffer, DWORD size) {
        return ::GetLongPathNameW(path.c_str(), buffer, size);
    });
}

std::wstring final_path_of(HANDLE h) {
    return filled([&](wchar_t* buffer, DWORD size) {
        return ::GetFinalPathNameByHandleW(h, buffer, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    });
}

final_name split_at_last_separator(const std::wstring& path) {
    const auto separator = path.find_last_of(L"\\/");
    if (separator == std::wstring::npos) {
        return {{}, utf8_of(path)};
    }
    return {utf8_of(path.substr(0, separator + 1)), utf8_of(path.substr(separator + 1))};
}

} // namespace

// The name as the file system keeps it. An existing entry is asked for its
// final path (links followed, 8.3 names and case as stored). Otherwise the
// full path drops the trailing dots and spaces that Windows ignores, and
// the directory, which exists, is given its long names.
final_name final_name_of(const char* path) {
    if (names_a_stream(path)) {
        const std::string prefix = directory_prefix(path);
        return {prefix, std::string(path).substr(prefix.size())};
    }
    const std::wstring wide = widen(path);
    const HANDLE h = open_to_look_at(wide);
    if (h != INVALID_HANDLE_VALUE) {
        const handle looked_at(as_value(h));
        const std::wstring final_path = final_path_of(h);
        if (!final_path.empty()) {
            return split_at_last_separator(final_path);
        }
    }
    const std::wstring full = full_path_of(wide);
    if (full.empty()) {
        const std::string prefix = directory_prefix(path);
        return {prefix, std::string(path).substr(prefix.size())};
    }
    const auto separator = full.find_last_of(L'\\');
    if (separator == std::wstring::npos) {
        return {{}, utf8_of(full)};
    }
    const std::wstring directory = full.substr(0, separator + 1);
    const std::wstring long_directory = long_path_of(directory);
    return {utf8_of(long_directory.empty() ? directory : long_directory),
            utf8_of(full.substr(separator + 1))};
}

bool same_leaf(const std::string& a, const std::string& b) {
    const std::wstring wa = widen(a);
    const std::wstring wb = widen(b);
    return ::CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(),
                                  static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

std::error_code open_for_reading(const char* path, file& out) {
    return open_with(path, GENERIC_READ, share_all, OPEN_EXISTING, out);
}

std::error_code open_for_update(const char* path, file& out) {
    return open_with(path, GENERIC_READ | GENERIC_WRITE, share_as_c_runtime, OPEN_EXISTING, out);
}

std::error_code open_for_writing(const char* path, file& out) {
    return open_with(path, GENERIC_WRITE, share_as_c_runtime, OPEN_EXISTING, out);
}

namespace {

// A DACL that lets only the process's user in, protected from the
// directory's inheritable entries: for a file whose bytes are on their way
// to a file that may be shut to others.
class owner_only_security {
public:
    std::error_code make() {
        HANDLE token = nullptr;
        if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) == 0) {
            return from_last_error();
        }
        const handle owned_token(as_value(token));
        DWORD size = 0;
        (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        if (size == 0 || ::GetTokenInformation(token, TokenUser, user_.data(), size, &size) == 0) {
            return from_last_error();
        }
        PSID sid = nullptr;
        std::memcpy(&sid, user_.data(), sizeof sid); // TOKEN_USER begins with the SID's address
        const DWORD acl_size =
            sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid) - sizeof(DWORD);
        acl_.resize(acl_size);
        auto* acl = reinterpret_cast<PACL>(acl_.data());
        if (::InitializeAcl(acl, acl_size, ACL_REVISION) == 0 ||
            ::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) == 0 ||
            ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) == 0 ||
            ::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) == 0 ||
            ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED) ==
                0) {
            return from_last_error();
        }
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
        return {};
    }
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    std::vector<unsigned char> user_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

} // namespace

std::error_code create_new(const char* path, file& out, const char* replaced) {
    const bool replaces_a_file = replaced != nullptr;
    if (names_a_stream(path)) {
        return from_error(ERROR_INVALID_NAME);
    }
    owner_only_security owner_only;
    if (replaces_a_file) {
        if (const auto e = owner_only.make()) {
            return e;
        }
    }
    // Not shared: nobody else may open or remove the file while it is built.
    // Delete access lets it be renamed into place, or removed, through this
    // handle; WRITE_DAC and READ_CONTROL let it take the permissions of the
    // file it replaces.
    const HANDLE h =
        ::CreateFileW(widen(path).c_str(), GENERIC_WRITE | DELETE | WRITE_DAC | READ_CONTROL, 0,
                      replaces_a_file ? owner_only.attributes() : nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return from_last_error();
    }
    out = file(as_value(h));
    return {};
}

namespace {

// Marks the file that h has open for deletion: at once where the system
// offers POSIX semantics (the name goes now, even while others have it
// open), otherwise as the last handle closes. ignore_read_only clears the
// way through the read-only attribute, where the file is the tool's own.
std::error_code dispose_of(HANDLE h, bool ignore_read_only) {
    disposition_info_ex posix{};
    posix.flags = disposition_delete | disposition_posix_semantics |
                  (ignore_read_only ? disposition_ignore_read_only : 0);
    if (::SetFileInformationByHandle(h, file_disposition_info_ex, &posix, sizeof posix) != 0) {
        return {};
    }
    if (ignore_read_only) {
        FILE_BASIC_INFO basic{};
        if (::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) != 0 &&
            (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
            basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
            if (basic.FileAttributes == 0) {
                basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
            }
            (void)::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
        }
    }
    FILE_DISPOSITION_INFO dispose{};
    dispose.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose) != 0
               ? std::error_code{}
               : from_last_error();
}

} // namespace

// The entry itself is opened (a link, never its target) and deleted through
// its handle; the read-only attribute does not stand in the way of clearing
// the tool's own scratch name.
std::error_code remove_stale(const char* path) {
    const HANDLE h = ::CreateFileW(
        widen(path).c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, share_all,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? std::error_code{}
                                                                              : from_error(error);
    }
    file entry(as_value(h));
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(h, &info) == 0) {
        return from_last_error();
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return {};
    }
    if (const auto e = dispose_of(h, true)) {
        return e;
    }
    return entry.close();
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

// Whether another program has the file at the name open in a way that
// keeps it from being deleted or replaced: a sharing violation when the
// name is opened for deletion. A file that refuses deletion for any other
// reason (its permissions, the read-only attribute) is not waited for.
bool held_by_another(const std::wstring& path) {
    const HANDLE h =
        ::CreateFileW(path.c_str(), DELETE, share_all, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return ::GetLastError() == ERROR_SHARING_VIOLATION;
    }
    ::CloseHandle(h);
    return false;
}

// Virus scanners, indexers and backup agents open files for a moment: a
// refusal that is theirs is tried again for about a second, with short
// growing pauses, before it counts. Only a file held open is waited for;
// Windows says ERROR_ACCESS_DENIED both for a replace of a file held open
// and for one the user may not replace, so that refusal is waited for only
// while the file at held_name is found held.
template <typename Step>
std::error_code retrying_while_held(const std::wstring& held_name, Step step) {
    DWORD pause = 10;
    for (DWORD waited = 0;; waited += pause, pause *= 2) {
        const DWORD error = step();
        if (error == ERROR_SUCCESS) {
            return {};
        }
        const bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
                          (error == ERROR_ACCESS_DENIED && held_by_another(held_name));
        if (!held || waited >= 1000) {
            return from_error(error);
        }
        ::Sleep(pause);
    }
}

DWORD result_of(BOOL succeeded) { return succeeded != 0 ? ERROR_SUCCESS : ::GetLastError(); }

// A read-only destination is refused as Windows refuses it, at once, and
// under Wine too, which would replace it.
std::error_code refuse_read_only(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return from_error(ERROR_ACCESS_DENIED);
    }
    return {};
}

// Whether a rename through a handle says that the system does not offer it
// (in that form, or at all), rather than that it failed.
bool rename_unsupported(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_FUNCTION;
}

// Renames the file that h has open to the name to, replacing what is there:
// with POSIX semantics where the system offers them (the old file's name
// goes at once, even while another program reads it), otherwise the plain
// form. An answer that rename_unsupported() takes says that neither form
// is offered.
DWORD rename_by_handle(HANDLE h, const std::wstring& to) {
    const std::size_t name_bytes = to.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, to.c_str(), name_bytes + sizeof(wchar_t));
    const auto size = static_cast<DWORD>(buffer.size());
    // The first member is a DWORD of flags in the extended form, a BOOLEAN
    // in the plain one; both start at the same place.
    const DWORD flags = rename_replace_if_exists | rename_posix_semantics;
    std::memcpy(buffer.data(), &flags, sizeof flags);
    const DWORD error = result_of(::SetFileInformationByHandle(h, file_rename_info_ex, info, size));
    if (!rename_unsupported(error)) {
        return error;
    }
    const DWORD plain = 0;
    std::memcpy(buffer.data(), &plain, sizeof plain);
    info->ReplaceIfExists = TRUE;
    return result_of(::SetFileInformationByHandle(h, FileRenameInfo, info, size));
}

// The name as the system's own rename takes it: a path of the object
// manager (\??\C:\dir\name, \??\UNC\server\share\name), made from the full path.
std::wstring nt_path_of(const std::wstring& full) {
    if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) {
        return L"\\??\\" + full.substr(4);
    }
    if (full.rfind(L"\\\\", 0) == 0) {
        return L"\\??\\UNC\\" + full.substr(2);
    }
    return L"\\??\\" + full;
}

} // namespace

std::error_code replace(const char* from, const char* to) {
    const std::wstring wide_from = widen(from);
    const std::wstring wide_to = widen(to);
    if (const auto e = refuse_read_only(wide_to)) {
        return e;
    }
    return retrying_while_held(wide_to, [&] {
        return result_of(::MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    });
}

// The file is renamed into place through the handle it was built through,
// so that nobody can open it by name between its flush and its replace;
// then flushed again, which on NTFS commits the rename's log record with
// the file's own metadata. Where the system cannot rename through a handle,
// it is closed and moved by name.
replace_outcome replace_open(file& f, const char* from, const char* to) {
    const std::wstring wide_to = widen(to);
    if (const auto e = refuse_read_only(wide_to)) {
        return {{}, e};
    }
    const std::wstring full_to = full_path_of(wide_to);
    if (full_to.empty()) {
        return {{}, from_error(ERROR_INVALID_NAME)};
    }
    const std::wstring nt_to = nt_path_of(full_to);
    DWORD last = ERROR_SUCCESS;
    const auto renamed = retrying_while_held(wide_to, [&] {
        last = rename_by_handle(handle_of(f), nt_to);
        return last;
    });
    if (!renamed) {
        (void)::FlushFileBuffers(handle_of(f)); // the rename's record: as durable as it gets
        return {f.close(), {}};
    }
    if (!rename_unsupported(last)) {
        return {{}, renamed};
    }
    if (const auto e = f.close()) {
        return {e, {}};
    }
    return {{}, replace(from, to)};
}

namespace {

// Opens the entry itself (a link, never its target) for deletion, waiting as
// a replace waits while another program holds it.
std::error_code open_for_deletion(const std::wstring& wide, file& out) {
    return retrying_while_held(wide, [&] {
        const HANDLE h = ::CreateFileW(wide.c_str(), DELETE, share_all, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            return ::GetLastError();
        }
        out = file(as_value(h));
        return static_cast<DWORD>(ERROR_SUCCESS);
    });
}

} // namespace

// The file is opened for deletion and deleted through its handle, with
// POSIX semantics where offered (the name goes at once); a file held open
// by another program is waited for as a replace is.
std::error_code remove_file(const char* path) {
    const std::wstring wide = widen(path);
    file entry;
    if (const auto opened = open_for_deletion(wide, entry)) {
        return opened;
    }
    if (const auto e = dispose_of(handle_of(entry), false)) {
        return e;
    }
    return entry.close();
}

// Nobody else may open the file being built, so its name goes as the handle
// closes, or at once with POSIX semantics. The handle stays open whatever
// happens: the interrupt guard may still use it.
std::error_code remove_open_file(file_being_built& built) {
    return dispose_of(handle_of(built.out), false);
}

namespace {

// Whether the volume that h is on keeps security descriptors (FAT does not).
bool keeps_security(HANDLE h) {
    DWORD flags = 0;
    if (::GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) == 0) {
        return true; // asked anyway: a failure to copy then says why
    }
    return (flags & FILE_PERSISTENT_ACLS) != 0;
}

// Who may do what with the destination (its DACL) goes with the content,
// together with whether it takes entries from its folder: a destination
// whose inheritance was turned off must not get the folder's entries back.
// The owner stays the creator's, as only a privileged process could change
// it. The built file starts shut to all but its owner, so no instant
// grants more than the destination does.
std::error_code copy_permissions(const std::wstring& destination, file& built) {
    if (!keeps_security(handle_of(built))) {
        return {};
    }
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring name = destination;
    const DWORD read =
        ::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, &dacl, nullptr, &descriptor);
    if (read != ERROR_SUCCESS) {
        return from_error(read);
    }
    const std::unique_ptr<void, decltype(&::LocalFree)> owned(descriptor, &::LocalFree);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (::GetSecurityDescriptorControl(descriptor, &control, &revision) == 0) {
        return from_last_error();
    }
    const SECURITY_INFORMATION protection = (control & SE_DACL_PROTECTED) != 0
                                                ? PROTECTED_DACL_SECURITY_INFORMATION
                                                : UNPROTECTED_DACL_SECURITY_INFORMATION;
    const DWORD set =
        ::SetSecurityInfo(handle_of(built), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | protection,
                          nullptr, nullptr, dacl, nullptr);
    return set == ERROR_SUCCESS ? std::error_code{} : from_error(set);
}

} // namespace

metadata_failure copy_metadata(const char* destination, file& built) {
    const std::wstring wide = widen(destination);
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return {}; // nothing to take after
    }
    // A read-only destination is not made so here: its replace is refused.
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
    if (const auto e = copy_permissions(wide, built)) {
        return {metadata_property::acl, e};
    }
    return {};
}

bool is_outside_the_file_tree(const char*) { return false; }

// Found out by opening the file for deletion: a program that holds it open
// is waited for as a replace waits, and a file still held after that is
// refused. A claim keeps the handle until the deletion, so that a program
// (a scanner, an editor) that opens the file in between must share its
// deletion, or is refused, and cannot leave a finished splice beside the
// header file it came from.
std::error_code removal_refusal(const char* path) {
    removal_claim probe;
    if (const auto e = claim_removal(path, probe)) {
        return e;
    }
    return probe.held.close();
}

std::error_code claim_removal(const char* path, removal_claim& out) {
    out.path = path;
    const std::wstring wide = widen(path);
    if (const auto e = refuse_read_only(wide)) {
        return e;
    }
    if (const auto opened = open_for_deletion(wide, out.held)) {
        return is_no_such_file(opened) ? std::error_code{} : opened;
    }
    return {};
}

// A file that was missing when claimed, and has come since, is deleted by
// its name.
std::error_code remove_claimed(removal_claim& claim) {
    if (!claim.held.is_open()) {
        return remove_file(claim.path.c_str());
    }
    if (const auto e = dispose_of(handle_of(claim.held), false)) {
        return e;
    }
    return claim.held.close();
}

long process_id() { return static_cast<long>(::GetCurrentProcessId()); }

identity identify(const char* path) {
    // No access asked for, and backup semantics, so that any file or
    // directory can be looked at whoever has it open.
    const HANDLE h = open_to_look_at(widen(path));
    if (h == INVALID_HANDLE_VALUE) {
        return {};
    }
    const handle looked_at(as_value(h));
    return identity_of(h);
}

identity identify(const file& f) { return identity_of(handle_of(f)); }

identity identify_entry(const char* path) {
    const HANDLE h = open_to_look_at(widen(path), FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) {
        return {};
    }
    const handle looked_at(as_value(h));
    return identity_of(h);
}

// Flushing a directory handle commits its entries where the file system
// can (NTFS); a directory opened without write access, or a file system
// that cannot flush one, leaves the entries as durable as the system made
// them. Where the directory could not be opened at all, the member is
// flushed instead: on NTFS that commits the volume's metadata with it.
std::error_code directory::sync(const char* member) const {
    if (!opened_.is_open()) {
        file f;
        if (member == nullptr || open_with(member, GENERIC_WRITE, share_all, OPEN_EXISTING, f)) {
            return {};
        }
        (void)::FlushFileBuffers(handle_of(f)); // best effort, as for the directory below
        return f.close();
    }
    if (::FlushFileBuffers(handle_of(opened_)) != 0) {
        return {};
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION ||
        error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
        error == ERROR_INVALID_HANDLE) {
        return {};
    }
    return from_error(error);
}

// Opened for writing where the user may, so that it can be flushed; for
// looking at otherwise, which is all the lock needs.
directory open_directory(const std::string& prefix) {
    const std::wstring wide = widen(prefix.empty() ? std::string(".") : prefix);
    for (const DWORD access : {static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE), DWORD{0}}) {
        const HANDLE h = ::CreateFileW(wide.c_str(), access, share_all, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            continue;
        }
        handle opened(as_value(h));
        if (!identify(opened).exists ||
            (::GetFileType(h) == FILE_TYPE_DISK && kind_of(opened) != file_kind::directory)) {
            return directory();
        }
        return directory(std::move(opened));
    }
    return directory();
}

directory_lock::~directory_lock() {
    if (held_.is_open()) {
        (void)::ReleaseMutex(handle_of(held_));
    }
}

namespace {

// The lock's name: the directory's volume serial number and file ID, the
// same for every spelling of it (drive letters mapped to one folder, \\?\,
// 8.3 names, case, UNC paths, junctions). In the global namespace, so that
// a run in another logon session (a build service beside a desktop user)
// takes turns too; where another user's run made the lock, opening it is
// refused, and this run builds under a name of its own.
std::wstring lock_name_of(const identity& id) {
    std::wstring name = L"Global\\parse_logo_bin-";
    for (const std::uint64_t part : {id.volume, id.index}) {
        for (int shift = 60; shift >= 0; shift -= 4) {
            name.push_back(L"0123456789abcdef"[(part >> shift) & 0xF]);
        }
    }
    return name;
}

} // namespace

// Directories cannot be locked on Windows; a named mutex, one per directory,
// serves instead. The system releases it if the holder ends without doing so.
directory_lock lock_directory(const directory& d) {
    const identity id = identify(d.opened());
    if (!d.opened().is_open() || !id.exists) {
        return {};
    }
    const HANDLE created = ::CreateMutexW(nullptr, FALSE, lock_name_of(id).c_str());
    if (created == nullptr) {
        return {};
    }
    handle mutex(as_value(created));
    const DWORD waited = ::WaitForSingleObject(created, INFINITE);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        return {};
    }
    return directory_lock(std::move(mutex));
}

namespace {

// What the console control handler needs; it runs on a thread of its own,
// so everything it reads is atomic, and the file's handle is set before
// the state that lets the handler use it.
enum : int { idle, armed, held };
std::atomic<int> interrupt_state{idle};
std::atomic<std::intptr_t> armed_file{-1};
// Set while no guard holds interrupts back; made once, for every guard.
HANDLE released = nullptr;

BOOL WINAPI on_console_event(DWORD) {
    const int state = interrupt_state.load();
    if (state == armed) {
        // Removed as the process ends and its handles close.
        (void)dispose_of(as_handle(armed_file.load()), false);
    } else if (state == held) {
        if (released != nullptr) {
            (void)::WaitForSingleObject(released, INFINITE);
        } else {
            while (interrupt_state.load() == held) {
                ::Sleep(10);
            }
        }
    }
    return FALSE; // then the system's own handling ends the process
}

} // namespace

// The path is not needed: the handle names the very file, whatever has
// happened to its name since.
interrupt_guard::interrupt_guard(const file_being_built& built) {
    if (released == nullptr) {
        // Without it, a held interrupt waits by looking at the state instead.
        released = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
    }
    armed_file.store(built.out.get());
    interrupt_state.store(armed);
    // Without a handler, an interrupt ends the process as it always would,
    // and the next run clears the file left: nothing better can be done.
    (void)::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void interrupt_guard::disarm() { interrupt_state.store(idle); }

void interrupt_guard::hold() {
    if (released != nullptr) {
        (void)::ResetEvent(released);
    }
    interrupt_state.store(held);
}

interrupt_guard::~interrupt_guard() {
    interrupt_state.store(idle);
    armed_file.store(-1);
    (void)::SetConsoleCtrlHandler(on_console_event, FALSE);
    if (released != nullptr) {
        (void)::SetEvent(released);
    }
}

namespace {

bool is_ascii(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

// Every line break as a text-mode stream writes it, which is what the
// programs have always written.
std::string with_crlf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 4);
    for (const char c : text) {
        if (c == '\n') {
            out.push_back('\r');
        }
        out.push_back(c);
    }
    return out;
}

// The text in the code page a reader of the redirected stream is likeliest
// to read it in (the console's, or the system's where there is no console),
// where that page has every character. Otherwise UTF-8: a character the
// page lacks is never written as a look-alike, which could be another
// file's name.
std::string in_reader_code_page(const std::string& text) {
    UINT page = ::GetConsoleOutputCP();
    if (page == 0) {
        page = ::GetACP();
    }
    if (page == CP_UTF8) {
        return text;
    }
    const std::wstring wide = widen(text);
    BOOL lacks = FALSE;
    const int size =
        ::WideCharToMultiByte(page, WC_NO_BEST_FIT_CHARS, wide.data(),
                              static_cast<int>(wide.size()), nullptr, 0, nullptr, &lacks);
    if (size <= 0 || lacks != FALSE) {
        return text;
    }
    std::string out(static_cast<std::size_t>(size), '\0');
    (void)::WideCharToMultiByte(page, WC_NO_BEST_FIT_CHARS, wide.data(),
                                static_cast<int>(wide.size()), out.data(), size, nullptr, &lacks);
    // Read back, it must be the same text: a page that maps a character to
    // another despite the flag is not used.
    const int back = ::MultiByteToWideChar(page, 0, out.data(), size, nullptr, 0);
    std::wstring read(static_cast<std::size_t>(back > 0 ? back : 0), L'\0');
    (void)::MultiByteToWideChar(page, 0, out.data(), size, read.data(), back);
    return lacks == FALSE && read == wide ? out : text;
}

void write_bytes(HANDLE h, const std::string& bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        DWORD put = 0;
        if (::WriteFile(h, p, static_cast<DWORD>(left), &put, nullptr) == 0 || put == 0) {
            return;
        }
        p += put;
        left -= put;
    }
}

} // namespace

// ASCII goes out byte for byte, as it always has. Other text reaches a
// console as UTF-16, which shows every character whatever its code page;
// redirected, see in_reader_code_page().
void write_text(bool standard_output, const std::string& text) {
    // What the C runtime holds goes first, so that lines keep their order.
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    const HANDLE h = ::GetStdHandle(standard_output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        return;
    }
    const std::string lines = with_crlf(text);
    DWORD mode = 0;
    if (is_ascii(lines)) {
        write_bytes(h, lines);
    } else if (::GetConsoleMode(h, &mode) != 0) {
        const std::wstring wide = widen(lines);
        DWORD put = 0;
        for (std::size_t done = 0; done < wide.size(); done += put) {
            if (::WriteConsoleW(h, wide.data() + done, static_cast<DWORD>(wide.size() - done), &put,
                                nullptr) == 0 ||
                put == 0) {
                return;
            }
        }
    } else {
        write_bytes(h, in_reader_code_page(lines));
    }
}

// The C runtime gives a process without standard handles streams that lead
// nowhere, and file handles can never take their place; a full disk comes
// back as a failed write without any signal.
interrupts_blocked::interrupts_blocked() = default;

interrupts_blocked::~interrupts_blocked() = default;

void prepare_program() {}

} // namespace parse_logo_bin::platform
