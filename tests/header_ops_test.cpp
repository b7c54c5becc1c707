// SPDX-License-Identifier: MIT
// The header operations through the logo_header program, in a scratch
// directory per case.
#include "strace_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace plb_test {
namespace {

using names = std::vector<std::string>;

// The program is always run on these names in each case's scratch directory; logo_temp.bin is the
// file it writes beside the destination before replacing it, so tests that leave it behind, plant
// it or refuse it all use this name.
const std::string source_name = "logo.bin";
const std::string header_name = "logo_header.bin";
const std::string temp_name = "logo_temp.bin";

// Builds the header that extraction must produce: at most the first 16 bytes, then padded with
// 0xFF up to 16. For example, a 10-byte source gives its 10 bytes and six 0xFF, and an empty one
// gives sixteen 0xFF; a longer source is cut by substr, so resize only ever grows.
std::string expected_header(const std::string& source) {
    std::string header = source.substr(0, 16);
    header.resize(16, '\xff');
    return header;
}

// What removal must leave: everything after byte 16, or nothing for sources of 16 bytes or fewer.
// The size check keeps substr from throwing on sources shorter than 16.
std::string expected_trimmed(const std::string& source) {
    return source.size() > 16 ? source.substr(16) : std::string();
}

// Each test gets its own fresh scratch directory, and run_header runs logo_header with its working
// directory there.
class header_ops : public ::testing::Test {
protected:
    scratch_dir dir;

    // The options, such as a command prefix or a file-size limit, are passed through to run
    // unchanged.
    run_result run_header(const std::vector<std::string>& args,
                          const run_options& options = {}) const {
        return run(command(header_program(), args), dir.path(), options);
    }
};

// The same fixture, run once per source size from the table below.
class header_ops_sizes : public header_ops, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(header_ops_sizes, extraction_copies_the_first_16_bytes_padded_with_ff) {
    const std::string source = pattern(GetParam(), 11);
    write_bytes(dir / source_name, source);

    const auto r = run_header({"extract", source_name, header_name});

    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    // The source must also stay as it was, and only the header may be added: no temporary file may
    // be left in the directory.
    EXPECT_EQ(read_bytes(dir / header_name), expected_header(source));
    EXPECT_EQ(read_bytes(dir / source_name), source);
    EXPECT_EQ(entries(dir.path()), (names{source_name, header_name}));
}

TEST_P(header_ops_sizes, removal_cuts_the_first_16_bytes_in_place) {
    const std::string source = pattern(GetParam(), 12);
    write_bytes(dir / source_name, source);

    const auto r = run_header({"remove", source_name});

    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    // Removal rewrites the file under its own name, so afterwards the directory holds that one
    // entry and nothing else.
    EXPECT_EQ(read_bytes(dir / source_name), expected_trimmed(source));
    EXPECT_EQ(entries(dir.path()), names{source_name});
}

// The sizes cover empty, short, just under, at and just over 16 bytes, plus (3 << 20) + 3 =
// 3145731 bytes for a large source.
INSTANTIATE_TEST_SUITE_P(table, header_ops_sizes,
                         ::testing::Values(0, 1, 10, 15, 16, 17, (3U << 20) + 3),
                         [](const auto& info) { return "size_" + std::to_string(info.param); });

// "./logo.bin" names the source by another spelling, and the source ends up replaced by its own
// header: the 10-byte case is padded with six 0xFF, and the 40-byte case is cut to 16 bytes.
TEST_F(header_ops, header_path_naming_the_source_leaves_it_holding_its_header) {
    for (const std::size_t size : {10U, 40U}) {
        SCOPED_TRACE(size);
        const std::string source = pattern(size, 13);
        write_bytes(dir / source_name, source);

        const auto r = run_header({"extract", source_name, "./" + source_name});

        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_bytes(dir / source_name), expected_header(source));
    }
}

// Root ignores permission bits, so there the refusal is shown as an
// unprivileged user.
TEST_F(header_ops, read_only_source_is_refused_by_both) {
    const std::string source = pattern(40, 14);
    write_bytes(dir / source_name, source);
    // Mode 0444, so that opening the file for writing is refused.
    const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    fs::permissions(dir / source_name, read_only);
    run_options options;
    if (is_superuser()) {
        PLB_SKIP_IF(another_user_unusable_reason());
        options.prefix = as_another_user();
        // The other user must be able to enter and write in the directory, so that the refusal can
        // only come from the file's own bits.
        fs::permissions(dir.path(), fs::perms::all);
    } else if (std::ofstream(dir / source_name, std::ios::app)) {
        fs::permissions(dir / source_name, fs::perms::owner_all);
        GTEST_SKIP() << "this system lets a read-only file be opened for writing here (as Wine "
                        "does when run as root)";
    }

    const auto extracted = run_header({"extract", source_name, header_name}, options);

    EXPECT_EQ(extracted.out, "");
    // Extraction is refused too, because the program opens its source for reading and writing (the
    // injected faults below match the open of "logo.bin" with O_RDWR).
    EXPECT_EQ(extracted.err, console_text("I couldn't open the file \"logo.bin\"\r\n"));
    EXPECT_EQ(extracted.exit_code, 1);
    EXPECT_EQ(entries(dir.path()), names{source_name});

    const auto trimmed = run_header({"remove", source_name}, options);

    // Removal reports this refusal on standard output, not on standard error.
    EXPECT_EQ(trimmed.out, console_text("Open the file failure...\r\n"));
    EXPECT_EQ(trimmed.err, "");
    EXPECT_EQ(trimmed.exit_code, 1);
    EXPECT_EQ(read_bytes(dir / source_name), source);
    // Removal has already created an empty temporary file when the source refuses to open, and
    // that file is left behind.
    EXPECT_EQ(read_bytes(dir / temp_name), "");
    fs::permissions(dir / source_name, fs::perms::owner_all); // so it can be cleaned up
}

// One way of failing to open: out and err hold the text that is expected on each stream, and
// temp_is_directory puts a directory where the temporary file would go.
struct open_failure {
    const char* label;
    std::vector<std::string> args;
    bool temp_is_directory;
    const char* out;
    const char* err;
    names left; // besides the source, which stays as it was
};

class open_failures : public header_ops, public ::testing::WithParamInterface<open_failure> {};

TEST_P(open_failures, are_reported_on_their_streams) {
    const auto& c = GetParam();
    const std::string source = pattern(40, 15);
    write_bytes(dir / source_name, source);
    if (c.temp_is_directory) {
        fs::create_directory(dir / temp_name);
    }

    const auto r = run_header(c.args);

    EXPECT_EQ(r.out, console_text(c.out));
    EXPECT_EQ(r.err, console_text(c.err));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_bytes(dir / source_name), source);
    // The expected listing is sorted here so that it can be compared with entries.
    names left = c.left;
    left.push_back(source_name);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(entries(dir.path()), left);
    // A temporary file that is left behind as a regular file must be empty; a directory laid out
    // in its place is not read.
    if (exists(dir / temp_name) && !c.temp_is_directory) {
        EXPECT_EQ(read_bytes(dir / temp_name), "");
    }
}

// The unopenable header path expects a message ending in a bare \n, where the others end in \r\n.
// Both removal rows leave logo_temp.bin: the missing source leaves an empty file, and the other
// leaves the directory that kept the file from being made.
INSTANTIATE_TEST_SUITE_P(
    table, open_failures,
    ::testing::Values(open_failure{"missing_source",
                                   {"extract", "missing.bin", header_name},
                                   false,
                                   "",
                                   "I couldn't open the file \"missing.bin\"\r\n",
                                   {}},
                      open_failure{"unopenable_header_path",
                                   {"extract", source_name, "no_such_dir/h.bin"},
                                   false,
                                   "",
                                   "I couldn't open the file \"no_such_dir/h.bin\"\n",
                                   {}},
                      open_failure{"removal_from_missing_file",
                                   {"remove", "missing.bin"},
                                   false,
                                   "Open the file failure...\r\n",
                                   "",
                                   {temp_name}},
                      open_failure{"removal_without_a_temp_file",
                                   {"remove", source_name},
                                   true,
                                   "Open the file failure...\r\n",
                                   "",
                                   {temp_name}}),
    [](const auto& info) { return std::string(info.param.label); });

// A name that leads to the temporary file, directly, by a path, or through link.bin; message is
// the refusal expected on standard error.
struct temp_file_name_case {
    const char* label;
    std::vector<std::string> args;
    const char* message;
    bool needs_symbolic_link; // link.bin, a symbolic link to the temporary file
};

class temp_file_names : public header_ops,
                        public ::testing::WithParamInterface<temp_file_name_case> {};

// The program refuses to operate on its own temporary file by any of these names: nothing goes to
// standard output, and the temporary file and the source keep their bytes.
TEST_P(temp_file_names, are_refused_before_anything_is_touched) {
    const auto& c = GetParam();
    // Only the symbolic-link case needs a POSIX system.
    PLB_SKIP_IF(c.needs_symbolic_link ? posix_only_reason() : "");
    const std::string temp_bytes = pattern(40, 16);
    write_bytes(dir / temp_name, temp_bytes);
    write_bytes(dir / source_name, "source");
    if (c.needs_symbolic_link) {
        fs::create_symlink(temp_name, dir / "link.bin");
    }

    const auto r = run_header(c.args);

    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, console_text(c.message));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_bytes(dir / temp_name), temp_bytes);
    EXPECT_EQ(read_bytes(dir / source_name), "source");
}

INSTANTIATE_TEST_SUITE_P(
    table, temp_file_names,
    ::testing::Values(temp_file_name_case{"removal_by_name",
                                          {"remove", "logo_temp.bin"},
                                          "logo_temp.bin is the temporary splice file\r\n",
                                          false},
                      temp_file_name_case{"removal_by_path",
                                          {"remove", "./logo_temp.bin"},
                                          "./logo_temp.bin is the temporary splice file\r\n",
                                          false},
                      temp_file_name_case{"removal_through_a_symbolic_link",
                                          {"remove", "link.bin"},
                                          "link.bin is the temporary splice file\r\n",
                                          true}),
    [](const auto& info) { return std::string(info.param.label); });

// For both a symbolic and a hard link from logo_temp.bin to victim.bin, removal must still trim
// the source. The victim keeps its bytes, and the link does not stay in the directory.
TEST_F(header_ops, removal_never_follows_a_link_planted_at_the_temp_name) {
    PLB_SKIP_IF(posix_only_reason());
    for (const bool symbolic : {true, false}) {
        SCOPED_TRACE(symbolic);
        scratch_dir d;
        const std::string source = pattern(100, 17);
        write_bytes(d / source_name, source);
        write_bytes(d / "victim.bin", "victim");
        plant_link(d, "victim.bin", temp_name, symbolic);

        const auto r = run({header_program(), "remove", source_name}, d.path());

        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(read_bytes(d / source_name), expected_trimmed(source));
        EXPECT_EQ(read_bytes(d / "victim.bin"), "victim");
        EXPECT_EQ(entries(d.path()), (names{source_name, "victim.bin"}));
    }
}

// A file-size limit makes the kernel cut a write short, then refuse the next.
TEST_F(header_ops, write_errors_remove_the_partial_file_and_keep_the_source) {
    PLB_SKIP_IF(posix_only_reason());
    const std::string source = pattern(5000, 18);
    // The limits are traced as follows. Extraction writes 16 bytes, so limits 0 and 10 fail and
    // 1000 passes. Removal writes 5000 - 16 = 4984 bytes, which is over every limit, so it always
    // fails.
    for (const std::uint64_t limit : {0U, 10U, 1000U}) {
        SCOPED_TRACE(limit);
        scratch_dir d;
        write_bytes(d / source_name, source);
        run_options options;
        options.file_size_limit = limit;

        const auto extracted =
            run({header_program(), "extract", source_name, header_name}, d.path(), options);

        EXPECT_EQ(extracted.err,
                  limit < 16 ? "write logo_temp.bin failed: File too large\r\n" : "");
        EXPECT_EQ(extracted.exit_code, limit < 16 ? 1 : 0);
        // The header exists only where extraction succeeded, that is, when the limit is at least
        // 16.
        EXPECT_EQ(exists(d / header_name), limit >= 16);

        const auto trimmed = run({header_program(), "remove", source_name}, d.path(), options);

        EXPECT_EQ(trimmed.out, "");
        EXPECT_EQ(trimmed.err, "write logo_temp.bin failed: File too large\r\n");
        EXPECT_EQ(trimmed.exit_code, 1);
        EXPECT_EQ(read_bytes(d / source_name), source);
        // After each failed write the partial temporary file has been removed, and the source is
        // left unchanged.
        EXPECT_FALSE(exists(d / temp_name));
    }
}

// A system call made to fail with the error named in error; target picks the call and, where
// given, the open whose descriptor it acts on. message is the text expected on standard error.
struct injected_fault {
    const char* label;
    std::vector<std::string> args;
    call_target target;
    const char* error;
    const char* message;
    bool header_file_left;
};

class header_ops_faults : public header_ops,
                          public ::testing::WithParamInterface<injected_fault> {};

// Every injected fault must end with exit code 1, its message, nothing on standard output, and the
// source kept byte for byte.
TEST_P(header_ops_faults, are_reported_and_lose_nothing) {
    PLB_SKIP_IF(posix_only_reason());
    PLB_SKIP_IF(strace_unusable_reason());
    const auto& c = GetParam();
    const std::string source = pattern(5000, 19);
    // This is handed to run_failing_at so that it can write the 5000-byte source into the
    // directory it is given before the run.
    const auto lay_out_case = [&](const scratch_dir& d) { write_bytes(d / source_name, source); };

    const auto r =
        run_failing_at(command(header_program(), c.args), dir, lay_out_case, c.target, c.error);

    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_bytes(dir / source_name), source);
    // Every row of the table below sets header_file_left to false, so only the source may remain.
    EXPECT_EQ(entries(dir.path()),
              c.header_file_left ? (names{source_name, header_name}) : names{source_name});
}

// These argument lists and the read target are shared by several rows; the read that fails is the
// one on the descriptor from opening "logo.bin" with O_RDWR.
const std::vector<std::string> extract{"extract", source_name, header_name};
const std::vector<std::string> trim{"remove", source_name};
const call_target source_read{"read", "", "\"logo.bin\", O_RDWR"};

// A failed close of the source, and a failed lseek during removal, are both reported as failed
// reads. A failed rename is reported as a failed replace of the destination: the header for
// extraction, and the source for removal.
INSTANTIATE_TEST_SUITE_P(table, header_ops_faults,
                         ::testing::Values(
                             // A failed read must not pass for a short source padded with 0xFF.
                             injected_fault{"extraction_read_fails", extract, source_read, "EIO",
                                            "read logo.bin failed: Input/output error\r\n", false},
                             injected_fault{"extraction_source_close_fails",
                                            extract,
                                            {"close", "", "\"logo.bin\", O_RDWR"},
                                            "EIO",
                                            "read logo.bin failed: Input/output error\r\n",
                                            false},
                             // The header file is built beside its name and
                             // replaces it only once complete.
                             injected_fault{
                                 "extraction_write_fails",
                                 extract,
                                 {"write", "", "\"logo_temp.bin\", O_WRONLY"},
                                 "ENOSPC",
                                 "write logo_temp.bin failed: No space left on device\r\n",
                                 false},
                             injected_fault{"extraction_sync_fails",
                                            extract,
                                            {"fsync", "", "\"logo_temp.bin\", O_WRONLY"},
                                            "EIO",
                                            "write logo_temp.bin failed: Input/output error\r\n",
                                            false},
                             injected_fault{"extraction_close_fails",
                                            extract,
                                            {"close", "", "\"logo_temp.bin\", O_WRONLY"},
                                            "EIO",
                                            "write logo_temp.bin failed: Input/output error\r\n",
                                            false},
                             injected_fault{"extraction_replace_fails",
                                            extract,
                                            {"rename", "", ""},
                                            "EACCES",
                                            "replace logo_header.bin failed: Permission denied\r\n",
                                            false},
                             injected_fault{"removal_read_fails", trim, source_read, "EIO",
                                            "read logo.bin failed: Input/output error\r\n", false},
                             injected_fault{"removal_seek_fails",
                                            trim,
                                            {"lseek", "", ""},
                                            "EIO",
                                            "read logo.bin failed: Input/output error\r\n",
                                            false},
                             injected_fault{"removal_sync_fails",
                                            trim,
                                            {"fsync", "", ""},
                                            "EIO",
                                            "write logo_temp.bin failed: Input/output error\r\n",
                                            false},
                             injected_fault{"removal_replace_fails",
                                            trim,
                                            {"rename", "", ""},
                                            "EACCES",
                                            "replace logo.bin failed: Permission denied\r\n",
                                            false}),
                         [](const auto& info) { return std::string(info.param.label); });

} // namespace
} // namespace plb_test
