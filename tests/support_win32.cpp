// SPDX-License-Identifier: MIT
// The Windows half of the test support: running the programs under test
// (CreateProcess, with standard output and error sent to files, read back
// once the program has ended), and what this platform can set up.
#include "support.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <stdexcept>

namespace plb_test {
namespace {

// Test texts are UTF-8, as the programs take their arguments.
std::wstring widen(const std::string& text) { return std::filesystem::u8path(text).wstring(); }

// Quotes one argument so that the C runtime's parser gives it back unchanged.
std::wstring quoted(const std::wstring& arg) {
    // Returned as is only when non-empty and free of spaces, tabs and quotes; an empty argument
    // must still become "" so that it stays an argument of its own.
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring out = L"\"";
    // Backslashes are counted and written only once the next character is known, since they are
    // literal except before a quote: a\"b becomes a\\\"b (one backslash doubled, plus one to
    // escape the quote), which the parser reads back as a\"b.
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    // Trailing backslashes are doubled so the closing quote is not escaped: `my dir\` becomes "my
    // dir\\".
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

// The program's own name is quoted too, since the child parses the whole line, its first word
// included.
std::wstring command_line(const std::vector<std::string>& argv) {
    std::wstring line;
    for (const auto& arg : argv) {
        if (!line.empty()) {
            line.push_back(L' ');
        }
        line += quoted(widen(arg));
    }
    return line;
}

// Inheritable, so the child can take it as a standard handle; CREATE_ALWAYS empties a file left
// from before, and the sharing lets others open it while the child writes.
HANDLE inheritable_file(const std::string& path) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE h =
        ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot create " + path);
    }
    return h;
}

// process_ keeps a HANDLE as an integer; this turns it back.
HANDLE as_handle(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value); // NOLINT(performance-no-int-to-ptr)
}

// Standard input is null and only the handles given are passed (bInheritHandles TRUE); the program
// is named explicitly, so no search path applies, and the line is passed as a writable buffer as
// CreateProcessW requires.
PROCESS_INFORMATION start(const std::vector<std::string>& argv, const std::string& dir, HANDLE out,
                          HANDLE err) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out;
    startup.hStdError = err;
    std::wstring line = command_line(argv);
    const std::wstring program = widen(argv.front());
    const std::wstring where = widen(dir);
    // Wine, busy with other tests' processes, has been seen to refuse a
    // start now and then; the program is not under test until it runs.
    DWORD error = ERROR_SUCCESS;
    // Three attempts, 200 ms apart; the last error is reported if all fail. The thread handle is
    // closed at once and the caller owns hProcess.
    for (int attempt = 0; attempt < 3; ++attempt) {
        PROCESS_INFORMATION process{};
        if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             where.c_str(), &startup, &process) != 0) {
            ::CloseHandle(process.hThread);
            return process;
        }
        error = ::GetLastError();
        ::Sleep(200);
    }
    throw std::runtime_error("cannot start " + argv.front() + ": error " + std::to_string(error));
}

// Closes the handle, so each process handle may be finished only once; the code is the process's
// own exit code, with no 128 + signal form.
int finish(HANDLE process) {
    ::WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    ::CloseHandle(process);
    return static_cast<int>(code);
}

} // namespace

run_result run(const std::vector<std::string>& argv, const std::string& dir,
               const run_options& options) {
    // POSIX-only options throw rather than being silently ignored.
    if (!options.prefix.empty() || options.file_size_limit || options.close_stdout ||
        options.stdout_reader_gone || options.one_log) {
        throw std::logic_error("POSIX-only run options on Windows");
    }
    // The output goes to files that are read only after the process ends; this directory, and they
    // with it, goes when run returns.
    scratch_dir capture;
    const std::string out_path = capture / "stdout";
    const std::string err_path = capture / "stderr";
    const HANDLE out = inheritable_file(out_path);
    const HANDLE err = inheritable_file(err_path);
    const PROCESS_INFORMATION process = start(argv, dir, out, err);
    ::CloseHandle(out);
    ::CloseHandle(err);
    run_result result;
    result.exit_code = finish(process.hProcess);
    result.out = read_bytes(out_path);
    result.err = read_bytes(err_path);
    return result;
}

background_run::background_run(const std::vector<std::string>& argv, const std::string& dir,
                               const std::string& out_path, const std::string& err_path) {
    // An empty path gives a null handle: the child then has no standard output or error.
    const HANDLE out = out_path.empty() ? nullptr : inheritable_file(out_path);
    const HANDLE err = err_path.empty() ? nullptr : inheritable_file(err_path);
    process_ = reinterpret_cast<std::intptr_t>(start(argv, dir, out, err).hProcess);
    for (const HANDLE h : {out, err}) {
        if (h != nullptr) {
            ::CloseHandle(h);
        }
    }
}

background_run::~background_run() {
    // -1 means no process is left to end: wait() sets it after closing the handle.
    if (process_ != -1) {
        const HANDLE process = as_handle(process_);
        ::TerminateProcess(process, 1);
        ::WaitForSingleObject(process, INFINITE);
        ::CloseHandle(process);
    }
}

void background_run::interrupt(int) { throw std::logic_error("POSIX signals on Windows"); }

// Sleep counts milliseconds, so the delay is truncated: 2500 µs sleeps 2 ms, and anything under
// 1000 µs does not sleep at all.
void background_run::kill_after_microseconds(std::int64_t delay) {
    ::Sleep(static_cast<DWORD>(delay / 1000));
    ::TerminateProcess(as_handle(process_), 1);
    wait();
}

int background_run::wait() {
    const int code = finish(as_handle(process_));
    process_ = -1;
    return code;
}

// A carriage return is added before every newline, even one already after a carriage return:
// "a\r\n" becomes "a\r\r\n", as the tests expect of messages ending in "\r\n".
std::string console_text(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out.push_back('\r');
        }
        out.push_back(c);
    }
    return out;
}

bool is_superuser() { return false; }

std::string posix_only_reason() {
    return "needs POSIX set-ups (symbolic links, resource limits, signals or strace)";
}

// Console control events (Ctrl-C, Ctrl-Break, closing the console) reach only
// programs that share a console with the sender.
std::uintptr_t interrupt_handler_now() { return 0; }

// The reason is never empty: the console is only checked or allocated to pick the wording.
std::string interrupt_unsendable_reason() {
    if (::GetConsoleWindow() == nullptr && ::AllocConsole() == 0) {
        return "this process has no console and cannot get one (AllocConsole: " +
               std::to_string(::GetLastError()) +
               "), as under Wine without a terminal, so no console control event can reach the "
               "program under test";
    }
    return "sending console control events to the program under test is not built";
}

std::string windows_shell() {
    wchar_t system[MAX_PATH] = {};
    const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
    // A result of MAX_PATH or more is the size a larger buffer would need, so the name was not
    // written; empty is returned then, as where there is no cmd.exe.
    if (length == 0 || length >= MAX_PATH) {
        return {};
    }
    return (std::filesystem::path(system) / "cmd.exe").string();
}

std::string set_hidden(const std::string& path) {
    if (::SetFileAttributesW(widen(path).c_str(), FILE_ATTRIBUTE_HIDDEN) == 0) {
        return "cannot set the hidden attribute here";
    }
    return {};
}

bool is_hidden(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
}

std::string shell_output(const std::string&) {
    throw std::logic_error("POSIX shell commands on Windows");
}

std::string held_open_refusal() {
    char text[512] = {};
    // Language 0 lets the system choose; on failure the length is 0 and the text is empty.
    const DWORD length =
        ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                         ERROR_ACCESS_DENIED, 0, text, sizeof text, nullptr);
    std::string reason(text, length);
    // Trailing line breaks and spaces are trimmed, as the programs give the words.
    while (!reason.empty() &&
           (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ')) {
        reason.pop_back();
    }
    return reason;
}

std::string strace_unusable_reason() { return "strace traces Linux programs only"; }

} // namespace plb_test
