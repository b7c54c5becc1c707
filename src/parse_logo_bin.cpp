// SPDX-License-Identifier: MIT
#include "parse_logo_bin.h"

#include "messages.h"
#include "pending_file.h"
#include "platform.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace parse_logo_bin {
namespace {

using platform::file;
using platform::file_kind;

// What went wrong, before it is worded: the text that tells it, the names it
// is about, and the system's code where a call failed.
struct fault {
    fault(text what_, std::string path_, std::string other_ = {}, std::error_code code_ = {})
        : what(what_), path(std::move(path_)), other(std::move(other_)), code(code_) {}

    text what;
    std::string path;
    std::string other; // a second name, where the text has one
    std::error_code code;
    bool completed = false; // see failure::completed
};

using problem = std::optional<fault>;

problem on_error(const std::error_code& code, text what, const std::string& path) {
    if (!code) {
        return std::nullopt;
    }
    return fault{what, path, {}, code};
}

// A format of the table, filled in by the C library's formatted output.
// Arguments beyond those the format asks for are evaluated and ignored.
template <typename... Args> std::string formatted(const char* format, Args... args) {
    const int size = std::snprintf(nullptr, 0, format, args...);
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    (void)std::snprintf(text.data(), text.size() + 1, format, args...);
    return text;
}

// The one place where what went wrong becomes words.
failure worded(const fault& f) {
    // The second name where the text has one, otherwise the system's reason.
    const std::string second = !f.other.empty() ? f.other
                               : f.code         ? platform::describe(f.code)
                                                : std::string();
    const text_format& tf = format_of(f.what);
    return failure{tf.on_standard_output, formatted(tf.format, f.path.c_str(), second.c_str()),
                   f.completed};
}

outcome worded(const problem& p) {
    if (!p) {
        return std::nullopt;
    }
    return worded(*p);
}

// Progress lines are only reports: a console that cannot take them changes
// nothing about the files, so their results are not acted on.
void report_progress(int index, const char* path) {
    const text_format& tf = format_of(text::progress);
    platform::write_text(tf.on_standard_output, formatted(tf.format, index, path));
}

text metadata_text(platform::metadata_property property) {
    switch (property) {
    case platform::metadata_property::owner:
        return text::keep_owner_failed;
    case platform::metadata_property::group:
        return text::keep_group_failed;
    case platform::metadata_property::acl:
        return text::keep_acl_failed;
    case platform::metadata_property::permissions:
        return text::keep_permissions_failed;
    case platform::metadata_property::all:
        break;
    }
    return text::keep_metadata_failed;
}

// The step of a durable replace that failed, told as the operation sees it.
fault from_replace(const replace_error& e, const pending_file& result,
                   const std::string& destination) {
    switch (e.step) {
    case replace_step::keep_metadata:
        return fault{metadata_text(e.property), destination, {}, e.code};
    case replace_step::replace:
        return fault{text::replace_failed, destination, {}, e.code};
    case replace_step::sync_directory:
        return fault{text::sync_failed, destination, {}, e.code};
    case replace_step::create:
    case replace_step::write:
    case replace_step::flush:
        break;
    }
    return fault{text::write_failed, result.path(), {}, e.code};
}

problem on_replace_error(const std::optional<replace_error>& e, const pending_file& result,
                         const std::string& destination) {
    if (!e) {
        return std::nullopt;
    }
    return from_replace(*e, result, destination);
}

// Where an operation builds its result: the destination's directory,
// opened before anything is touched, and its lock, waited for so that
// operations on files in one directory take turns, whatever directory they
// were started from.
struct workplace {
    explicit workplace(const char* destination)
        : prefix(platform::directory_prefix(destination)), dir(platform::open_directory(prefix)),
          lock(platform::lock_directory(dir)) {}

    // The temporary file's name as the user finds it: the destination's
    // directory followed by the fixed name.
    std::string temp_path() const { return prefix + temp_file_name; }

    std::string prefix;
    platform::directory dir;
    platform::directory_lock lock;
};

// Creates the file the result is built in. While the lock is held, at the
// shared name: only a crashed run's file, or a link planted there, can stand
// at it then, and it is cleared unopened. Without the lock, runs cannot take
// turns: each builds under a name of its own (the process's id, and a count
// after it where a crashed run of the same id left its file) and never
// touches another run's file. tried is the last name tried.
std::unique_ptr<pending_file> create_result(const workplace& w, const char* destination,
                                            std::string& tried, std::error_code& error) {
    const bool replaces_a_file = platform::kind_of(destination) == file_kind::regular;
    const std::string shared = w.temp_path();
    if (w.lock.held()) {
        tried = shared;
        error = platform::remove_stale(shared.c_str());
        return error ? nullptr : pending_file::create(shared, destination, replaces_a_file, error);
    }
    const std::string own = shared + "." + std::to_string(platform::process_id());
    for (int attempt = 0; attempt < 100; ++attempt) {
        tried = attempt == 0 ? own : own + "-" + std::to_string(attempt);
        auto made = pending_file::create(tried, destination, replaces_a_file, error);
        if (made || !platform::is_name_taken(error)) {
            return made;
        }
    }
    return nullptr;
}

// A failed run leaves the temporary file as far as it got, for whoever looks
// into what went wrong; only ever at the shared name, which the next run
// clears: a private name would stay for good.
void leave_as_it_is(pending_file& result, const workplace& w) {
    if (w.lock.held()) {
        result.leave();
    }
}

platform::identity directory_identity(const std::string& prefix) {
    return platform::identify(prefix.empty() ? "." : prefix.c_str());
}

// Whether path names the temporary file's entry: by its own name, through
// symbolic links, or by another spelling that the file system takes for the
// same entry (case, an 8.3 name). Clearing a stale temporary file would then
// delete the input. A link at the temporary name that leads to an input, or
// another hard link of it, is only another way to the input, which keeps
// its own name and bytes when that entry goes.
bool names_temp_entry(const char* path, const workplace& w) {
    const platform::final_name target = platform::final_name_of(path);
    if (platform::same_leaf(target.leaf, temp_file_name) &&
        (target.directory == w.prefix ||
         directory_identity(target.directory) == directory_identity(w.prefix))) {
        return true; // the very name, whether or not the file exists
    }
    const platform::identity entry =
        platform::identify_entry((target.directory + target.leaf).c_str());
    return entry.links < 2 && entry == platform::identify_entry(w.temp_path().c_str());
}

problem refuse_temp_file(const char* path, const workplace& w) {
    if (names_temp_entry(path, w)) {
        return fault{text::is_temp_file, path};
    }
    return std::nullopt;
}

fault not_regular(const char* path) { return fault{text::not_regular, path}; }

// A name in /dev or /proc, or a link into them (/dev/stdout), is no file on
// disk that could be replaced or deleted: it is refused as a device is, and
// before the directory it is in is opened or locked.
problem refuse_outside_the_file_tree(const char* path) {
    if (platform::is_outside_the_file_tree(path)) {
        return not_regular(path);
    }
    return std::nullopt;
}

// Only regular files are copied and replaced: a FIFO would hang the run, a
// device be copied without end, a directory be read as nothing.
problem refuse_non_regular(const char* path) {
    const file_kind kind = platform::kind_of(path);
    if (kind == file_kind::absent || kind == file_kind::regular) {
        return std::nullopt; // a missing file is reported when it is opened
    }
    return not_regular(path);
}

problem refuse_same_file(const char* first_path, const char* second_path) {
    if (platform::identify(first_path) == platform::identify(second_path)) {
        return fault{text::same_file, first_path, second_path};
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

// Copies everything from the current position of in to the end of the
// result; the size tells how large a buffer that takes, and a file that
// grows meanwhile is still copied whole.
// Plain reads and writes through one buffer: measured here, they beat the
// kernel's copy_file_range, which the 16-byte header leaves copying to an
// unaligned offset.
problem copy_rest(file& in, const char* in_path, std::uint64_t size, pending_file& result,
                  const std::string& destination) {
    std::size_t buffer_size = 0;
    const auto buffer = copy_buffer_for(size, buffer_size);
    for (;;) {
        const auto got = platform::read_some(in, buffer.get(), buffer_size);
        if (auto e = on_error(got.error, text::read_failed, in_path)) {
            return e;
        }
        if (got.count == 0) {
            return std::nullopt;
        }
        if (auto e = on_replace_error(result.write(buffer.get(), got.count), result, destination)) {
            return e;
        }
    }
}

// Appends the whole file at path to the result, as input index.
problem append_input(int index, const char* path, pending_file& result, const workplace& w,
                     const char* destination) {
    file in;
    if (platform::open_for_reading(path, in)) {
        // A missing input leaves the temporary file as far as it got.
        leave_as_it_is(result, w);
        return fault{text::open_failed, path};
    }
    if (platform::kind_of(in) != file_kind::regular) {
        return not_regular(path);
    }
    // The name was looked at before anything was created; the file opened is
    // what counts.
    const platform::identity input = platform::identify(in);
    if (input == platform::identify(result.out())) {
        return fault{text::is_temp_file, path};
    }
    report_progress(index, path);
    if (auto e = copy_rest(in, path, input.size, result, destination)) {
        return e;
    }
    return on_error(in.close(), text::read_failed, path);
}

using logo_header = std::array<unsigned char, logo_header_size>;

// Reads the first bytes of the source, 0xFF standing for what it lacks, as
// erased flash does.
problem read_header(const char* source_path, logo_header& header) {
    if (auto e = refuse_non_regular(source_path)) {
        return e;
    }
    file source;
    // Opened for update, as the header tools always have: a source that may
    // not be written to is refused.
    if (platform::open_for_update(source_path, source)) {
        return fault{text::could_not_open_crlf, source_path};
    }
    if (platform::kind_of(source) != file_kind::regular) {
        return not_regular(source_path);
    }
    header.fill(0xFF);
    std::size_t filled = 0;
    while (filled < header.size()) {
        const auto got =
            platform::read_some(source, header.data() + filled, header.size() - filled);
        // A failed read must not pass for a short source: its header would
        // be made of padding.
        if (auto e = on_error(got.error, text::read_failed, source_path)) {
            return e;
        }
        if (got.count == 0) {
            break;
        }
        filled += got.count;
    }
    // Closed before the header path is written: the two may name one file.
    return on_error(source.close(), text::read_failed, source_path);
}

fault header_unopenable(const char* header_path) {
    return fault{text::could_not_open, header_path};
}

// A device or a FIFO takes the header as it is: there is nothing to replace,
// and nothing of it may be deleted.
problem write_header_to_device(const char* header_path, const logo_header& header) {
    file out;
    if (platform::open_for_writing(header_path, out)) {
        return header_unopenable(header_path);
    }
    if (auto e = on_error(platform::write_all(out, header.data(), header.size()),
                          text::write_failed, header_path)) {
        return e;
    }
    return on_error(out.close(), text::write_failed, header_path);
}

// The replace must not overwrite what an open for writing would refuse: a
// directory, or a file the user may not write.
problem refuse_unwritable_header(const char* header_path) {
    const file_kind kind = platform::kind_of(header_path);
    if (kind == file_kind::absent) {
        return std::nullopt; // whether one may be made there, creating the result tells
    }
    file probe;
    if (kind != file_kind::regular || platform::open_for_writing(header_path, probe)) {
        return header_unopenable(header_path);
    }
    (void)probe.close(); // only opened to ask; nothing was written
    return std::nullopt;
}

// Writes the header file whole through a replace: the old header file, or
// the complete new one, whatever happens.
problem replace_header_file(const char* header_path, const logo_header& header,
                            const workplace& w) {
    if (auto e = refuse_unwritable_header(header_path)) {
        return e;
    }
    std::string tried;
    std::error_code error;
    const auto result = create_result(w, header_path, tried, error);
    if (!result) {
        return header_unopenable(header_path);
    }
    // A name that was free before may name the temporary file now that it
    // exists (an 8.3 name given to it as it was made).
    if (platform::identify(header_path) == platform::identify(result->out())) {
        return fault{text::is_temp_file, header_path};
    }
    if (auto e =
            on_replace_error(result->write(header.data(), header.size()), *result, header_path)) {
        return e;
    }
    if (auto e = on_replace_error(result->commit(), *result, header_path)) {
        return e;
    }
    return on_replace_error(result->sync_directory(w.dir), *result, header_path);
}

problem merge_files(const char* first_path, const char* second_path) {
    for (const char* path : {first_path, second_path}) {
        if (auto e = refuse_outside_the_file_tree(path)) {
            return e;
        }
    }
    const workplace w(second_path);
    for (const char* path : {first_path, second_path}) {
        if (auto e = refuse_temp_file(path, w)) {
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
    if (auto e =
            on_error(platform::removal_refusal(first_path), text::cannot_be_deleted, first_path)) {
        return e;
    }
    // The deletion is made durable in the first file's own directory, which
    // is opened now, before anything changes.
    const std::string first_prefix = platform::directory_prefix(first_path);
    const platform::directory first_dir =
        first_prefix != w.prefix ? platform::open_directory(first_prefix) : platform::directory();
    const platform::directory& deleted_from = first_prefix != w.prefix ? first_dir : w.dir;

    std::string tried;
    std::error_code error;
    const auto result = create_result(w, second_path, tried, error);
    if (!result) {
        return fault{text::could_not_open, tried};
    }
    // Held from now until its deletion, where the system can hold a file;
    // only now, after a stale temporary file was cleared: that may have been
    // another name of it, which the claim would have kept from going.
    platform::removal_claim first_claim;
    if (auto e = on_error(platform::claim_removal(first_path, first_claim), text::cannot_be_deleted,
                          first_path)) {
        return e;
    }
    const char* const paths[] = {first_path, second_path};
    for (int index = 0; index < 2; ++index) {
        if (auto e = append_input(index, paths[index], *result, w, second_path)) {
            return e;
        }
    }
    if (auto e = on_replace_error(result->commit(), *result, second_path)) {
        return e;
    }

    // Only now may the first file go: had the replace failed, its bytes would
    // exist nowhere else. It goes even when the replace may not be durable:
    // the result beside the header file would be spliced again by a re-run.
    problem unsynced = on_replace_error(result->sync_directory(w.dir), *result, second_path);
    if (auto e = on_error(platform::remove_claimed(first_claim), text::delete_failed, first_path)) {
        return e;
    }
    if (unsynced) {
        return unsynced;
    }
    // A directory that could not be opened is made durable through the
    // result, which is on its file system where it is the same directory.
    return on_error(deleted_from.sync(first_prefix == w.prefix ? second_path : nullptr),
                    text::delete_failed, first_path);
}

problem create_header_file(const char* source_path, const char* header_path) {
    logo_header header{};
    // An open descriptor's name (/dev/stdout) is written through, as a
    // device is: what it leads to gets the header.
    if (platform::kind_of(header_path) == file_kind::other ||
        platform::is_outside_the_file_tree(header_path)) {
        if (auto e = read_header(source_path, header)) {
            return e;
        }
        return write_header_to_device(header_path, header);
    }
    const workplace w(header_path);
    for (const char* path : {source_path, header_path}) {
        if (auto e = refuse_temp_file(path, w)) {
            return e;
        }
    }
    if (auto e = read_header(source_path, header)) {
        return e;
    }
    return replace_header_file(header_path, header, w);
}

problem remove_header(const char* path) {
    if (auto e = refuse_outside_the_file_tree(path)) {
        return e;
    }
    const workplace w(path);
    if (auto e = refuse_temp_file(path, w)) {
        return e;
    }
    if (auto e = refuse_non_regular(path)) {
        return e;
    }

    file source;
    const std::error_code source_error = platform::open_for_update(path, source);
    std::string tried;
    std::error_code error;
    const auto result = create_result(w, path, tried, error);
    if (source_error || !result) {
        // An empty temporary file, if one was made, stays.
        if (result) {
            leave_as_it_is(*result, w);
        }
        return fault{text::open_failure, {}};
    }
    if (platform::kind_of(source) != file_kind::regular) {
        return not_regular(path);
    }
    if (platform::identify(source) == platform::identify(result->out())) {
        return fault{text::is_temp_file, path};
    }
    if (auto e = on_error(platform::seek_to(source, logo_header_size), text::read_failed, path)) {
        return e;
    }
    const std::uint64_t size = platform::identify(source).size;
    if (auto e = copy_rest(source, path, size, *result, path)) {
        return e;
    }
    if (auto e = on_error(source.close(), text::read_failed, path)) {
        return e;
    }
    if (auto e = on_replace_error(result->commit(), *result, path)) {
        return e;
    }
    // The cut is done: a re-run would cut again, so a doubt about its
    // durability is only reported.
    problem unsynced = on_replace_error(result->sync_directory(w.dir), *result, path);
    if (unsynced) {
        unsynced->completed = true;
    }
    return unsynced;
}

// Writes what went wrong where it belongs: the one place that does. Progress
// lines first, so that one log of both streams reads in the order things
// happened.
void write_failure(const failure& f) {
    (void)std::fflush(stdout);
    platform::write_text(f.on_standard_output, f.message);
}

// A failure ends the process; a completed change whose durability is in
// doubt is reported, and the run goes on as a success.
void exit_on(const outcome& result) {
    if (!result) {
        return;
    }
    write_failure(*result);
    if (!result->completed) {
        std::exit(EXIT_FAILURE);
    }
}

} // namespace

void handle_interrupts(bool handle) { pending_file::watch_interrupts(handle); }

outcome try_merge(const char* first_path, const char* second_path) {
    return worded(merge_files(first_path, second_path));
}

outcome try_create_logo_header_file(const char* source_path, const char* header_path) {
    return worded(create_header_file(source_path, header_path));
}

outcome try_remove_header_info_from_file(const char* path) { return worded(remove_header(path)); }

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
