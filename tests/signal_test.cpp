// SPDX-License-Identifier: MIT
// Signals never decide what happens to the files: a file-size limit or a
// console that went away is a failed call, and an interrupt either takes the
// whole run back (before the replace) or waits until it is over.
#include "splice_fixture.h"
#include "strace_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace plb_test {
namespace {

using names = std::vector<std::string>;

class signals : public splice_fixture {
protected:
    void SetUp() override { PLB_SKIP_IF(posix_only_reason()); }
};

// The shell's default for SIGXFSZ ends the process; the tool must report.
TEST_F(signals, file_size_limit_is_a_write_failure_not_a_kill) {
    lay_out();
    run_options options;
    options.file_size_limit = 512;

    const auto r = run_tool({}, options);

    EXPECT_EQ(r.err, "write logo_temp.bin failed: File too large\r\n");
    EXPECT_EQ(r.exit_code, 1);
    expect_inputs_unchanged();
    EXPECT_FALSE(exists(dir / temp_name));
}

// `parse_logo_bin | head -c0`: the splice is done, so the status says so.
TEST_F(signals, standard_output_nobody_reads_does_not_change_the_outcome) {
    lay_out();
    run_options options;
    options.stdout_reader_gone = true;

    const auto r = run_tool({}, options);

    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_bytes(dir / second_name), header + body);
    EXPECT_EQ(entries(dir.path()), names{second_name});
}

struct interrupt_case {
    const char* label;
    const char* signal_name; // as strace names it
    int signal_number;       // Linux's, as a shell's status shows it
    call_target at;
    bool after_replace;
    int progress_lines = 2; // before the replace: the merge lines written before the signal
};

class interrupts : public signals, public ::testing::WithParamInterface<interrupt_case> {};

// strace delivers the signal as the program enters the call, which then
// completes before the signal is handled.
TEST_P(interrupts, take_the_run_back_before_the_replace_and_wait_after_it) {
    PLB_SKIP_IF(strace_unusable_reason());
    const auto& c = GetParam();
    lay_out();
    const auto at = locate(trace_calls(command(tool_program()), dir.path()), c.at);
    ASSERT_NE(at.invocation, 0) << "the targeted call was not made";
    lay_out();
    run_options options;
    options.prefix = strace_signalling(at, c.signal_name);

    const auto r = run_tool({}, options);

    EXPECT_EQ(r.err, "");
    if (c.after_replace) {
        // The outcome is the run's: it finishes, and says so.
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, success_output());
        EXPECT_EQ(read_bytes(dir / second_name), header + body);
        EXPECT_EQ(entries(dir.path()), names{second_name});
    } else {
        EXPECT_EQ(r.exit_code, 128 + c.signal_number);
        // Every line written before the signal is in the log.
        std::string progress = begin_line;
        for (int i = 0; i < c.progress_lines; ++i) {
            progress += merge_line(i, i == 0 ? first_name : second_name);
        }
        EXPECT_EQ(r.out, progress);
        expect_inputs_unchanged();
        EXPECT_EQ(entries(dir.path()), (names{second_name, first_name}));
    }
}

// The second progress line, and the copy of the second input's bytes.
const call_target reporting{"write", "", "\"logo_compressed.bin\", O_RDONLY"};
const call_target copying{"write", "", "\"merge file1_name"};
// The temporary file's creation: its handler is armed only after it.
const call_target creating{"open", "\"logo_temp.bin\", O_WRONLY|O_CREAT", ""};
const call_target replacing{"rename", "", ""};
const call_target deleting{"unlink", "\"logo_no_compressed_header.bin\"", ""};

INSTANTIATE_TEST_SUITE_P(
    table, interrupts,
    ::testing::Values(interrupt_case{"int_while_reporting", "SIGINT", 2, reporting, false},
                      interrupt_case{"int_while_copying", "SIGINT", 2, copying, false},
                      interrupt_case{"term_while_copying", "SIGTERM", 15, copying, false},
                      interrupt_case{"hup_while_copying", "SIGHUP", 1, copying, false},
                      interrupt_case{"int_at_the_creation", "SIGINT", 2, creating, false, 0},
                      interrupt_case{"term_at_the_creation", "SIGTERM", 15, creating, false, 0},
                      interrupt_case{"int_at_the_replace", "SIGINT", 2, replacing, true},
                      interrupt_case{"term_at_the_replace", "SIGTERM", 15, replacing, true},
                      interrupt_case{"int_at_the_deletion", "SIGINT", 2, deleting, true},
                      interrupt_case{"term_at_the_deletion", "SIGTERM", 15, deleting, true},
                      interrupt_case{"hup_between_the_replace_and_the_deletion",
                                     "SIGHUP",
                                     1,
                                     {"fsync", "", "rename("},
                                     true}),
    [](const auto& info) { return std::string(info.param.label); });

// The header removal likewise: once its replace is made, an interrupt
// changes neither the file nor the exit status.
TEST_F(signals, an_interrupt_at_the_removals_replace_waits_until_it_is_over) {
    PLB_SKIP_IF(strace_unusable_reason());
    write_bytes(dir / second_name, header + body);
    const auto argv = command(header_program(), {"remove", second_name});
    const auto at = locate(trace_calls(argv, dir.path()), replacing);
    ASSERT_NE(at.invocation, 0) << "the targeted call was not made";
    write_bytes(dir / second_name, header + body);
    run_options options;
    options.prefix = strace_signalling(at, "SIGTERM");

    const auto r = run(argv, dir.path(), options);

    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_bytes(dir / second_name), body);
    EXPECT_EQ(entries(dir.path()), names{second_name});
}

// As a user's Ctrl-C reaches it: part-way through copying a large body.
// Heavy (labelled so; see tests/CMakeLists.txt). The interrupt is sent once
// the copy is seen under way, however long it takes to start on a busy
// machine; a run that finished its copy before it was seen is tried again,
// a bounded number of times.
class large_splice_interrupt : public splice_fixture {};

TEST_F(large_splice_interrupt, removes_the_partial_result) {
    PLB_SKIP_IF(interrupt_unsendable_reason());
    dir.remove_even_on_failure();
    const std::string big_body = pattern(std::size_t{300} << 20, 4);
    const std::uintmax_t result_size = 16 + big_body.size();
    constexpr int attempts = 3;
    bool mid_copy = false;
    for (int attempt = 1; attempt <= attempts && !mid_copy; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        fs::remove(dir / temp_name);
        lay_out(pattern(16, 3), big_body);
        background_run splice(command(tool_program()), dir.path());
        std::error_code ec;
        std::uintmax_t copied = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (exists(dir / first_name) && std::chrono::steady_clock::now() < deadline) {
            copied = fs::file_size(dir / temp_name, ec);
            if (!ec && copied > 0) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        mid_copy = !ec && copied > 0 && copied < result_size;
        if (!mid_copy) {
            (void)splice.wait();
            continue;
        }

        splice.interrupt(2); // SIGINT, as Ctrl-C sends it

        EXPECT_EQ(splice.wait(), 128 + 2);
        expect_inputs_unchanged();
        EXPECT_EQ(entries(dir.path()), (names{second_name, first_name}));
    }
    EXPECT_TRUE(mid_copy) << "the copy was never seen under way in " << attempts << " attempts";
}

} // namespace
} // namespace plb_test
