// SPDX-License-Identifier: MIT
// The logo_header program's command line, read before any operation runs:
// what it prints, on which stream, with which exit status, and that a wrong
// one touches no file.
#include "support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plb_test {
namespace {

using names = std::vector<std::string>;

// Stands in a case's expected output for the usage text, which every way of
// asking for help prints alike: the text itself is pinned only by its first
// lines (help_names_both_commands).
const std::string help_text = "<the usage text>";

// Runs the program once with --help in a scratch directory of its own and keeps its standard
// output in a function-local static, so the help text is captured on the first call only and every
// later case compares against that same capture.
std::string usage_text() {
    static const std::string text = [] {
        scratch_dir d;
        return run(command(header_program(), {"--help"}), d.path()).out;
    }();
    return text;
}

const std::string version_text =
    "logo_header (parse_logo_bin) " PLB_VERSION "\n" PLB_COPYRIGHT ".\n"
    "License MIT: <https://opensource.org/licenses/MIT>.\n"
    "This is free software: you are free to change and "
    "redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

// Builds the two-line reply to a wrong command line. For example, usage_error("missing command")
// gives "logo_header: missing command\nTry 'logo_header --help' for more information.\n".
std::string usage_error(const std::string& what) {
    return "logo_header: " + what + "\nTry 'logo_header --help' for more information.\n";
}

// Files whose names a command line could mistake for options.
const std::string logo_name = "logo.bin";
// Begins with '-', so without "--" it is read as the option cluster -x followed by ".bin" and
// refused as an invalid option 'x'. After "--" it reaches the removal as a file name.
const std::string dash_name = "-x.bin";
// A lone "-" is never an option, so it reaches the operation as a plain file name.
const std::string lone_dash_name = "-";

// Each test gets a fresh scratch directory, and the program always runs inside it.
class command_line : public ::testing::Test {
protected:
    scratch_dir dir;

    // Each file gets 40 bytes made from its own pattern seed (30, 31 or 32). If the program swaps
    // two files or writes one file's bytes into another, the check shows it.
    void lay_out() const {
        write_bytes(dir / logo_name, pattern(40, 30));
        write_bytes(dir / dash_name, pattern(40, 31));
        write_bytes(dir / lone_dash_name, pattern(40, 32));
    }

    // Checks that exactly the three laid-out files remain, with no temporary or new file, each
    // holding its original bytes. The expected names are in byte order: "-" sorts before "-x.bin",
    // which sorts before "logo.bin".
    void expect_untouched() const {
        EXPECT_EQ(entries(dir.path()), (names{lone_dash_name, dash_name, logo_name}));
        EXPECT_EQ(read_bytes(dir / logo_name), pattern(40, 30));
        EXPECT_EQ(read_bytes(dir / dash_name), pattern(40, 31));
        EXPECT_EQ(read_bytes(dir / lone_dash_name), pattern(40, 32));
    }

    // Arguments go to the header program as given, run inside the scratch directory. With the
    // default run_options nothing is changed about how it runs.
    run_result run_header(const std::vector<std::string>& args,
                          const run_options& options = {}) const {
        return run(command(header_program(), args), dir.path(), options);
    }
};

// One row of the table: label becomes the test name, and out may be the help_text placeholder
// instead of literal text.
struct command_line_case {
    const char* label;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int exit_code;
};

class command_lines : public command_line,
                      public ::testing::WithParamInterface<command_line_case> {};

// Every row expects the same thing for the files: whatever the command line prints or returns, all
// three files stay as they were laid out.
TEST_P(command_lines, answer_on_their_stream_and_touch_no_file) {
    const auto& c = GetParam();
    lay_out();

    const auto r = run_header(c.args);

    // A row holding the help_text placeholder is checked against the captured --help output, which
    // is already console text. Every other row's literal text goes through console_text first.
    EXPECT_EQ(r.out, c.out == help_text ? usage_text() : console_text(c.out));
    EXPECT_EQ(r.err, console_text(c.err));
    EXPECT_EQ(r.exit_code, c.exit_code);
    expect_untouched();
}

// Only this test fixes the help text's content: its first three lines name both commands and the
// bare option form, and somewhere it mentions "--".
TEST_F(command_line, help_names_both_commands) {
    const std::string usage = console_text("Usage: logo_header extract SOURCE HEADER\n"
                                           "  or:  logo_header remove FILE\n"
                                           "  or:  logo_header OPTION\n");

    // If the help text is shorter than the expected prefix, substr returns the whole text and the
    // comparison fails.
    EXPECT_EQ(usage_text().substr(0, usage.size()), usage);
    EXPECT_NE(usage_text().find("'--' ends the options"), std::string::npos);
}

// The lambda turns each row's label into its test name, so labels must be unique and usable as
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    table, command_lines,
    ::testing::Values(
        command_line_case{"help", {"--help"}, help_text, "", 0},
        command_line_case{"short_help", {"-h"}, help_text, "", 0},
        command_line_case{"abbreviated_help", {"--he"}, help_text, "", 0},
        command_line_case{"help_in_a_cluster", {"-hx"}, help_text, "", 0},
        // As with getopt, an option acts where it is read, also after operands.
        command_line_case{"help_before_a_wrong_option", {"--help", "--frob"}, help_text, "", 0},
        command_line_case{
            "help_after_operands", {"remove", "logo.bin", "--help"}, help_text, "", 0},
        command_line_case{"version", {"--version"}, version_text, "", 0},
        command_line_case{"abbreviated_version", {"--vers"}, version_text, "", 0},
        command_line_case{"no_arguments", {}, "", usage_error("missing command"), 2},
        command_line_case{"only_the_end_of_options", {"--"}, "", usage_error("missing command"), 2},
        command_line_case{
            "unknown_command", {"frob"}, "", usage_error("unknown command 'frob'"), 2},
        command_line_case{"unknown_command_with_a_file",
                          {"trim", "logo.bin"},
                          "",
                          usage_error("unknown command 'trim'"),
                          2},
        command_line_case{"option_after_the_end_of_options",
                          {"--", "--help"},
                          "",
                          usage_error("unknown command '--help'"),
                          2},
        command_line_case{"extract_without_files",
                          {"extract"},
                          "",
                          usage_error("missing operand after 'extract'"),
                          2},
        command_line_case{"extract_without_a_header_file",
                          {"extract", "logo.bin"},
                          "",
                          usage_error("missing header file operand after 'logo.bin'"),
                          2},
        command_line_case{"extract_with_an_extra_file",
                          {"extract", "logo.bin", "h.bin", "more.bin"},
                          "",
                          usage_error("extra operand 'more.bin'"),
                          2},
        command_line_case{"remove_without_a_file",
                          {"remove"},
                          "",
                          usage_error("missing operand after 'remove'"),
                          2},
        command_line_case{"remove_with_an_extra_file",
                          {"remove", "logo.bin", "-"},
                          "",
                          usage_error("extra operand '-'"),
                          2},
        command_line_case{
            "unknown_long_option", {"--frob"}, "", usage_error("unrecognized option '--frob'"), 2},
        command_line_case{"long_option_in_another_case",
                          {"--Version"},
                          "",
                          usage_error("unrecognized option '--Version'"),
                          2},
        command_line_case{"wrong_option_before_help",
                          {"--frob", "--help"},
                          "",
                          usage_error("unrecognized option '--frob'"),
                          2},
        command_line_case{"option_with_an_argument",
                          {"--help=all"},
                          "",
                          usage_error("option '--help' doesn't allow an argument"),
                          2},
        command_line_case{
            "unknown_short_option", {"-x"}, "", usage_error("invalid option -- 'x'"), 2},
        // Without "--", a file name that begins with '-' is read as options.
        command_line_case{"file_name_like_an_option",
                          {"remove", "-x.bin"},
                          "",
                          usage_error("invalid option -- 'x'"),
                          2}),
    [](const auto& info) { return std::string(info.param.label); });

// One row in which an operand looks like an option but must still reach the operation, which then
// succeeds.
struct operand_case {
    const char* label;
    std::vector<std::string> args;
    std::string changed; // the one file the operation writes
    std::string source;  // whose bytes it is made from
    // With cut set, the expected result is the source without its first 16 bytes. For a 40-byte
    // source that leaves 24 bytes; otherwise only the first 16 bytes remain.
    bool cut;            // the source less its first 16 bytes, or its first 16 bytes
};

class operands : public command_line, public ::testing::WithParamInterface<operand_case> {};

TEST_P(operands, that_look_like_options_reach_the_operation) {
    const auto& c = GetParam();
    lay_out();
    // Read before the run, because for a removal the changed file and the source are the same
    // file, and the run overwrites it.
    const std::string source = read_bytes(dir / c.source);

    const auto r = run_header(c.args);

    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    // In the extraction row "-h.bin" is not among the laid-out files, so this checks a file newly
    // created by the run.
    EXPECT_EQ(read_bytes(dir / c.changed), c.cut ? source.substr(16) : source.substr(0, 16));
}

INSTANTIATE_TEST_SUITE_P(table, operands,
                         ::testing::Values(operand_case{"remove_after_the_end_of_options",
                                                        {"remove", "--", "-x.bin"},
                                                        dash_name,
                                                        dash_name,
                                                        true},
                                           operand_case{"end_of_options_before_the_command",
                                                        {"--", "remove", "-x.bin"},
                                                        dash_name,
                                                        dash_name,
                                                        true},
                                           operand_case{"extract_after_the_end_of_options",
                                                        {"extract", "--", "-x.bin", "-h.bin"},
                                                        "-h.bin",
                                                        dash_name,
                                                        false},
                                           operand_case{"lone_dash_is_a_file_name",
                                                        {"remove", "-"},
                                                        lone_dash_name,
                                                        lone_dash_name,
                                                        true}),
                         [](const auto& info) { return std::string(info.param.label); });

// Like coreutils: text that did not reach its reader is a failure, said on
// standard error, whatever became of the bytes.
TEST_F(command_line, help_and_version_nobody_reads_fail) {
    // The run needs a stdout whose reader has gone away, which only POSIX pipes provide here.
    PLB_SKIP_IF(posix_only_reason());
    lay_out();
    run_options reader_gone;
    reader_gone.stdout_reader_gone = true;
    // Both options print text and exit, so each is tested for the same failure.
    for (const std::string option : {"--help", "--version"}) {
        SCOPED_TRACE(option);

        const auto r = run_header({option}, reader_gone);

        // The write fails with EPIPE. The run must report it and exit with 1, not 0 as for a
        // successful --help and not 2 as for a usage error.
        EXPECT_EQ(r.err, "logo_header: write error: Broken pipe\n");
        EXPECT_EQ(r.exit_code, 1);
    }
    expect_untouched();
}

TEST_F(command_line, help_and_version_on_a_full_device_fail) {
    PLB_SKIP_IF(posix_only_reason());
    PLB_SKIP_IF(exists("/dev/full") ? "" : "this system has no /dev/full");
    lay_out();
    for (const std::string option : {"--help", "--version"}) {
        SCOPED_TRACE(option);

        // Standard error into the captured output, standard output to the full device.
        const std::string r =
            shell_output("cd " + shell_quote(dir.path()) + " && " + shell_quote(header_program()) +
                         " " + option + " 2>&1 >/dev/full; echo \"exit status $?\"");

        // The shell applies 2>&1 before >/dev/full. So the error message lands in the captured
        // output while the help or version text goes to the full device, and the echo adds the
        // exit status after the message.
        EXPECT_EQ(r, "logo_header: write error: No space left on device\nexit status 1\n");
    }
    expect_untouched();
}

} // namespace
} // namespace plb_test
