// SPDX-License-Identifier: MIT
// The Windows programs as Windows users meet them: names in any script under
// any system code page, other spellings of one folder or of the temporary
// file, devices and streams, files that other programs hold open, the
// read-only attribute, exact DACLs and the manifest. Built for Windows only;
// run under Wine by scripts/test-windows, once more under other code pages
// (the windows_names suites; PLB_EXPECTED_CODE_PAGE names the page wanted).
#include "splice_fixture.h"
#include "support.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <aclapi.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <thread>

namespace plb_test {
namespace {

namespace fs = std::filesystem;

// Names are UTF-8 here, as the programs take them; the C++ library's narrow
// paths would read them in the system code page.
fs::path at(const scratch_dir& d, const std::string& name) { return fs::u8path(d / name); }

std::string read_file(const scratch_dir& d, const std::string& name) {
    std::ifstream in(at(d, name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const scratch_dir& d, const std::string& name, const std::string& bytes) {
    std::ofstream(at(d, name), std::ios::binary) << bytes;
}

bool present(const scratch_dir& d, const std::string& name) {
    std::error_code ignored;
    return fs::exists(at(d, name), ignored);
}

std::wstring wide(const std::string& utf8) { return fs::u8path(utf8).wstring(); }

std::string utf8(const std::wstring& text) { return fs::path(text).u8string(); }

// The system's words for an error, as the programs give them.
std::string system_words(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring words(text, length);
    ::LocalFree(text);
    while (!words.empty() &&
           (words.back() == L'\n' || words.back() == L'\r' || words.back() == L' ')) {
        words.pop_back();
    }
    return utf8(words);
}

const std::string bytes16 = pattern(16, 7);
const std::string body = pattern(300, 8);

run_result header_tool(const scratch_dir& d, const std::vector<std::string>& args) {
    return run(command(header_program(), args), d.path());
}

// The code page the programs run under here: only as a label, and to skip
// where Wine did not take the page it was asked for.
std::string code_page_problem() {
    const char* wanted = std::getenv("PLB_EXPECTED_CODE_PAGE");
    if (wanted != nullptr && std::to_string(::GetACP()) != wanted) {
        return "asked for code page " + std::string(wanted) + " but runs under " +
               std::to_string(::GetACP()) +
               ": the locale behind it could not be set (scripts/test-windows makes it with "
               "localedef; see its output)";
    }
    return {};
}

// A name, and a file beside it that the system code page's look-alike of
// it would name (none where the look-alike is no valid name: '?').
struct name_case {
    const char* label;
    std::string name;
    std::string look_alike;
};

class windows_names : public ::testing::TestWithParam<name_case> {
protected:
    scratch_dir dir;
    void SetUp() override {
        PLB_SKIP_IF(code_page_problem());
        RecordProperty("code_page", std::to_string(::GetACP()));
    }
};

TEST_P(windows_names, removal_cuts_the_file_named_and_no_other) {
    const name_case& c = GetParam();
    write_file(dir, c.name, bytes16 + body);
    if (!c.look_alike.empty()) {
        write_file(dir, c.look_alike, bytes16 + body);
    }

    const auto r = header_tool(dir, {"remove", c.name});

    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(read_file(dir, c.name), body);
    if (!c.look_alike.empty()) {
        EXPECT_EQ(read_file(dir, c.look_alike), bytes16 + body);
    }
    EXPECT_FALSE(present(dir, temp_name));
}

TEST_P(windows_names, extraction_writes_the_file_named_and_no_other) {
    const name_case& c = GetParam();
    write_file(dir, "src.bin", bytes16 + body);
    if (!c.look_alike.empty()) {
        write_file(dir, c.look_alike, body);
    }

    const auto r = header_tool(dir, {"extract", "src.bin", c.name});

    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(read_file(dir, c.name), bytes16);
    if (!c.look_alike.empty()) {
        EXPECT_EQ(read_file(dir, c.look_alike), body);
    }
    EXPECT_FALSE(present(dir, temp_name));
}

INSTANTIATE_TEST_SUITE_P(
    scripts, windows_names,
    ::testing::Values(name_case{"greek", "\xce\xa9mega.bin", "Omega.bin"},
                      name_case{"accent", "caf\xc3\xa9.bin", "cafe.bin"},
                      name_case{"han", "\xe5\x9b\xba\xe4\xbb\xb6\xe6\xa0\x87\xe5\xbf\x97.bin", ""},
                      name_case{"emoji", "\xe6\xa0\x87\xe5\xbf\x97\xf0\x9f\x98\x80.bin", ""}),
    [](const auto& info) { return std::string(info.param.label); });

// How a message naming a file reads, redirected to a file: in the code
// page where it has every character, otherwise in UTF-8, never with a
// look-alike. One row per name and page; a page without a row is skipped.
struct message_case {
    const char* label;
    std::string name;
    unsigned code_page;
    std::string written; // the name as the message carries it
};

class windows_name_messages : public ::testing::TestWithParam<message_case> {};

TEST_P(windows_name_messages, name_the_file_in_a_page_that_has_it_or_in_utf8) {
    const message_case& c = GetParam();
    PLB_SKIP_IF(code_page_problem());
    if (::GetACP() != c.code_page) {
        GTEST_SKIP() << "a row for code page " << c.code_page << "; this run has " << ::GetACP();
    }
    scratch_dir dir;
    ASSERT_TRUE(fs::create_directory(at(dir, c.name)));

    const auto r = header_tool(dir, {"remove", c.name});

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.written + " is not a regular file\r\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    pages, windows_name_messages,
    ::testing::Values(message_case{"greek_in_1252", "\xce\xa9", 1252, "\xce\xa9"},
                      message_case{"accent_in_1252", "\xc3\xa9", 1252, "\xe9"},
                      message_case{"greek_in_1253", "\xce\xa9", 1253, "\xd9"},
                      message_case{"accent_in_1253", "\xc3\xa9", 1253, "\xc3\xa9"},
                      message_case{"greek_in_936", "\xce\xa9", 936, "\xa6\xb8"},
                      message_case{"accent_in_936", "\xc3\xa9", 936, "\xa8\xa6"},
                      message_case{"emoji_in_936", "\xf0\x9f\x98\x80", 936, "\xf0\x9f\x98\x80"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(windows_usage_errors, quote_a_non_ascii_word_as_typed) {
    PLB_SKIP_IF(code_page_problem());
    if (::GetACP() != 1252) {
        GTEST_SKIP() << "checked under code page 1252; this run has " << ::GetACP();
    }
    scratch_dir dir;
    const auto r = header_tool(dir, {"\xce\xa9"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "logo_header: unknown command '\xce\xa9'\r\nTry 'logo_header --help' for "
                     "more information.\r\n");
}

// Every spelling that names the temporary file on this file system, where
// a stale one stands and where none does; its 8.3 name only where it does.
class windows_temp_spellings : public ::testing::TestWithParam<std::string> {};

TEST_P(windows_temp_spellings, are_refused_by_every_operation) {
    for (const bool stale : {false, true}) {
        scratch_dir dir;
        std::string spelling = GetParam();
        std::vector<std::string> left{"src.bin"};
        if (stale) {
            write_file(dir, temp_name, "stale");
            left.insert(left.begin(), temp_name);
        }
        if (spelling == "short") {
            if (!stale) {
                continue;
            }
            wchar_t short_name[MAX_PATH] = {};
            const DWORD length =
                ::GetShortPathNameW(wide(dir / temp_name).c_str(), short_name, MAX_PATH);
            const std::string full = utf8(std::wstring(short_name, length));
            spelling = full.substr(full.find_last_of("\\/") + 1);
            if (length == 0 || spelling == temp_name) {
                GTEST_SKIP() << "this file system gives " << temp_name << " no 8.3 name";
            }
        }
        write_file(dir, "src.bin", bytes16 + body);
        const std::string refusal = spelling + " is the temporary splice file\r\r\n";
        for (const auto& args :
             std::vector<std::vector<std::string>>{{"extract", "src.bin", spelling},
                                                   {"extract", spelling, "h.bin"},
                                                   {"remove", spelling}}) {
            const auto r = header_tool(dir, args);
            const std::string what = args[0] + " " + args[1] + (stale ? ", stale file" : "");
            EXPECT_EQ(r.exit_code, 1) << what;
            EXPECT_EQ(r.err, refusal) << what;
            EXPECT_EQ(entries(dir.path()), left) << what;
        }
        if (stale) {
            EXPECT_EQ(read_file(dir, temp_name), "stale");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(spellings, windows_temp_spellings,
                         ::testing::Values("LOGO_TEMP.BIN", "logo_temp.bin.", "Logo_Temp.Bin ",
                                           "logo_temp.bin. .", "short"),
                         [](const auto& info) { return "case_" + std::to_string(info.index); });

// Devices take the header as a device on Linux does; streams are parts of
// files, never files of their own.
struct device_case {
    const char* label;
    std::vector<std::string> args;
    int exit_code;
    std::string err;
};

class windows_devices : public ::testing::TestWithParam<device_case> {};

TEST_P(windows_devices, are_written_to_or_refused_and_nothing_is_left) {
    const device_case& c = GetParam();
    scratch_dir dir;
    write_file(dir, "src.bin", bytes16 + body);
    write_file(dir, "f.bin", bytes16 + body);

    const auto r = header_tool(dir, c.args);

    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"f.bin", "src.bin"}));
    EXPECT_EQ(read_file(dir, "f.bin"), bytes16 + body);
    EXPECT_EQ(read_file(dir, "src.bin"), bytes16 + body);
}

INSTANTIATE_TEST_SUITE_P(
    names, windows_devices,
    ::testing::Values(
        device_case{"extract_to_nul", {"extract", "src.bin", "NUL"}, 0, ""},
        device_case{"extract_to_nul_any_case", {"extract", "src.bin", "nul"}, 0, ""},
        device_case{"remove_nul", {"remove", "NUL"}, 1, "NUL is not a regular file\r\r\n"},
        device_case{"remove_con", {"remove", "CON"}, 1, "CON is not a regular file\r\r\n"},
        device_case{
            "remove_a_stream", {"remove", "f.bin:s"}, 1, "f.bin:s is not a regular file\r\r\n"},
        device_case{"remove_the_unnamed_stream",
                    {"remove", "f.bin::$DATA"},
                    1,
                    "f.bin::$DATA is not a regular file\r\r\n"},
        device_case{"extract_to_a_stream",
                    {"extract", "src.bin", "f.bin:s"},
                    1,
                    "I couldn't open the file \"f.bin:s\"\r\n"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(windows_console, takes_the_header_as_a_device) {
    PLB_SKIP_IF(interrupt_unsendable_reason().find("no console") != std::string::npos
                    ? "no console to write to: " + interrupt_unsendable_reason()
                    : "");
    scratch_dir dir;
    write_file(dir, "src.bin", bytes16 + body);
    const auto r = header_tool(dir, {"extract", "src.bin", "CON"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"src.bin"});
}

// Another program that holds a file open, until told to let go.
class holder {
public:
    holder(const scratch_dir& d, const std::string& name)
        : dir_(d), name_(name), run_(std::make_unique<background_run>(
                                    command(hold_open_program(), {name, "60000"}), d.path())) {
        for (int waited = 0; waited < 600 && !present(d, name + ".held"); ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(present(d, name + ".held"));
    }
    holder(const holder&) = delete;
    holder& operator=(const holder&) = delete;
    ~holder() { release(); }

    void release() {
        if (run_) {
            write_file(dir_, name_ + ".release", "");
            EXPECT_EQ(run_->wait(), 0);
            run_.reset();
            fs::remove(at(dir_, name_ + ".held"));
            fs::remove(at(dir_, name_ + ".release"));
        }
    }

private:
    const scratch_dir& dir_;
    std::string name_;
    std::unique_ptr<background_run> run_;
};

class windows_held_header : public splice_fixture {
protected:
    void SetUp() override { lay_out(); }
};

TEST_F(windows_held_header, for_long_is_found_out_before_anything_changes) {
    holder held(dir, first_name);

    const auto r = run_tool();

    held.release();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, console_text(begin_line));
    EXPECT_EQ(r.err, first_name + " cannot be deleted: " + system_words(ERROR_SHARING_VIOLATION) +
                         "\r\r\n");
    expect_inputs_unchanged();
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{second_name, first_name}));
}

TEST_F(windows_held_header, for_a_moment_is_waited_for_and_the_splice_completes_whole) {
    auto held = std::make_unique<holder>(dir, first_name);
    std::thread let_go([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        held->release();
    });

    const auto r = run_tool();

    let_go.join();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, success_output());
    EXPECT_EQ(read_bytes(dir / second_name), header + body);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{second_name});
}

// A program that opens the header file while the splice is under way, as a
// scanner or an editor might, reading it without sharing its deletion: it is
// refused, and the splice completes whole. Had it been let in, it would hold
// the header file past the deletion's wait, beside the finished splice.
TEST_F(windows_held_header, opened_during_the_splice_is_refused_and_the_splice_completes) {
    // Large enough that the copy is still going when the other program comes;
    // never held twice, which a 32-bit test's address space would refuse.
    const std::size_t big_size = std::size_t{256} << 20;
    write_bytes(dir / second_name, std::string(big_size, '\x5a'));
    scratch_dir logs;
    background_run splice({tool_program()}, dir.path(), logs / "out", logs / "err");
    for (int waited = 0; waited < 5000 && !present(dir, temp_name); ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(present(dir, temp_name)) << "the splice never built its file";

    // Held for long enough to outlast the deletion's wait, were it let in.
    background_run other(command(hold_open_program(), {first_name, "5000"}), dir.path());
    const bool opened = other.wait() == 0;
    const bool during_the_splice = present(dir, temp_name);

    EXPECT_EQ(splice.wait(), 0) << read_bytes(logs / "err");
    EXPECT_FALSE(opened) << "another program opened the header file during the splice";
    ASSERT_TRUE(during_the_splice) << "the splice was done before the other program came";
    EXPECT_EQ(read_bytes(logs / "out"), success_output());
    const std::string result = read_bytes(dir / second_name);
    EXPECT_EQ(result.size(), header.size() + big_size);
    EXPECT_EQ(result.substr(0, header.size()), header);
    EXPECT_EQ(result.find_first_not_of('\x5a', header.size()), std::string::npos);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{second_name});
}

// Another spelling of the same folder: a drive letter mapped to drive C,
// as `subst P: C:\` maps one (scripts/test-windows makes it under Wine, as
// a link in the prefix's dosdevices), and the \\?\ form of its path.
std::string full_path(const scratch_dir& d) {
    std::wstring full(32768, L'\0');
    const DWORD length = ::GetFullPathNameW(wide(d.path()).c_str(), 32768, full.data(), nullptr);
    full.resize(length);
    return utf8(full);
}

std::uint64_t folder_id(const std::string& path) {
    const HANDLE h =
        ::CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL got = ::GetFileInformationByHandle(h, &info);
    ::CloseHandle(h);
    return got != 0 ? (std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow) : 0;
}

// The folder through drive P:, separator included; empty where P: is not
// mapped to drive C here.
std::string through_mapped_drive(const scratch_dir& d) {
    const std::string full = full_path(d);
    if (full.rfind("C:\\", 0) != 0) {
        return {};
    }
    const std::string other = "P:" + full.substr(2);
    return folder_id(other) != 0 && folder_id(other) == folder_id(full) ? other + "\\" : "";
}

std::string verbatim_folder(const scratch_dir& d) { return "\\\\?\\" + full_path(d) + "\\"; }

class windows_folder_spellings : public ::testing::TestWithParam<bool> {};

TEST_P(windows_folder_spellings, take_turns_with_a_run_in_the_same_folder) {
    scratch_dir dir;
    scratch_dir logs;
    const std::string other = GetParam() ? through_mapped_drive(dir) : verbatim_folder(dir);
    if (other.empty()) {
        GTEST_SKIP() << "drive P: is not mapped to drive C here (scripts/test-windows maps it)";
    }
    write_file(dir, "a.bin", bytes16 + body);
    write_file(dir, "b.bin", bytes16 + body + body);
    holder held(dir, "a.bin");

    // The first run waits in its replace retries, with its temporary file
    // built and the folder's lock held, while the second starts.
    background_run first(command(header_program(), {"remove", "a.bin"}), dir.path());
    for (int waited = 0; waited < 1000 && !present(dir, temp_name); ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(present(dir, temp_name)) << "the first run never built its file";
    background_run second(command(header_program(), {"remove", other + "b.bin"}), logs.path(),
                          logs / "out", logs / "err");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(present(dir, temp_name)) << "the first run was done before the second started";
    held.release();

    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0) << read_bytes(logs / "out") << read_bytes(logs / "err");
    EXPECT_EQ(read_file(dir, "a.bin"), body);
    EXPECT_EQ(read_file(dir, "b.bin"), body + body);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"a.bin", "b.bin"}));
}

INSTANTIATE_TEST_SUITE_P(spellings, windows_folder_spellings, ::testing::Values(true, false),
                         [](const auto& info) {
                             return info.param ? "mapped_drive" : "verbatim_path";
                         });

void set_read_only(const scratch_dir& d, const std::string& name) {
    ASSERT_NE(::SetFileAttributesW(wide(d / name).c_str(), FILE_ATTRIBUTE_READONLY), 0);
}

bool is_read_only(const scratch_dir& d, const std::string& name) {
    const DWORD attributes = ::GetFileAttributesW(wide(d / name).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

class windows_read_only : public splice_fixture {
protected:
    void SetUp() override { lay_out(); }
};

TEST_F(windows_read_only, stale_temporary_file_is_cleared) {
    write_bytes(dir / temp_name, "stale");
    set_read_only(dir, temp_name);

    const auto r = run_tool();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_bytes(dir / second_name), header + body);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{second_name});
}

TEST_F(windows_read_only, destination_is_refused_before_anything_changes) {
    set_read_only(dir, second_name);

    const auto r = run_tool();

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "replace " + second_name + " failed: " + system_words(ERROR_ACCESS_DENIED) +
                         "\r\r\n");
    expect_inputs_unchanged();
    EXPECT_TRUE(is_read_only(dir, second_name));
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{second_name, first_name}));
}

TEST_F(windows_read_only, header_file_is_refused_before_anything_changes) {
    set_read_only(dir, first_name);

    const auto r = run_tool();

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, console_text(begin_line));
    EXPECT_EQ(r.err,
              first_name + " cannot be deleted: " + system_words(ERROR_ACCESS_DENIED) + "\r\r\n");
    expect_inputs_unchanged();
}

// The DACL of a file, in the form SDDL writes it, with its protection.
std::string dacl_of(const std::string& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring name = wide(path);
    if (::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return "unreadable";
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    (void)::GetSecurityDescriptorControl(descriptor, &control, &revision);
    PACL dacl = nullptr;
    BOOL present_dacl = FALSE;
    BOOL defaulted = FALSE;
    (void)::GetSecurityDescriptorDacl(descriptor, &present_dacl, &dacl, &defaulted);
    std::string text = (control & SE_DACL_PROTECTED) != 0 ? "protected" : "inheriting";
    if (dacl != nullptr) {
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            if (::GetAce(dacl, i, &ace) != 0) {
                const auto* header = static_cast<ACE_HEADER*>(ace);
                const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
                text += " " + std::to_string(header->AceType) + ":" +
                        std::to_string(header->AceFlags) + ":" + std::to_string(allowed->Mask);
            }
        }
    }
    ::LocalFree(descriptor);
    return text;
}

// A DACL of one entry, for the current user, with inheritance turned off.
std::string set_protected_dacl(const std::string& path) {
    HANDLE token = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) == 0) {
        return "cannot read this process's token";
    }
    unsigned char user[256] = {};
    DWORD size = 0;
    const BOOL got = ::GetTokenInformation(token, TokenUser, user, sizeof user, &size);
    ::CloseHandle(token);
    if (got == 0) {
        return "cannot read this process's user";
    }
    const PSID sid = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
    unsigned char acl_bytes[256] = {};
    auto* acl = reinterpret_cast<PACL>(acl_bytes);
    if (::InitializeAcl(acl, sizeof acl_bytes, ACL_REVISION) == 0 ||
        ::AddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE,
                              sid) == 0) {
        return "cannot build a DACL";
    }
    std::wstring name = wide(path);
    const DWORD set =
        ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, acl, nullptr);
    if (set != ERROR_SUCCESS) {
        return "this file system keeps no DACL (SetNamedSecurityInfo: " + std::to_string(set) + ")";
    }
    return {};
}

TEST(windows_dacl, of_a_destination_with_inheritance_turned_off_is_kept_exactly) {
    scratch_dir dir;
    write_file(dir, "f.bin", bytes16 + body);
    PLB_SKIP_IF(set_protected_dacl(dir / "f.bin"));
    const std::string before = dacl_of(dir / "f.bin");

    const auto r = header_tool(dir, {"remove", "f.bin"});

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir, "f.bin"), body);
    EXPECT_EQ(dacl_of(dir / "f.bin"), before);
    if (before.rfind("protected ", 0) != 0) {
        std::cout << "Not checked here: that the protection stays, which this system did not keep "
                     "when it was set (the DACL reads back as \""
                  << before << "\")\n";
    }
    // Not checked here: that no instant granted more. The file is built
    // under a DACL of its owner alone, which no test can catch in between.
}

// The application manifest that each program carries.
class windows_manifest : public ::testing::TestWithParam<bool> {};

TEST_P(windows_manifest, asks_for_the_invoker_s_rights_long_paths_and_windows_11) {
    const std::string program = GetParam() ? tool_program() : header_program();
    const HMODULE image = ::LoadLibraryExW(
        wide(program).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(image, nullptr) << program;
    const HRSRC found = ::FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr) << "no manifest in " << program;
    const auto* bytes = static_cast<const char*>(::LockResource(::LoadResource(image, found)));
    const std::string manifest(bytes, ::SizeofResource(image, found));
    ::FreeLibrary(image);
    for (const char* wanted :
         {"level=\"asInvoker\"", "SMI/2016/WindowsSettings\">true</longPathAware>",
          "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
          "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"}) {
        EXPECT_NE(manifest.find(wanted), std::string::npos) << wanted;
    }
}

INSTANTIATE_TEST_SUITE_P(programs, windows_manifest, ::testing::Values(true, false),
                         [](const auto& info) {
                             return info.param ? "parse_logo_bin" : "logo_header";
                         });

// A path longer than MAX_PATH, given in full.
TEST(windows_long_paths, work_given_in_full) {
    scratch_dir dir;
    std::wstring deep = wide(verbatim_folder(dir));
    deep.pop_back();
    while (deep.size() < 300) {
        deep += L"\\" + std::wstring(40, L'd');
        ASSERT_NE(::CreateDirectoryW(deep.c_str(), nullptr), 0);
    }
    const std::wstring file = deep + L"\\f.bin";
    std::ofstream(fs::path(file), std::ios::binary) << bytes16 + body;

    const auto r = header_tool(dir, {"remove", utf8(file)});

    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::ifstream in(fs::path(file), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              body);
    EXPECT_EQ(fs::exists(fs::path(deep + L"\\" + wide(temp_name))), false);
}

// Ctrl-Break reaches a run in a console of its own (its own process group)
// while it builds its result: the file it was building goes, the inputs stay,
// and the run ends as the interrupt ends it.
TEST(windows_interrupts, remove_the_file_being_built) {
    scratch_dir dir;
    // Large enough that the copy is still going when the event arrives.
    const std::string big(std::size_t{256} << 20, '\x5a');
    write_bytes(dir / first_name, bytes16);
    write_bytes(dir / second_name, big);
    std::wstring line = L"\"" + wide(tool_program()) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_NE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                               CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP, nullptr,
                               wide(dir.path()).c_str(), &startup, &process),
              0);
    ::CloseHandle(process.hThread);
    for (int waited = 0; waited < 10000 && !present(dir, temp_name); ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool building = present(dir, temp_name);
    (void)::FreeConsole();
    DWORD error = ERROR_SUCCESS;
    if (::AttachConsole(process.dwProcessId) == 0 || ::SetConsoleCtrlHandler(nullptr, TRUE) == 0 ||
        ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, process.dwProcessId) == 0) {
        error = ::GetLastError();
    }
    (void)::FreeConsole();
    if (error != ERROR_SUCCESS) {
        ::TerminateProcess(process.hProcess, 1);
    }
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hProcess);
    if (error != ERROR_SUCCESS) {
        GTEST_SKIP() << "no console control event could be sent to the program in its own console "
                        "(AttachConsole, then GenerateConsoleCtrlEvent: error "
                     << error << "), as under Wine without a terminal";
    }

    ASSERT_TRUE(building) << "the run never built its file";
    ASSERT_NE(code, 0U) << "the run was done before the interrupt reached it";
    EXPECT_EQ(code, static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
    EXPECT_EQ(read_bytes(dir / first_name), bytes16);
    EXPECT_EQ(read_bytes(dir / second_name).size(), big.size());
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{second_name, first_name}));
}

} // namespace
} // namespace plb_test
