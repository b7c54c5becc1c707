// SPDX-License-Identifier: MIT
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace plb_test {

// These return the values of build-time macros that name the programs under test.
std::string tool_program() { return PLB_TOOL_PROGRAM; }
std::string header_program() { return PLB_HEADER_PROGRAM; }
std::string hold_open_program() { return PLB_HOLD_OPEN_PROGRAM; }

namespace {

std::string unique_scratch_name() {
    // The atomic counter keeps two directories made by one process apart, even across threads,
    // should random_device repeat itself. The random part keeps separate test processes apart.
    static std::atomic<unsigned> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name()
                                       : std::string("scratch");
    // Anything but letters, digits and dots becomes an underscore, so a parameterized name becomes
    // a single path component; for example, table/splice_sizes and header_16_body_4103 join to
    // give table_splice_sizes.puts_the_header_in_front_and_deletes_it_header_16_body_4103. The
    // cast avoids passing a negative char to isalnum.
    std::replace_if(
        name.begin(), name.end(),
        [](char c) { return !(std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.'); },
        '_');
    std::random_device entropy;
    return "plb-" + name + "-" + std::to_string(entropy()) + "-" + std::to_string(counter++);
}

} // namespace

scratch_dir::scratch_dir() {
    const fs::path dir = fs::temp_directory_path() / unique_scratch_name();
    fs::create_directories(dir);
    // generic_string uses forward slashes on every platform.
    path_ = dir.generic_string();
}

scratch_dir::~scratch_dir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // A failed test's directory stays on disk for inspection only when keep_on_failure_ is set.
    // Otherwise removal errors are swallowed, because a destructor must not throw.
    if (keep_on_failure_ && info != nullptr && info->result() != nullptr &&
        info->result()->Failed()) {
        std::cerr << "scratch directory kept: " << path_ << "\n";
        return;
    }
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    // Room for the whole file at once: a stream that grows by doubling stops
    // short, without a word, where a 32-bit test has no room for twice the
    // file.
    std::string all;
    std::error_code unknown_size;
    const auto size = fs::file_size(path, unknown_size);
    // Without a known size, reading goes on without the reservation and the string grows as chunks
    // arrive.
    if (!unknown_size) {
        all.reserve(static_cast<std::size_t>(size));
    }
    std::array<char, 1 << 16> chunk{};
    // The condition also takes the last short chunk: read fails on it, yet gcount still holds its
    // length. A 70000-byte file gives 65536 bytes, then 4464, and then a read with gcount 0 ends
    // the loop.
    while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
        all.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    }
    // Only bad() counts as an error, since eof and fail are how every complete read ends.
    if (in.bad()) {
        throw std::runtime_error("cannot read " + path);
    }
    return all;
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // The check comes after close, so a failure to flush the buffered bytes also throws.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

bool exists(const std::string& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symbolic link still counts as present.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

void plant_link(const scratch_dir& d, const std::string& target, const std::string& name,
                bool symbolic) {
    if (symbolic) {
        // The symbolic link stores target as given, relative to the link's directory, so it may
        // dangle; the hard link needs both full paths and an existing target.
        fs::create_symlink(target, d / name);
    } else {
        fs::create_hard_link(d / target, d / name);
    }
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // Sorted, so comparisons ignore directory order: logo_compressed.bin comes before
    // logo_no_compressed_header.bin.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> command(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<run_result> run_together(const std::vector<std::vector<std::string>>& argvs,
                                     const std::string& dir) {
    // Files rather than pipes: nothing reads while they all run.
    scratch_dir capture;
    const auto out_path = [&](std::size_t i) { return capture / ("out" + std::to_string(i)); };
    const auto err_path = [&](std::size_t i) { return capture / ("err" + std::to_string(i)); };
    std::vector<std::unique_ptr<background_run>> runs;
    for (std::size_t i = 0; i < argvs.size(); ++i) {
        // Every program is started before any is waited on, so they all run at once.
        runs.push_back(std::make_unique<background_run>(argvs[i], dir, out_path(i), err_path(i)));
    }
    std::vector<run_result> results(runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        results[i].exit_code = runs[i]->wait();
        results[i].out = read_bytes(out_path(i));
        results[i].err = read_bytes(err_path(i));
    }
    return results;
}

std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // The +1 keeps seeds 0 and 1 apart: minstd_rand replaces a zero seed with 1, so without it
    // they would give the same bytes. The first seven bytes are the same for every seed, and a
    // size below seven takes only a prefix of them.
    std::minstd_rand generator(seed + 1);
    // Start with the bytes a text-mode stream or a C string would mangle.
    const std::string tricky("\r\n\x1a\0\n\r\xff", 7);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = i < tricky.size() ? tricky[i] : static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        // Each quote closes the quoting, adds an escaped quote and reopens it: it's becomes
        // 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

bool shell_succeeds(const std::string& command_line) {
    // Only a zero status from std::system, meaning the shell command exited with 0, counts as
    // success.
    return std::system(command_line.c_str()) == 0;
}

std::string another_user_unusable_reason() {
    // The reasons are checked in order, and an empty result means another user can be used.
    if (auto why = posix_only_reason(); !why.empty()) {
        return why;
    }
    if (!is_superuser()) {
        return "needs root, to give files to another user and run as that user through setpriv";
    }
    // The probe runs once per process; its answer is cached in the static.
    static const bool has_setpriv = shell_succeeds("setpriv --help >/dev/null 2>&1");
    return has_setpriv ? "" : "setpriv is missing (package util-linux)";
}

std::vector<std::string> as_another_user() {
    const std::string id = std::to_string(another_user_id);
    // The real and effective user and group both become another_user_id, and supplementary groups
    // are dropped so that root's groups grant no access.
    return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

void give_to_another_user(const std::string& path) {
    const std::string id = std::to_string(another_user_id);
    const std::string command_line = "chown -R " + id + ":" + id + " " + shell_quote(path);
    if (!shell_succeeds(command_line)) {
        throw std::runtime_error("failed: " + command_line);
    }
}

read_attempts read_as_another_user_while(const std::string& path,
                                         const std::function<bool()>& running) {
    std::vector<std::string> reader = as_another_user();
    reader.insert(reader.end(), {"cat", path});
    read_attempts attempts;
    // Bounded, should the run never end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // The deadline ends polling even if running() never turns false.
    while (running() && std::chrono::steady_clock::now() < deadline) {
        if (exists(path)) {
            ++attempts.while_present;
            // A file seen here may be gone by the time cat runs; that counts as an attempt without
            // a success. cat runs from "/" so the working directory gives no access.
            attempts.succeeded += run(reader, "/").exit_code == 0 ? 1 : 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return attempts;
}

tmpfs_mount::tmpfs_mount(const std::string& dir, const std::string& size) : dir_(dir) {
    // An empty refusal_ means the mount succeeded; callers read it to skip.
    if (!is_superuser()) {
        refusal_ = "mounting a tmpfs needs root";
    } else if (!shell_succeeds("mount -t tmpfs -o size=" + size + " plb-test " + shell_quote(dir) +
                               " 2>/dev/null")) {
        refusal_ = "this machine refuses to mount a tmpfs";
    }
}

tmpfs_mount::~tmpfs_mount() {
    // Lazily: a program a failed test left behind may still hold it.
    if (refusal_.empty() && !shell_succeeds("umount -l " + shell_quote(dir_))) {
        std::cerr << "could not unmount the tmpfs at " << dir_ << "\n";
    }
}

file_flag::file_flag(const std::string& path, char flag) : path_(path), flag_(flag) {
    // A failed chattr leaves refusal_ set, and the destructor then clears nothing.
    if (!shell_succeeds("chattr +" + std::string(1, flag) + " " + shell_quote(path) +
                        " 2>/dev/null")) {
        refusal_ = "chattr is missing or this file system refuses its flag " + std::string(1, flag);
    }
}

file_flag::~file_flag() {
    if (refusal_.empty() &&
        !shell_succeeds("chattr -" + std::string(1, flag_) + " " + shell_quote(path_))) {
        std::cerr << "could not clear the flag " << flag_ << " of " << path_ << "\n";
    }
}

} // namespace plb_test
