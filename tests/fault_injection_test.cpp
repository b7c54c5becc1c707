// SPDX-License-Identifier: MIT
// Faults the system will not make on request (a failing sync, rename or
// deletion, an interrupted call), injected into the real program by strace at
// each call whose result the tool checks.
#include "splice_fixture.h"
#include "strace_support.h"

#include <gtest/gtest.h>

namespace plb_test {
namespace {

// Content planted in a leftover temporary file for rows with stale_temp. If that file survives the
// run, it must still hold exactly these bytes.
const std::string stale_bytes = "stale temporary content";

// Expected state of the scratch directory after a run. It is checked against the second file, the
// first file and the temporary file.
struct what_is_left {
    // True when the second file holds header + body, false when it still holds only body.
    bool second_holds_result;
    bool first_present;
    bool temp_present; // the stale temporary file, untouched
};

// A failure before the replace: the destination still holds only the body, the header file stays,
// and no temporary file is left behind.
constexpr what_is_left inputs_untouched{false, true, false};
// The replace succeeded but the header file could not be deleted.
constexpr what_is_left replaced_header_kept{true, true, false};
// The result is in place, the header file is gone and no temporary file remains.
constexpr what_is_left completed{true, false, false};

// One table row. target selects the call that strace makes fail, and error is the errno name it
// returns.
struct fault_case {
    const char* label;
    call_target target;
    const char* error;
    // Places a stale temporary file, holding stale_bytes, before the run.
    bool stale_temp;
    // Index 0 prints first_name and every later index prints second_name.
    int merge_lines;     // progress lines before the failure
    const char* message; // standard error; empty when the run must succeed
    // Ignored when message is empty.
    what_is_left left;
};

class injected_faults : public splice_fixture, public ::testing::WithParamInterface<fault_case> {
protected:
    // Each test is skipped when either helper gives a reason: a system that is not POSIX, or
    // strace that cannot be used.
    void SetUp() override {
        PLB_SKIP_IF(posix_only_reason());
        PLB_SKIP_IF(strace_unusable_reason());
    }
};

TEST_P(injected_faults, are_reported_and_lose_nothing) {
    const auto& c = GetParam();
    // Captures c by reference and is handed to run_failing_at, which receives the directory layout
    // through it.
    const auto lay_out_case = [&](const scratch_dir& d) {
        lay_out_pair(d, header, body);
        if (c.stale_temp) {
            write_bytes(d / temp_name, stale_bytes);
        }
    };

    // Runs the real tool in dir, failing the target call with the row's errno.
    const auto r = run_failing_at(command(tool_program()), dir, lay_out_case, c.target, c.error);

    // An empty message marks a row whose run must succeed; the rows that expect success inject
    // EINTR or an error the tool is expected to tolerate.
    const std::string message = c.message;
    if (message.empty()) {
        EXPECT_EQ(r.out, success_output());
    } else {
        // On failure, stdout must stop after the progress lines printed so far. For example,
        // merge_lines 2 gives begin_line, then merge_line(0, first_name), then merge_line(1,
        // second_name).
        std::string expected = begin_line;
        for (int i = 0; i < c.merge_lines; ++i) {
            expected += merge_line(i, i == 0 ? first_name : second_name);
        }
        EXPECT_EQ(r.out, expected);
    }
    EXPECT_EQ(r.err, message);
    // Any reported failure must end with exit code 1, and success with exit code 0.
    EXPECT_EQ(r.exit_code, message.empty() ? 0 : 1);
    // Every succeeding run is held to the completed state, whatever the row's own left field says.
    const what_is_left left = message.empty() ? completed : c.left;
    // The second file is either the full splice (header then body) or its original body, byte for
    // byte; nothing in between passes.
    EXPECT_EQ(read_bytes(dir / second_name), left.second_holds_result ? header + body : body);
    EXPECT_EQ(exists(dir / first_name), left.first_present);
    if (left.first_present) {
        // Where the header file survives, it must still hold exactly the header.
        EXPECT_EQ(read_bytes(dir / first_name), header);
    }
    // Only the row with an unremovable stale temporary expects a temporary file afterwards. Every
    // other run, failing or not, must leave none.
    EXPECT_EQ(exists(dir / temp_name), left.temp_present);
    if (left.temp_present) {
        EXPECT_EQ(read_bytes(dir / temp_name), stale_bytes);
    }
}

// Matches the open of the temporary file by name. It has no ordering text, so it matches that open
// wherever it comes.
const call_target temp_open{"open", "\"logo_temp.bin\"", ""};
// Has no call name and no text, only an ordering text: the read-only open of the destination.
// named() adds the call to fail, which is read in the table.
const call_target after_second_open{"", "", "\"logo_compressed.bin\", O_RDONLY"};
// The first write after it goes to the temporary file.
const call_target after_first_progress_line{"", "", "\"merge file0_name"};

// Takes t by value, so each use returns its own copy with the call name filled in. The shared
// constants stay unchanged.
call_target named(const char* prefix, call_target t) {
    t.name_prefix = prefix;
    return t;
}

// A call of copy_metadata's: after the last input is opened.
call_target metadata_call(const char* name, const char* text) {
    // The ordering text is the progress line for index 1, where after_first_progress_line uses
    // index 0.
    return {name, text, "\"merge file1_name"};
}

// Each row's label becomes its test name, so labels must be unique and usable as gtest names. For
// success rows, merge_lines is 0 and is never read.
INSTANTIATE_TEST_SUITE_P(
    table, injected_faults,
    ::testing::Values(
        fault_case{"temp_cannot_be_created", temp_open, "EACCES", false, 0,
                   "I couldn't open the file \"logo_temp.bin\"\n", inputs_untouched},
        fault_case{"temp_open_interrupted", temp_open, "EINTR", false, 0, "", completed},
        fault_case{"stale_temp_cannot_be_removed",
                   {"unlink", "\"logo_temp.bin\"", ""},
                   "EPERM",
                   true,
                   0,
                   "I couldn't open the file \"logo_temp.bin\"\n",
                   {false, true, true}},
        fault_case{"read_fails", named("read", after_second_open), "EIO", false, 2,
                   "read logo_compressed.bin failed: Input/output error\r\n", inputs_untouched},
        fault_case{"read_interrupted", named("read", after_second_open), "EINTR", false, 0, "",
                   completed},
        fault_case{
            "input_close_fails",
            {"close", "", "\"logo_no_compressed_header.bin\", O_RDONLY|O_NONBLOCK|O_CLOEXEC"},
            "EIO",
            false,
            1,
            "read logo_no_compressed_header.bin failed: Input/output error\r\n",
            inputs_untouched},
        fault_case{"write_fails", named("write", after_first_progress_line), "ENOSPC", false, 1,
                   "write logo_temp.bin failed: No space left on device\r\n", inputs_untouched},
        fault_case{"write_interrupted", named("write", after_first_progress_line), "EINTR", false,
                   0, "", completed},
        fault_case{"temp_sync_fails",
                   {"fsync", "", ""},
                   "EIO",
                   false,
                   2,
                   "write logo_temp.bin failed: Input/output error\r\n",
                   inputs_untouched},
        fault_case{"temp_sync_interrupted", {"fsync", "", ""}, "EINTR", false, 0, "", completed},
        fault_case{"temp_close_fails",
                   {"close", "", "fsync("},
                   "EIO",
                   false,
                   2,
                   "write logo_temp.bin failed: Input/output error\r\n",
                   inputs_untouched},
        // The destination's metadata, read just before the replace: only a
        // missing destination may pass for none, and a file system without
        // ACLs has none to keep.
        fault_case{"destination_stat_fails", metadata_call("newfstatat", "\"logo_compressed.bin\""),
                   "EIO", false, 2,
                   "keep the metadata of logo_compressed.bin failed: "
                   "Input/output error\r\n",
                   inputs_untouched},
        fault_case{"destination_stat_refused",
                   metadata_call("newfstatat", "\"logo_compressed.bin\""), "EACCES", false, 2,
                   "keep the metadata of logo_compressed.bin failed: "
                   "Permission denied\r\n",
                   inputs_untouched},
        fault_case{"destination_acl_unreadable", metadata_call("getxattr", "posix_acl_access"),
                   "EIO", false, 2,
                   "keep the ACL of logo_compressed.bin failed: "
                   "Input/output error\r\n",
                   inputs_untouched},
        fault_case{"no_acls_on_the_destination_file_system",
                   metadata_call("getxattr", "posix_acl_access"), "EOPNOTSUPP", false, 0, "",
                   completed},
        fault_case{"no_acls_on_the_result_file_system",
                   metadata_call("fgetxattr", "posix_acl_access"), "ENOSYS", false, 0, "",
                   completed},
        fault_case{"replace_fails",
                   {"rename", "", ""},
                   "EACCES",
                   false,
                   2,
                   "replace logo_compressed.bin failed: Permission denied\r\n",
                   inputs_untouched},
        // Without the directory, the run goes on without its lock and syncs.
        fault_case{"working_directory_cannot_be_opened",
                   {"open", "\".\"", ""},
                   "EACCES",
                   false,
                   0,
                   "",
                   completed},
        // The result is in place: the header file goes all the same, so that
        // no re-run splices it twice.
        fault_case{"directory_sync_after_replace_fails",
                   {"fsync", "", "rename("},
                   "EIO",
                   false,
                   2,
                   "sync logo_compressed.bin failed: Input/output error\r\n",
                   completed},
        fault_case{"delete_fails",
                   {"unlink", "\"logo_no_compressed_header.bin\"", ""},
                   "EACCES",
                   false,
                   2,
                   "delete logo_no_compressed_header.bin failed: Permission denied\r\n",
                   replaced_header_kept},
        fault_case{"directory_sync_after_delete_fails",
                   {"fsync", "", "unlink("},
                   "EIO",
                   false,
                   2,
                   "delete logo_no_compressed_header.bin failed: Input/output error\r\n",
                   completed}),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
} // namespace plb_test
