// SPDX-License-Identifier: MIT
#include "parse_logo_bin.h"

#include "messages.h"
#include "pending_file.h"
#include "platform.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace parse_logo_bin {
namespace {

using platform::file;
using platform::file_kind;

failure on_standard_output(failure f) {
    f.on_standard_output = true;
    return f;
}

// Progress lines are only reports: a console that cannot take them changes
// nothing about the files, so their results are not acted on.
void report_progress(int index, const char* path) {
    (void)std::printf("merge file%d_name:%s\r\n", index, path);
}

// The directory that the leading part of a path names.
platform::identity directory_identity(const std::string& path) {
    const std::string prefix = platform::directory_prefix(path.c_str());
    return platform::identify(prefix.empty() ? "." : prefix.c_str());
}

// Whether path is the temporary file's own name, or leads to that name
// through symbolic links: removing a stale temporary file would then delete
// the input. A link at the temporary name that leads to an input is only a
// stale entry: the input keeps its own name and bytes when it goes.
bool leads_to_temp_name(const char* path, const std::string& temp_path) {
    namespace fs = std::filesystem;
    const fs::path temp_name = fs::path(temp_path).filename();
    std::optional<platform::identity> temp_dir; // looked up only when a name matches
    fs::path at = path;
    for (int hops = 0; hops < 40; ++hops) { // as many as the system follows
        if (at.filename() == temp_name) {
            const std::string prefix = platform::directory_prefix(at.string().c_str());
            if (prefix == platform::directory_prefix(temp_path.c_str())) {
                return true; // the very name, whether or not its directory exists
            }
            if (!temp_dir) {
                temp_dir = directory_identity(temp_path);
            }
            if (directory_identity(at.string()) == *temp_dir) {
                return true;
            }
        }
        std::error_code ec;
        if (!fs::is_symlink(at, ec)) {
            return false;
        }
        const fs::path target = fs::read_symlink(at, ec);
        if (ec) {
            return false;
        }
        at = target.is_absolute() ? target : at.parent_path() / target;
    }
    return false;
}

// Where the file system folds case (Windows, and some Linux mounts), another
// spelling of the temporary name is the same entry: clearing the stale
// temporary file would delete the input. A symbolic link at the temporary
// name, or another hard link of the input, is only another way to it.
bool is_temp_entry_by_another_spelling(const char* path, const std::string& temp_path) {
    const auto input = platform::identify(path);
    std::error_code ec;
    return input == platform::identify(temp_path.c_str()) && input.links < 2 &&
           !std::filesystem::is_symlink(temp_path, ec);
}

outcome refuse_temp_file(const char* path, const pending_file& result) {
    if (leads_to_temp_name(path, result.path()) ||
        is_temp_entry_by_another_spelling(path, result.path())) {
        return message("%s is the temporary splice file\r\n", path);
    }
    return std::nullopt;
}

failure not_regular(const char* path) { return message("%s is not a regular file\r\n", path); }

// Only regular files are copied and replaced: a FIFO would hang the run, a
// device be copied without end, a directory be read as nothing.
outcome refuse_non_regular(const char* path) {
    const file_kind kind = platform::kind_of(path);
    if (kind == file_kind::absent || kind == file_kind::regular) {
        return std::nullopt; // a missing file is reported when it is opened
    }
    return not_regular(path);
}

outcome refuse_same_file(const char* first_path, const char* second_path) {
    if (platform::identify(first_path) == platform::identify(second_path)) {
        return message("merge %s and %s failed: same file\r\n", first_path, second_path);
    }
    return std::nullopt;
}

// Large enough that each system call moves plenty of data, small enough that
// memory use stays flat whatever the file sizes.
constexpr std::size_t copy_buffer_size = std::size_t{1} << 20;

// A buffer for copying a file of the given size: no larger than the file
// needs (a logo header is 16 bytes, a whole logo a few kilobytes), and left
// uninitialised, since every byte used is first read into it. Zeroing a
// buffer of the full size cost more than the rest of a small splice.
std::unique_ptr<char[]> copy_buffer_for(std::uint64_t file_size, std::size_t& size) {
    // One byte more than the file, so the read that finds its end is the
    // second and last.
    size =
        file_size < copy_buffer_size ? static_cast<std::size_t>(file_size) + 1 : copy_buffer_size;
    return std::unique_ptr<char[]>(new char[size]); // NOLINT(cppcoreguidelines-owning-memory)
}

// Copies everything from the current position of in to the end of out; the
// size tells how large a buffer that takes, and a file that grows meanwhile
// is still copied whole.
// Plain reads and writes through one buffer: measured here, they beat the
// kernel's copy_file_range, which the 16-byte header leaves copying to an
// unaligned offset.
outcome copy_rest(file& in, const char* in_path, std::uint64_t size, file& out,
                  const char* out_path) {
    std::size_t buffer_size = 0;
    const auto buffer = copy_buffer_for(size, buffer_size);
    for (;;) {
        auto got = platform::read_some(in, buffer.get(), buffer_size);
        if (auto e = check(got.result, read_failed, in_path)) {
            return e;
        }
        if (got.count == 0) {
            return std::nullopt;
        }
        if (auto e =
                check(platform::write_all(out, buffer.get(), got.count), write_failed, out_path)) {
            return e;
        }
    }
}

// Appends the whole file at path to the result, as input index.
outcome append_input(int index, const char* path, pending_file& result) {
    file in;
    if (!platform::open_for_reading(path, in).ok()) {
        // A missing input leaves the temporary file as far as it got.
        result.left_as_it_is();
        return on_standard_output(message("fopen %s failed\r\n", path));
    }
    if (platform::kind_of(in) != file_kind::regular) {
        return not_regular(path);
    }
    const platform::identity input = platform::identify(in);
    if (input == platform::identify(result.out())) {
        return message("%s is the temporary splice file\r\n", path);
    }
    report_progress(index, path);
    if (auto e = copy_rest(in, path, input.size, result.out(), result.path().c_str())) {
        return e;
    }
    return check(in.close(), read_failed, path);
}

using logo_header = std::array<unsigned char, logo_header_size>;

// Reads the first bytes of the source, 0xFF standing for what it lacks, as
// erased flash does.
outcome read_header(const char* source_path, logo_header& header) {
    if (auto e = refuse_non_regular(source_path)) {
        return e;
    }
    file source;
    // Opened for update, as the header tools always have: a source that may
    // not be written to is refused.
    if (!platform::open_for_update(source_path, source).ok()) {
        return message("I couldn't open the file \"%s\"\r\n", source_path);
    }
    if (platform::kind_of(source) != file_kind::regular) {
        return not_regular(source_path);
    }
    header.fill(0xFF);
    std::size_t filled = 0;
    while (filled < header.size()) {
        auto got = platform::read_some(source, header.data() + filled, header.size() - filled);
        // A failed read must not pass for a short source: its header would
        // be made of padding.
        if (auto e = check(got.result, read_failed, source_path)) {
            return e;
        }
        if (got.count == 0) {
            break;
        }
        filled += got.count;
    }
    // Closed before the header path is written: the two may name one file.
    return check(source.close(), read_failed, source_path);
}

failure header_unopenable(const char* header_path) {
    return message("I couldn't open the file \"%s\"\n", header_path);
}

// A device or a FIFO takes the header as it is: there is nothing to replace,
// and nothing of it may be deleted.
outcome write_header_to_device(const char* header_path, const logo_header& header) {
    file out;
    if (!platform::open_for_writing(header_path, out).ok()) {
        return header_unopenable(header_path);
    }
    if (auto e = check(platform::write_all(out, header.data(), header.size()), write_failed,
                       header_path)) {
        return e;
    }
    return check(out.close(), write_failed, header_path);
}

// The replace must not overwrite what an open for writing would refuse: a
// directory, or a file the user may not write.
outcome refuse_unwritable_header(const char* header_path) {
    const file_kind kind = platform::kind_of(header_path);
    if (kind == file_kind::absent) {
        return std::nullopt; // whether one may be made there, creating the result tells
    }
    file probe;
    if (kind != file_kind::regular || !platform::open_for_writing(header_path, probe).ok()) {
        return header_unopenable(header_path);
    }
    (void)probe.close(); // only opened to ask; nothing was written
    return std::nullopt;
}

// Writes the header file whole through a replace: the old header file, or
// the complete new one, whatever happens.
outcome replace_header_file(const char* header_path, const logo_header& header,
                            pending_file& result) {
    if (auto e = refuse_unwritable_header(header_path)) {
        return e;
    }
    if (!result.create().ok()) {
        return header_unopenable(header_path);
    }
    if (auto e = check(platform::write_all(result.out(), header.data(), header.size()),
                       write_failed, result.path().c_str())) {
        return e;
    }
    if (auto e = result.commit()) {
        return e;
    }
    return result.sync_directory();
}

// Writes the failure where it belongs and ends the process: the one place
// where an operation's failure leaves it.
[[noreturn]] void exit_with(const failure& f) {
    // Progress lines first, so that one log of both streams reads in the
    // order things happened.
    (void)std::fflush(stdout);
    (void)std::fputs(f.message.c_str(), f.on_standard_output ? stdout : stderr);
    std::exit(EXIT_FAILURE);
}

// A failure ends the process; a completed change whose durability is in
// doubt is reported, and the run goes on as a success.
void exit_on(const outcome& result) {
    if (!result) {
        return;
    }
    if (!result->completed) {
        exit_with(*result);
    }
    (void)std::fflush(stdout);
    (void)std::fputs(result->message.c_str(), result->on_standard_output ? stdout : stderr);
}

} // namespace

outcome try_merge(const char* first_path, const char* second_path) {
    pending_file result(second_path);
    for (const char* path : {first_path, second_path}) {
        if (auto e = refuse_temp_file(path, result)) {
            return e;
        }
    }
    for (const char* path : {first_path, second_path}) {
        if (auto e = refuse_non_regular(path)) {
            return e;
        }
    }
    if (auto e = refuse_same_file(first_path, second_path)) {
        return e;
    }
    // Found out now, not after the replace: the result beside a header file
    // that stays would be spliced again by a re-run.
    if (auto e = check(platform::removal_refusal(first_path), "%s cannot be deleted: %s\r\n",
                       first_path)) {
        return e;
    }
    // The deletion is made durable in the first file's own directory, which
    // is opened now, before anything changes.
    const std::string first_prefix = platform::directory_prefix(first_path);
    std::optional<platform::directory> first_dir;
    if (first_prefix != platform::directory_prefix(second_path)) {
        first_dir.emplace(platform::open_directory(first_prefix));
    }

    if (!result.create().ok()) {
        return message("I couldn't open the file \"%s\"\n", result.path().c_str());
    }
    const char* const paths[] = {first_path, second_path};
    for (int index = 0; index < 2; ++index) {
        if (auto e = append_input(index, paths[index], result)) {
            return e;
        }
    }
    if (auto e = result.commit()) {
        return e;
    }

    // Only now may the first file go: had the replace failed, its bytes would
    // exist nowhere else. It goes even when the replace may not be durable:
    // the result beside the header file would be spliced again by a re-run.
    outcome unsynced = result.sync_directory();
    if (auto e = check(platform::remove_file(first_path), delete_failed, first_path)) {
        return e;
    }
    if (unsynced) {
        return unsynced;
    }
    const platform::directory& deleted_from = first_dir ? *first_dir : result.directory();
    return check(deleted_from.sync(), delete_failed, first_path);
}

outcome try_create_logo_header_file(const char* source_path, const char* header_path) {
    logo_header header{};
    if (platform::kind_of(header_path) == file_kind::other) {
        if (auto e = read_header(source_path, header)) {
            return e;
        }
        return write_header_to_device(header_path, header);
    }
    pending_file result(header_path);
    for (const char* path : {source_path, header_path}) {
        if (auto e = refuse_temp_file(path, result)) {
            return e;
        }
    }
    if (auto e = read_header(source_path, header)) {
        return e;
    }
    return replace_header_file(header_path, header, result);
}

outcome try_remove_header_info_from_file(const char* path) {
    pending_file result(path);
    if (auto e = refuse_temp_file(path, result)) {
        return e;
    }
    if (auto e = refuse_non_regular(path)) {
        return e;
    }

    file source;
    const bool source_opened = platform::open_for_update(path, source).ok();
    const bool temp_created = result.create().ok();
    if (!source_opened || !temp_created) {
        // An empty temporary file, if one was made, stays.
        result.left_as_it_is();
        return failure{true, "Open the file failure...\r\n"};
    }
    if (platform::kind_of(source) != file_kind::regular) {
        return not_regular(path);
    }
    if (auto e = check(platform::seek_to(source, logo_header_size), read_failed, path)) {
        return e;
    }
    const std::uint64_t size = platform::identify(source).size;
    if (auto e = copy_rest(source, path, size, result.out(), result.path().c_str())) {
        return e;
    }
    if (auto e = check(source.close(), read_failed, path)) {
        return e;
    }
    if (auto e = result.commit()) {
        return e;
    }
    // The cut is done: a re-run would cut again, so a doubt about its
    // durability is only reported.
    outcome unsynced = result.sync_directory();
    if (unsynced) {
        unsynced->completed = true;
    }
    return unsynced;
}

void merge(const char* first_path, const char* second_path) {
    exit_on(try_merge(first_path, second_path));
}

void create_logo_header_file(const char* source_path, const char* header_path) {
    exit_on(try_create_logo_header_file(source_path, header_path));
}

void remove_header_info_from_file(const char* path) {
    exit_on(try_remove_header_info_from_file(path));
}

} // namespace parse_logo_bin
