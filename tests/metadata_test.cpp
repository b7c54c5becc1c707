// SPDX-License-Identifier: MIT
// A replaced file keeps what it was: permission bits, owner and group, POSIX
// ACL and user attributes (on Windows its file attributes), for the splice
// and the header removal alike; and nobody else can read the data on its way.
#include "splice_fixture.h"
#include "strace_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace plb_test {
namespace {

struct kept_mode {
    const char* label;
    bool removal; // the header removal, otherwise the splice
    unsigned mode;
    bool other_owner; // owned by 1234:5678 (set up as root)
};

// The file each operation replaces, laid out with its inputs.
std::string replaced_file(const kept_mode& c, const scratch_dir& dir) {
    if (c.removal) {
        write_bytes(dir / second_name, pattern(100, 2));
    } else {
        lay_out_pair(dir, pattern(16, 1), pattern(100, 2));
    }
    return dir / second_name;
}

run_result run_operation(const kept_mode& c, const scratch_dir& dir) {
    return c.removal ? run(command(header_program(), {"remove", second_name}), dir.path())
                     : run(command(tool_program()), dir.path());
}

// Mode bits, owner and group as stat shows them, and the file itself.
std::string stat_of(const std::string& path, const char* format) {
    return shell_output("stat -c " + shell_quote(format) + " " + shell_quote(path));
}

class kept_modes : public ::testing::TestWithParam<kept_mode> {
protected:
    scratch_dir dir;
};

TEST_P(kept_modes, the_replaced_file_keeps_its_bits_and_owner) {
    PLB_SKIP_IF(posix_only_reason());
    const auto& c = GetParam();
    if (c.other_owner && !is_superuser()) {
        GTEST_SKIP() << "giving a file to another owner needs root";
    }
    const std::string path = replaced_file(c, dir);
    fs::permissions(path, static_cast<fs::perms>(c.mode));
    if (c.other_owner) {
        ASSERT_TRUE(shell_succeeds("chown 1234:5678 " + shell_quote(path)));
    }
    const std::string owner_before = stat_of(path, "%u:%g");
    const std::string file_before = stat_of(path, "%i");

    const auto r = run_operation(c, dir);

    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(static_cast<unsigned>(fs::status(path).permissions()), c.mode);
    EXPECT_EQ(stat_of(path, "%u:%g"), owner_before);
    EXPECT_EQ(owner_before, c.other_owner ? "1234:5678\n" : stat_of(dir.path(), "%u:%g"));
    EXPECT_NE(stat_of(path, "%i"), file_before) << "replaced, not written in place";
}

INSTANTIATE_TEST_SUITE_P(table, kept_modes,
                         ::testing::Values(kept_mode{"splice_0600", false, 0600, true},
                                           kept_mode{"splice_0640", false, 0640, true},
                                           kept_mode{"splice_0444", false, 0444, false},
                                           kept_mode{"splice_0755", false, 0755, false},
                                           kept_mode{"removal_0600", true, 0600, true},
                                           kept_mode{"removal_0444", true, 0444, false}),
                         [](const auto& info) { return std::string(info.param.label); });

class kept_attributes : public kept_modes {};

TEST_P(kept_attributes, acl_and_user_attributes_are_kept) {
    PLB_SKIP_IF(posix_only_reason());
    const auto& c = GetParam();
    const std::string path = replaced_file(c, dir);
    fs::permissions(path, static_cast<fs::perms>(c.mode));
    const std::string quoted = shell_quote(path);
    if (!shell_succeeds("setfacl -m u:1234:r " + quoted +
                        " 2>/dev/null && setfattr -n user.origin -v firmware " + quoted +
                        " 2>/dev/null")) {
        GTEST_SKIP() << "setfacl and setfattr (packages acl and attr) or this file system's "
                        "ACLs and user attributes are missing";
    }
    const std::string acl_before = shell_output("getfacl -c " + quoted + " 2>/dev/null");

    const auto r = run_operation(c, dir);

    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(shell_output("getfacl -c " + quoted + " 2>/dev/null"), acl_before);
    EXPECT_EQ(shell_output("getfattr --only-values -n user.origin " + quoted + " 2>/dev/null"),
              "firmware");
}

INSTANTIATE_TEST_SUITE_P(table, kept_attributes,
                         ::testing::Values(kept_mode{"splice", false, 0640, false},
                                           kept_mode{"removal", true, 0640, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// A destination that another user may not read: neither may they read its
// data on the way, in the temporary file, while the slowed copy and sync run.
// Tried again, a bounded number of times, until the temporary file was seen.
TEST(temp_file, another_user_never_reads_it) {
    PLB_SKIP_IF(another_user_unusable_reason());
    PLB_SKIP_IF(strace_unusable_reason());
    splice_watched_by_another_user(
        [](const scratch_dir& dir) {
            lay_out_pair(dir, pattern(16, 1), pattern(100, 2));
            fs::permissions(dir.path(), static_cast<fs::perms>(0755));
            fs::permissions(dir / second_name, static_cast<fs::perms>(0640));
        },
        "write,fsync", 100000,
        [](const scratch_dir& dir, int exit_code) {
            EXPECT_EQ(exit_code, 0);
            EXPECT_EQ(static_cast<unsigned>(fs::status(dir / second_name).permissions()), 0640U);
        });
}

// strace shows the mode the temporary file is created with: the
// destination's own only where nothing could let anyone else in on the way,
// so that a share that takes mode changes without making them still shows
// the destination's bits.
struct creation_case {
    const char* label;
    const char* set_up; // a shell command run in the scratch directory
    const char* mode;   // as strace shows open's third argument
};

class temp_file_creation : public ::testing::TestWithParam<creation_case> {};

TEST_P(temp_file_creation, grants_no_more_than_the_destination) {
    PLB_SKIP_IF(posix_only_reason());
    PLB_SKIP_IF(strace_unusable_reason());
    const auto& c = GetParam();
    scratch_dir dir;
    lay_out_pair(dir, pattern(16, 1), pattern(100, 2));
    fs::permissions(dir / second_name, static_cast<fs::perms>(0640));
    if (!shell_succeeds("cd " + shell_quote(dir.path()) + " && " + c.set_up + " 2>/dev/null")) {
        GTEST_SKIP() << "this machine refuses the set-up: " << c.set_up;
    }

    const auto calls = trace_calls(command(tool_program()), dir.path());

    const std::string created = "\"logo_temp.bin\", O_WRONLY|O_CREAT|O_EXCL";
    const auto at = locate(calls, {"open", created, ""});
    ASSERT_NE(at.invocation, 0);
    for (const auto& call : calls) {
        if (call.line.find(created) != std::string::npos) {
            EXPECT_NE(call.line.find(std::string(", ") + c.mode + ")"), std::string::npos)
                << call.line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    table, temp_file_creation,
    ::testing::Values(creation_case{"plain_destination", "true", "0640"},
                      creation_case{"another_owner",
                                    "test $(id -u) = 0 && chown 1234 logo_compressed.bin", "0600"},
                      creation_case{"another_group", "chgrp 5678 logo_compressed.bin", "0600"},
                      creation_case{"an_acl", "setfacl -m u:1234:r logo_compressed.bin", "0600"},
                      creation_case{"a_default_acl_in_the_directory", "setfacl -d -m u:1234:r .",
                                    "0600"}),
    [](const auto& info) { return std::string(info.param.label); });

// Run by a user outside the destination's group: the group cannot be kept,
// so it gets nothing (as cp -p does); where the destination denies its
// group what others get, dropping it would let that group in, and the run
// fails before the replace.
struct foreign_group_case {
    const char* label;
    unsigned mode;
    int exit_code;
    unsigned result_mode; // where it succeeds
    const char* err;
};

class foreign_group : public ::testing::TestWithParam<foreign_group_case> {};

TEST_P(foreign_group, is_not_granted_what_the_destinations_group_had) {
    PLB_SKIP_IF(posix_only_reason());
    PLB_SKIP_IF(another_user_unusable_reason());
    const auto& c = GetParam();
    scratch_dir dir;
    const std::string header = pattern(16, 1);
    const std::string body = pattern(100, 2);
    lay_out_pair(dir, header, body);
    const std::string path = dir / second_name;
    // nobody, not in group 5678, may write in the directory.
    ASSERT_TRUE(shell_succeeds("chmod 1777 " + shell_quote(dir.path()) + " && chown " +
                               std::to_string(another_user_id) + ":5678 " + shell_quote(path) +
                               " " + shell_quote(dir / first_name)));
    fs::permissions(path, static_cast<fs::perms>(c.mode));

    std::vector<std::string> argv = as_another_user();
    argv.push_back(tool_program());
    const auto r = run(argv, dir.path());

    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    if (c.exit_code == 0) {
        EXPECT_EQ(read_bytes(path), header + body);
        EXPECT_EQ(stat_of(path, "%u"), "65534\n");
        EXPECT_EQ(static_cast<unsigned>(fs::status(path).permissions()), c.result_mode);
    } else {
        EXPECT_EQ(read_bytes(path), body);
        EXPECT_EQ(stat_of(path, "%u:%g"), "65534:5678\n");
        EXPECT_EQ(static_cast<unsigned>(fs::status(path).permissions()), c.mode);
        EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{second_name, first_name}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    table, foreign_group,
    ::testing::Values(foreign_group_case{"group_readable", 0640, 0, 0600, ""},
                      foreign_group_case{"group_writable_and_others_read", 0664, 0, 0604, ""},
                      foreign_group_case{"group_denied_what_others_get", 0604, 1, 0,
                                         "keep the group of logo_compressed.bin failed: "
                                         "Operation not permitted\r\n"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(windows_attributes, a_hidden_destination_stays_hidden) {
    scratch_dir dir;
    lay_out_pair(dir, pattern(16, 1), pattern(100, 2));
    PLB_SKIP_IF(set_hidden(dir / second_name));

    const auto r = run(command(tool_program()), dir.path());

    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(read_bytes(dir / second_name), pattern(16, 1) + pattern(100, 2));
    EXPECT_TRUE(is_hidden(dir / second_name));
}

} // namespace
} // namespace plb_test
