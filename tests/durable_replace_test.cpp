// SPDX-License-Identifier: MIT
// Every operation replaces its file through one durable replace built beside
// it: wherever the file is, whoever else runs at the same time, whatever
// stands at its names. Each case runs the real programs from a scratch
// directory and looks at every file they leave.
#include "splice_fixture.h"
#include "strace_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

namespace fs = std::filesystem;

namespace plb_test {
namespace {

using names = std::vector<std::string>;

void sh(const std::string& command_line) {
    ASSERT_TRUE(shell_succeeds(command_line)) << command_line;
}

std::string header_of(const std::string& source) {
    std::string header = source.substr(0, 16);
    header.resize(16, '\xff');
    return header;
}

// --- Built beside its destination -------------------------------------------

// Files laid out below a scratch root; the program starts in one of its
// directories and names the files relative to it.
struct elsewhere_case {
    const char* label;
    std::vector<std::string> args;    // logo_header's
    const char* start_in;             // below the root
    std::vector<std::string> sources; // files laid out, each holding its own pattern
    std::optional<std::uint64_t> file_size_limit;
    const char* err;
    int exit_code;
    const char* changed; // the file that ends up replaced, or "" when nothing changes
    bool extraction;     // changed holds the first source's header, else its own tail
};

class built_elsewhere : public ::testing::TestWithParam<elsewhere_case> {
protected:
    scratch_dir root;
};

TEST_P(built_elsewhere, replaces_the_file_in_its_own_directory) {
    PLB_SKIP_IF(posix_only_reason());
    const auto& c = GetParam();
    std::map<std::string, std::string> before;
    for (std::size_t i = 0; i < c.sources.size(); ++i) {
        fs::create_directories(fs::path(root / c.sources[i]).parent_path());
        before[c.sources[i]] = pattern(100 + i, static_cast<unsigned>(40 + i));
        write_bytes(root / c.sources[i], before[c.sources[i]]);
    }
    fs::create_directories(root / c.start_in);
    run_options options;
    options.file_size_limit = c.file_size_limit;

    const auto r = run(command(header_program(), c.args), root / c.start_in, options);

    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.exit_code);
    auto after = before;
    if (std::string(c.changed).empty()) {
        // nothing changes
    } else if (c.extraction) {
        after[c.changed] = header_of(before.at(c.sources[0]));
    } else {
        after[c.changed] = before.at(c.changed).substr(16);
    }
    std::map<std::string, std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root.path())) {
        if (!e.is_directory()) {
            found[fs::relative(e.path(), root.path()).generic_string()] =
                read_bytes(e.path().string());
        }
    }
    EXPECT_EQ(found, after); // and no temporary file anywhere
}

INSTANTIATE_TEST_SUITE_P(
    table, built_elsewhere,
    ::testing::Values(elsewhere_case{"removal_in_a_subdirectory",
                                     {"remove", "sub/logo.bin"},
                                     ".",
                                     {"sub/logo.bin"},
                                     std::nullopt,
                                     "",
                                     0,
                                     "sub/logo.bin",
                                     false},
                      elsewhere_case{"removal_in_a_sibling_directory",
                                     {"remove", "../sub/logo.bin"},
                                     "here",
                                     {"sub/logo.bin"},
                                     std::nullopt,
                                     "",
                                     0,
                                     "sub/logo.bin",
                                     false},
                      elsewhere_case{"extraction_across_directories",
                                     {"extract", "a/logo.bin", "b/saved.bin"},
                                     ".",
                                     {"a/logo.bin", "b/saved.bin"},
                                     std::nullopt,
                                     "",
                                     0,
                                     "b/saved.bin",
                                     true},
                      elsewhere_case{"extraction_into_a_new_file_elsewhere",
                                     {"extract", "logo.bin", "b/saved.bin"},
                                     ".",
                                     {"logo.bin", "b/keep.bin"},
                                     std::nullopt,
                                     "",
                                     0,
                                     "b/saved.bin",
                                     true},
                      // Messages name the temporary file where the user finds it.
                      elsewhere_case{"write_failure_names_the_temporary_file_there",
                                     {"remove", "sub/logo.bin"},
                                     ".",
                                     {"sub/logo.bin"},
                                     10,
                                     "write sub/logo_temp.bin failed: File too large\r\n",
                                     1,
                                     "",
                                     false},
                      elsewhere_case{"a_temporary_name_elsewhere_is_refused",
                                     {"remove", "sub/logo_temp.bin"},
                                     ".",
                                     {"sub/logo_temp.bin"},
                                     std::nullopt,
                                     "sub/logo_temp.bin is the temporary splice file\r\n",
                                     1,
                                     "",
                                     false}),
    [](const auto& info) { return std::string(info.param.label); });

// A removable stick, a network share: another file system than the one the
// shell stands in. A rename cannot cross file systems, so a temporary file in
// the current directory could never take the file's place.
TEST(built_elsewhere_fs, another_file_system_is_replaced_in_place) {
    PLB_SKIP_IF(posix_only_reason());
    scratch_dir root;
    fs::create_directories(root / "stick");
    const tmpfs_mount stick(root / "stick", "4m");
    PLB_SKIP_IF(stick.refusal());
    const std::string source = pattern(300, 44);
    write_bytes(root / "stick/logo.bin", source);
    write_bytes(root / "stick/saved.bin", pattern(16, 45));

    const auto removed = run(command(header_program(), {"remove", "stick/logo.bin"}), root.path());
    const auto extracted =
        run(command(header_program(), {"extract", "stick/saved.bin", "here.bin"}), root.path());
    const auto back =
        run(command(header_program(), {"extract", "here.bin", "stick/saved.bin"}), root.path());

    const std::string after = read_bytes(root / "stick/logo.bin");
    const names on_stick = entries(root / "stick");
    EXPECT_EQ(removed.err, "");
    EXPECT_EQ(removed.exit_code, 0);
    EXPECT_EQ(after, source.substr(16));
    EXPECT_EQ(extracted.exit_code, 0);
    EXPECT_EQ(read_bytes(root / "here.bin"), pattern(16, 45));
    EXPECT_EQ(back.exit_code, 0);
    EXPECT_EQ(on_stick, (names{"logo.bin", "saved.bin"}));
}

// The shell may stand in a directory the user cannot write to: only the
// file's own directory has to be writable.
TEST(built_elsewhere_fs, a_read_only_current_directory_is_no_obstacle) {
    PLB_SKIP_IF(another_user_unusable_reason());
    scratch_dir root;
    fs::create_directories(root / "ro");
    fs::create_directories(root / "work");
    const std::string source = pattern(200, 46);
    write_bytes(root / "work/logo.bin", source);
    give_to_another_user(root.path());
    fs::permissions(root / "ro", static_cast<fs::perms>(0555));
    run_options options;
    options.prefix = as_another_user();

    const auto removed =
        run(command(header_program(), {"remove", "../work/logo.bin"}), root / "ro", options);
    const auto extracted =
        run(command(header_program(), {"extract", "../work/logo.bin", "../work/saved.bin"}),
            root / "ro", options);

    EXPECT_EQ(removed.out, "");
    EXPECT_EQ(removed.err, "");
    EXPECT_EQ(removed.exit_code, 0);
    EXPECT_EQ(extracted.err, "");
    EXPECT_EQ(extracted.exit_code, 0);
    EXPECT_EQ(read_bytes(root / "work/logo.bin"), source.substr(16));
    EXPECT_EQ(read_bytes(root / "work/saved.bin"), header_of(source.substr(16)));
    EXPECT_EQ(entries(root / "work"), (names{"logo.bin", "saved.bin"}));
    EXPECT_EQ(entries(root / "ro"), names{});
}

// --- Taking turns --------------------------------------------------------------

// A splice slowed down at its syncs holds its directory's lock; a removal of
// the same file started from elsewhere must wait for it, then cut the header
// the splice put in front. The removal's lock call is timed: a long wait in
// it shows that the removal came while the splice held the lock, and the
// run is tried again, a bounded number of times, until it did.
TEST(taking_turns, operations_on_one_file_take_turns_from_any_directory) {
    PLB_SKIP_IF(posix_only_reason());
    PLB_SKIP_IF(strace_unusable_reason());
    constexpr int attempts = 3;
    constexpr double waited_for_the_lock = 0.1; // seconds; a free lock takes microseconds
    double lock_wait = 0;
    for (int attempt = 1; attempt <= attempts && lock_wait < waited_for_the_lock; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        scratch_dir root;
        scratch_dir record;
        fs::create_directories(root / "sub");
        const std::string header = pattern(16, 47);
        const std::string body = pattern(5000, 48);
        write_bytes(root / ("sub/" + first_name), header);
        write_bytes(root / ("sub/" + second_name), body);

        std::vector<std::string> slowed = strace_delaying("fsync", 300000);
        slowed.push_back(tool_program());
        background_run splice(slowed, root / "sub");
        // The splice holds the lock once its temporary file exists.
        for (int waited = 0; waited < 3000 && !exists(root / ("sub/" + temp_name)); ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(exists(root / ("sub/" + temp_name))) << "the slowed splice never started";
        run_options timed;
        timed.prefix = strace_timing("^(flock|fcntl(64)?)$", record / "lock.txt");
        const auto removed =
            run(command(header_program(), {"remove", "sub/" + second_name}), root.path(), timed);

        EXPECT_EQ(splice.wait(), 0);
        EXPECT_EQ(removed.err, "");
        EXPECT_EQ(removed.exit_code, 0);
        EXPECT_EQ(read_bytes(root / ("sub/" + second_name)), body);
        EXPECT_EQ(entries(root / "sub"), names{second_name});
        lock_wait = longest_call_seconds(read_bytes(record / "lock.txt"));
    }
    EXPECT_GE(lock_wait, waited_for_the_lock)
        << "the removal never came while the splice held the lock, in " << attempts << " attempts";
}

// Where the directory cannot be opened (written but not read), there is no
// lock: runs overlap. Each builds under a name of its own, so none ever puts
// another's half-written file in place: the header is spliced in once, and
// nothing stays behind.
TEST(taking_turns, without_a_lock_overlapping_runs_lose_nothing) {
    PLB_SKIP_IF(another_user_unusable_reason());
    PLB_SKIP_IF(strace_unusable_reason());
    const std::string header = pattern(16, 49);
    const std::string body = pattern(20000, 50);
    std::vector<std::string> slowed = strace_delaying("write", 20000);
    slowed.push_back(tool_program());
    std::vector<std::string> argv = as_another_user();
    argv.insert(argv.end(), slowed.begin(), slowed.end());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        scratch_dir d;
        lay_out_pair(d, header, body);
        give_to_another_user(d.path());
        fs::permissions(d.path(), static_cast<fs::perms>(0300));

        const auto results = run_together({argv, argv}, d.path());

        fs::permissions(d.path(), fs::perms::owner_all);
        int completed = 0;
        for (const auto& r : results) {
            completed += r.exit_code == 0 ? 1 : 0;
            if (r.exit_code != 0) {
                // Overlapped: the other run deleted the header file first.
                EXPECT_TRUE(r.err == "delete logo_no_compressed_header.bin failed: No such file "
                                     "or directory\r\n" ||
                            r.out.find("fopen logo_no_compressed_header.bin failed") !=
                                std::string::npos)
                    << r.out << r.err;
            }
        }
        EXPECT_GE(completed, 1);
        // Once, or twice where a run read the other's result as its input:
        // never less than the header before the body.
        const std::string once = header + body;
        const std::string result = read_bytes(d / second_name);
        EXPECT_TRUE(result == once || result == header + once);
        EXPECT_EQ(entries(d.path()), names{second_name});
    }
}

// --- Extraction ----------------------------------------------------------------

// What stands at the header path before an extraction whose write fails.
struct header_target {
    const char* label;
    const char* planted; // "file", "link" (a symbolic link to old.bin), "same" (the source)
};

class failed_extractions : public ::testing::TestWithParam<header_target> {
protected:
    scratch_dir dir;
};

TEST_P(failed_extractions, leave_the_old_header_file_as_it_was) {
    PLB_SKIP_IF(posix_only_reason());
    const std::string planted = GetParam().planted;
    const std::string source = pattern(500, 51);
    const std::string old_header = pattern(16, 52);
    write_bytes(dir / "logo.bin", source);
    std::string header_path = "saved.bin";
    if (planted == "file") {
        write_bytes(dir / "saved.bin", old_header);
    } else if (planted == "link") {
        write_bytes(dir / "old.bin", old_header);
        plant_link(dir, "old.bin", "saved.bin", true);
    } else {
        header_path = "logo.bin";
    }
    const names before = entries(dir.path());
    run_options options;
    options.file_size_limit = 10; // the write of the 16 bytes fails

    const auto r =
        run(command(header_program(), {"extract", "logo.bin", header_path}), dir.path(), options);

    EXPECT_EQ(r.err, "write logo_temp.bin failed: File too large\r\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_bytes(dir / "logo.bin"), source);
    EXPECT_EQ(entries(dir.path()), before);
    if (planted != "same") {
        EXPECT_EQ(read_bytes(dir / "saved.bin"), old_header);
    }
}

INSTANTIATE_TEST_SUITE_P(table, failed_extractions,
                         ::testing::Values(header_target{"onto_a_file", "file"},
                                           header_target{"through_a_symbolic_link", "link"},
                                           header_target{"onto_the_source_itself", "same"}),
                         [](const auto& info) { return std::string(info.param.label); });

// An interrupt while the header is on its way leaves the old header file.
TEST(extraction, an_interrupt_before_the_replace_keeps_the_old_header) {
    PLB_SKIP_IF(posix_only_reason());
    PLB_SKIP_IF(strace_unusable_reason());
    scratch_dir dir;
    const std::string old_header = pattern(16, 53);
    write_bytes(dir / "logo.bin", pattern(100, 54));
    write_bytes(dir / "saved.bin", old_header);
    const auto calls =
        trace_calls(command(header_program(), {"extract", "logo.bin", "saved.bin"}), dir.path());
    write_bytes(dir / "saved.bin", old_header);
    const auto at = locate(calls, {"write", "", "\"logo_temp.bin\""});
    ASSERT_NE(at.invocation, 0);
    auto argv = strace_signalling(at, "SIGINT");
    argv.push_back(header_program());
    argv.insert(argv.end(), {"extract", "logo.bin", "saved.bin"});

    const auto r = run(argv, dir.path());

    EXPECT_EQ(r.exit_code, 130);
    EXPECT_EQ(read_bytes(dir / "saved.bin"), old_header);
    EXPECT_EQ(entries(dir.path()), (names{"logo.bin", "saved.bin"}));
}

// A device, or a link to one, takes the 16 bytes as they are; nothing there
// is replaced or deleted.
TEST(extraction, a_device_is_written_to_as_it_is) {
    PLB_SKIP_IF(posix_only_reason());
    scratch_dir dir;
    write_bytes(dir / "logo.bin", pattern(100, 55));
    fs::create_symlink("/dev/null", dir / "null.bin");
    for (const char* header_path : {"/dev/null", "null.bin"}) {
        SCOPED_TRACE(header_path);

        const auto r =
            run(command(header_program(), {"extract", "logo.bin", header_path}), dir.path());

        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(fs::is_character_file("/dev/null"));
        EXPECT_TRUE(fs::is_symlink(dir / "null.bin"));
        EXPECT_EQ(entries(dir.path()), (names{"logo.bin", "null.bin"}));
    }
}

TEST(extraction, a_fifo_hands_the_header_to_its_reader) {
    PLB_SKIP_IF(posix_only_reason());
    scratch_dir dir;
    const std::string source = pattern(100, 56);
    write_bytes(dir / "logo.bin", source);
    sh("mkfifo " + shell_quote(dir / "pipe"));
    background_run reader({"sh", "-c", "cat pipe >got.bin"}, dir.path());

    const auto r = run(command(header_program(), {"extract", "logo.bin", "pipe"}), dir.path());

    EXPECT_EQ(reader.wait(), 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_bytes(dir / "got.bin"), header_of(source));
    EXPECT_EQ(fs::status(dir / "pipe").type(), fs::file_type::fifo);
}

// A replace must not overwrite what an open for writing would have refused;
// such a header path is refused as it always was, with nothing created.
struct refused_header {
    const char* label;
    const char* header_path;
    std::function<void(const scratch_dir&)> set_up;
};

class refused_headers : public ::testing::TestWithParam<refused_header> {
protected:
    scratch_dir dir;
};

TEST_P(refused_headers, are_refused_with_nothing_created) {
    PLB_SKIP_IF(another_user_unusable_reason());
    const auto& c = GetParam();
    write_bytes(dir / "logo.bin", pattern(100, 57));
    c.set_up(dir);
    give_to_another_user(dir / "logo.bin");
    const names before = entries(dir.path());
    run_options options;
    options.prefix = as_another_user();

    const auto r =
        run(command(header_program(), {"extract", "logo.bin", c.header_path}), dir.path(), options);

    EXPECT_EQ(r.err, "I couldn't open the file \"" + std::string(c.header_path) + "\"\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(entries(dir.path()), before);
    sh("chmod -R u+rwx " + shell_quote(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(
    table, refused_headers,
    ::testing::Values(refused_header{"a_directory", "saved.bin",
                                     [](const scratch_dir& d) {
                                         fs::create_directory(d / "saved.bin");
                                         give_to_another_user(d.path());
                                     }},
                      refused_header{"a_file_the_user_may_not_write", "saved.bin",
                                     [](const scratch_dir& d) {
                                         write_bytes(d / "saved.bin", pattern(16, 58));
                                         give_to_another_user(d.path());
                                         fs::permissions(d / "saved.bin",
                                                         static_cast<fs::perms>(0444));
                                     }},
                      refused_header{"a_new_file_where_the_user_may_not_write", "ro/saved.bin",
                                     [](const scratch_dir& d) {
                                         fs::create_directory(d / "ro");
                                         give_to_another_user(d.path());
                                         fs::permissions(d / "ro", static_cast<fs::perms>(0555));
                                     }},
                      // Writable itself, but no replace can be built beside it.
                      refused_header{"a_file_in_a_directory_the_user_may_not_write", "ro/saved.bin",
                                     [](const scratch_dir& d) {
                                         fs::create_directory(d / "ro");
                                         write_bytes(d / "ro/saved.bin", pattern(16, 59));
                                         give_to_another_user(d.path());
                                         fs::permissions(d / "ro", static_cast<fs::perms>(0555));
                                     }}),
    [](const auto& info) { return std::string(info.param.label); });

// --- Only regular files ---------------------------------------------------------

struct non_regular {
    const char* label;
    const char* kind;              // "directory", "fifo", "device" (a link to /dev/zero)
    std::vector<std::string> args; // empty: the splice tool
    const char* name;              // the name that stands for something else
    const char* out;
    const char* err;
};

class non_regular_files : public splice_fixture,
                          public ::testing::WithParamInterface<non_regular> {};

TEST_P(non_regular_files, are_refused_before_anything_is_created) {
    const auto& c = GetParam();
    if (std::string(c.kind) != "directory") {
        PLB_SKIP_IF(posix_only_reason());
    }
    lay_out();
    write_bytes(dir / "logo.bin", pattern(100, 60));
    fs::remove(dir / c.name);
    if (std::string(c.kind) == "directory") {
        fs::create_directory(dir / c.name);
    } else if (std::string(c.kind) == "fifo") {
        sh("mkfifo " + shell_quote(dir / c.name));
    } else {
        fs::create_symlink("/dev/zero", dir / c.name);
    }
    const names before = entries(dir.path());

    const auto r = c.args.empty() ? run_tool() : run(command(header_program(), c.args), dir.path());

    EXPECT_EQ(r.out, console_text(c.out));
    EXPECT_EQ(r.err, console_text(c.err));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(entries(dir.path()), before);
    if (std::string(c.name) != first_name) {
        EXPECT_EQ(read_bytes(dir / first_name), header);
    }
    if (std::string(c.name) != second_name) {
        EXPECT_EQ(read_bytes(dir / second_name), body);
    }
}

const char* const begin_only = "begin alignment and splice file\r\n";

INSTANTIATE_TEST_SUITE_P(
    table, non_regular_files,
    ::testing::Values(non_regular{"splice_header_directory",
                                  "directory",
                                  {},
                                  "logo_no_compressed_header.bin",
                                  begin_only,
                                  "logo_no_compressed_header.bin is not a regular file\r\n"},
                      non_regular{"splice_body_directory",
                                  "directory",
                                  {},
                                  "logo_compressed.bin",
                                  begin_only,
                                  "logo_compressed.bin is not a regular file\r\n"},
                      non_regular{"splice_header_fifo",
                                  "fifo",
                                  {},
                                  "logo_no_compressed_header.bin",
                                  begin_only,
                                  "logo_no_compressed_header.bin is not a regular file\r\n"},
                      non_regular{"splice_body_fifo",
                                  "fifo",
                                  {},
                                  "logo_compressed.bin",
                                  begin_only,
                                  "logo_compressed.bin is not a regular file\r\n"},
                      non_regular{"splice_header_device",
                                  "device",
                                  {},
                                  "logo_no_compressed_header.bin",
                                  begin_only,
                                  "logo_no_compressed_header.bin is not a regular file\r\n"},
                      non_regular{"removal_fifo",
                                  "fifo",
                                  {"remove", "logo.bin"},
                                  "logo.bin",
                                  "",
                                  "logo.bin is not a regular file\r\n"},
                      non_regular{"removal_device",
                                  "device",
                                  {"remove", "logo.bin"},
                                  "logo.bin",
                                  "",
                                  "logo.bin is not a regular file\r\n"},
                      non_regular{"extraction_source_fifo",
                                  "fifo",
                                  {"extract", "logo.bin", "h.bin"},
                                  "logo.bin",
                                  "",
                                  "logo.bin is not a regular file\r\n"},
                      non_regular{"extraction_source_device",
                                  "device",
                                  {"extract", "logo.bin", "h.bin"},
                                  "logo.bin",
                                  "",
                                  "logo.bin is not a regular file\r\n"}),
    [](const auto& info) { return std::string(info.param.label); });

// --- A header file that cannot be deleted ---------------------------------------

// Found out before the replace: the result beside a header file that stays
// is the state in which a re-run splices twice.
struct undeletable {
    const char* label;
    char flag;          // chattr's flag on the header file, or 0
    const char* set_up; // shell commands run in the directory as root, or ""
    bool as_another_user;
    const char* reason;
};

class undeletable_header_files : public splice_fixture,
                                 public ::testing::WithParamInterface<undeletable> {};

TEST_P(undeletable_header_files, are_refused_before_anything_changes) {
    const auto& c = GetParam();
    PLB_SKIP_IF(another_user_unusable_reason());
    lay_out();
    // Cleared before the scratch directory goes, whatever fails.
    std::optional<file_flag> flag;
    if (c.flag != 0) {
        flag.emplace(dir / first_name, c.flag);
        PLB_SKIP_IF(flag->refusal());
    }
    if (*c.set_up != '\0') {
        sh("cd " + shell_quote(dir.path()) + " && " + c.set_up);
    }
    run_options options;
    if (c.as_another_user) {
        options.prefix = as_another_user();
    }

    const auto r = run_tool({}, options);

    EXPECT_EQ(r.out, begin_line);
    EXPECT_EQ(r.err, first_name + " cannot be deleted: " + c.reason + "\r\n");
    EXPECT_EQ(r.exit_code, 1);
    expect_inputs_unchanged();
    EXPECT_EQ(entries(dir.path()), (names{second_name, first_name}));
}

INSTANTIATE_TEST_SUITE_P(
    table, undeletable_header_files,
    ::testing::Values(undeletable{"immutable", 'i', "", false, "Operation not permitted"},
                      undeletable{"append_only", 'a', "", false, "Operation not permitted"},
                      // As in /tmp: the directory and the header file are root's, the
                      // user's own logo file may be replaced, but root's file not deleted.
                      undeletable{"another_users_file_in_a_sticky_directory", 0,
                                  "chmod 1777 . && chown 65534:65534 logo_compressed.bin && "
                                  "chmod 644 logo_no_compressed_header.bin",
                                  true, "Operation not permitted"}),
    [](const auto& info) { return std::string(info.param.label); });

// --- The truth after a completed change ------------------------------------------

// A directory that may be written but not read cannot be opened for its
// sync: the cut goes on without it, and ends as a success, since a re-run
// would cut again.
TEST(completed_changes, a_removal_in_an_unreadable_directory_succeeds_once) {
    PLB_SKIP_IF(another_user_unusable_reason());
    scratch_dir root;
    fs::create_directories(root / "sub");
    fs::create_directories(root / "here");
    const std::string source = pattern(300, 61);
    write_bytes(root / "sub/f.bin", source);
    give_to_another_user(root.path());
    fs::permissions(root / "sub", static_cast<fs::perms>(0300));
    run_options options;
    options.prefix = as_another_user();

    const auto r =
        run(command(header_program(), {"remove", "../sub/f.bin"}), root / "here", options);

    fs::permissions(root / "sub", fs::perms::owner_all);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_bytes(root / "sub/f.bin"), source.substr(16));
    EXPECT_EQ(entries(root / "sub"), names{"f.bin"});
}

// The cut is in place when the directory's sync fails: said, but not a
// failure that would invite a second cut.
TEST(completed_changes, a_failed_sync_after_a_removal_is_reported_as_done) {
    PLB_SKIP_IF(posix_only_reason());
    PLB_SKIP_IF(strace_unusable_reason());
    scratch_dir dir;
    const std::string source = pattern(300, 62);
    const auto lay_out = [&](const scratch_dir& d) { write_bytes(d / "f.bin", source); };

    const auto r = run_failing_at(command(header_program(), {"remove", "f.bin"}), dir, lay_out,
                                  {"fsync", "", "rename("}, "EIO");

    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "sync f.bin failed: Input/output error\r\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_bytes(dir / "f.bin"), source.substr(16));
}

// --- Metadata never widens access ---------------------------------------------

std::string acl_of(const std::string& path) {
    return shell_output("getfacl -cp " + shell_quote(path) + " 2>/dev/null");
}

std::string mode_of(const std::string& path) {
    return shell_output("stat -c %a " + shell_quote(path));
}

std::string setfacl_missing_reason() {
    return shell_succeeds("setfacl --help >/dev/null 2>&1") ? ""
                                                            : "setfacl is missing (package acl)";
}

// Gives dir a default ACL entry; empty when done, otherwise why not.
std::string default_acl_refusal(const std::string& dir, const std::string& entry) {
    return shell_succeeds("setfacl -d -m " + entry + " " + shell_quote(dir) + " 2>/dev/null")
               ? ""
               : "this file system has no ACLs";
}

// A directory whose default ACL lets another user in: the replaced file has
// exactly the access ACL its destination had, or none.
struct acl_case {
    const char* label;
    const char* destination_acl; // setfacl -m argument, or "" for none
};

class exact_acls : public ::testing::TestWithParam<acl_case> {
protected:
    scratch_dir dir;
};

TEST_P(exact_acls, the_result_has_the_destinations_acl_and_no_inherited_one) {
    PLB_SKIP_IF(posix_only_reason());
    PLB_SKIP_IF(setfacl_missing_reason());
    const auto& c = GetParam();
    lay_out_pair(dir, pattern(16, 63), pattern(100, 64));
    const std::string destination = dir / second_name;
    fs::permissions(destination, static_cast<fs::perms>(0640));
    PLB_SKIP_IF(default_acl_refusal(dir.path(), "u:65534:rw"));
    if (*c.destination_acl != '\0') {
        sh("setfacl -m " + shell_quote(c.destination_acl) + " " + shell_quote(destination));
    }
    const std::string acl_before = acl_of(destination);
    const std::string mode_before = mode_of(destination);

    const auto r = run(command(tool_program()), dir.path());

    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(acl_of(destination), acl_before);
    EXPECT_EQ(mode_of(destination), mode_before);
}

INSTANTIATE_TEST_SUITE_P(table, exact_acls,
                         ::testing::Values(acl_case{"none", ""},
                                           acl_case{"a_named_user", "u:1234:r"},
                                           acl_case{"a_user_shut_out", "u:65534:-"}),
                         [](const auto& info) { return std::string(info.param.label); });

// The ACL is in place before any bit is widened: while the slowed ACL calls
// run, the user the destination shuts out cannot open the temporary file.
// Tried again, a bounded number of times, until the temporary file was seen.
TEST(exact_acls_timing, a_shut_out_user_never_reads_the_temporary_file) {
    PLB_SKIP_IF(another_user_unusable_reason());
    PLB_SKIP_IF(strace_unusable_reason());
    PLB_SKIP_IF(setfacl_missing_reason());
    {
        const scratch_dir probe;
        PLB_SKIP_IF(default_acl_refusal(probe.path(), "u:65534:r"));
    }
    std::string before;
    splice_watched_by_another_user(
        [&](const scratch_dir& dir) {
            lay_out_pair(dir, pattern(16, 65), pattern(100, 66));
            fs::permissions(dir.path(), static_cast<fs::perms>(0755));
            ASSERT_EQ(default_acl_refusal(dir.path(), "u:65534:r"), "");
            // Readable by all but that user.
            fs::permissions(dir / second_name, static_cast<fs::perms>(0644));
            sh("setfacl -m u:65534:- " + shell_quote(dir / second_name));
            before = acl_of(dir / second_name);
        },
        "fsetxattr,fremovexattr,fchmod", 200000,
        [&](const scratch_dir& dir, int exit_code) {
            EXPECT_EQ(exit_code, 0);
            EXPECT_EQ(acl_of(dir / second_name), before);
        });
}

} // namespace
} // namespace plb_test
