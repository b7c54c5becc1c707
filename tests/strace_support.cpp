// SPDX-License-Identifier: MIT
#include "strace_support.h"

#include "splice_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <stdexcept>

namespace plb_test {
namespace {

// LeakSanitizer cannot work under ptrace; the sanitized build's leak checks
// run in the tests that use no strace.
std::vector<std::string> strace_command(const std::string& output) {
    // The -o option sends strace's record to its own file, so the traced program's standard error
    // still carries only what the program wrote.
    return {"strace", "-o", output, "-E", "ASAN_OPTIONS=detect_leaks=0"};
}

} // namespace

std::vector<traced_call> trace_calls(const std::vector<std::string>& argv, const std::string& dir,
                                     const std::vector<std::string>& strace_options) {
    // The trace goes into a scratch directory of its own, so trace.txt never appears among the
    // entries of dir that tests compare.
    scratch_dir record;
    const std::string trace_path = record / "trace.txt";
    run_options options;
    options.prefix = strace_command(trace_path);
    // Caller options go after the base ones, so they add filters such as -f or -e trace= without
    // replacing the output file.
    options.prefix.insert(options.prefix.end(), strace_options.begin(), strace_options.end());
    (void)run(argv, dir, options);

    std::vector<traced_call> calls;
    std::istringstream lines(read_bytes(trace_path));
    std::string line;
    while (std::getline(lines, line)) {
        // A call's name is everything before the first parenthesis: a line reading
        // openat(AT_FDCWD, "x", O_RDONLY) = 3 gives openat. The whole line is kept so that locate
        // can search its arguments and result.
        const auto paren = line.find('(');
        // Signals and the exit note are not calls.
        if (paren == std::string::npos || line.rfind("+++", 0) == 0 || line.rfind("---", 0) == 0) {
            continue;
        }
        calls.push_back({line.substr(0, paren), line});
    }
    return calls;
}

// Every call is counted by name from the very start of the trace, even before the marker, because
// strace's when= counts every invocation of a name. If the first match after the marker is the
// fifth openat overall, the result is openat, 5. The call that holds the marker can never be the
// target, because the target test runs before past_marker flips. An empty after makes every call
// eligible.
call_position locate(const std::vector<traced_call>& calls, const call_target& target) {
    std::map<std::string, int> seen;
    bool past_marker = target.after.empty();
    for (const auto& call : calls) {
        const int invocation = ++seen[call.name];
        if (past_marker && call.name.rfind(target.name_prefix, 0) == 0 &&
            call.line.find(target.text) != std::string::npos) {
            return {call.name, invocation};
        }
        if (!past_marker && call.line.find(target.after) != std::string::npos) {
            past_marker = true;
        }
    }
    // No match yields invocation 0, which injecting and run_failing_at refuse.
    return {};
}

namespace {

std::vector<std::string> injecting(const call_position& at, const std::string& effect) {
    // when=0 would not name any invocation, so an unfound position is rejected here instead of
    // being passed to strace.
    if (at.invocation == 0) {
        throw std::logic_error("no call to inject into");
    }
    // The record is discarded; only the injection matters in this run.
    std::vector<std::string> prefix = strace_command("/dev/null");
    prefix.insert(prefix.end(), {"-e", "inject=" + at.name + ":" + effect +
                                           ":when=" + std::to_string(at.invocation)});
    return prefix;
}

} // namespace

std::vector<std::string> strace_injecting(const call_position& at, const std::string& error) {
    // An empty error kills the program as it makes the call, rather than letting the call fail and
    // the program go on.
    return injecting(at, error.empty() ? "signal=KILL" : "error=" + error);
}

std::vector<std::string> strace_signalling(const call_position& at, const std::string& signal) {
    return injecting(at, "signal=" + signal);
}

std::vector<std::string> strace_delaying(const std::string& calls, long microseconds) {
    std::vector<std::string> prefix = strace_command("/dev/null");
    // -f follows child processes too, -qq drops strace's attach and exit notes, and trace= keeps
    // only the slowed calls in the record. delay_enter holds each call before the kernel runs it.
    prefix.insert(prefix.end(),
                  {"-f", "-qq", "-e", "trace=" + calls, "-e",
                   "inject=" + calls + ":delay_enter=" + std::to_string(microseconds)});
    return prefix;
}

std::vector<std::string> strace_timing(const std::string& names, const std::string& output) {
    std::vector<std::string> prefix = strace_command(output);
    // -T appends the time spent in each call as <seconds>, which longest_call_seconds reads; the
    // leading slash makes trace= take names as a regular expression.
    prefix.insert(prefix.end(), {"-qq", "-T", "-e", "trace=/" + names});
    return prefix;
}

double longest_call_seconds(const std::string& trace) {
    double longest = 0;
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        // strace -T ends each call's line with <seconds>.
        const auto open = line.rfind('<');
        // rfind fails first on an empty line, so back() is never called on one. Lines that do not
        // end with '>' carry no timing.
        if (open == std::string::npos || line.back() != '>') {
            continue;
        }
        // The substring drops both angle brackets: a line ending in <0.000123> gives 0.000123.
        longest = std::max(longest, std::stod(line.substr(open + 1, line.size() - open - 2)));
    }
    return longest;
}

run_result run_failing_at(const std::vector<std::string>& argv, const scratch_dir& dir,
                          const std::function<void(const scratch_dir&)>& lay_out,
                          const call_target& target, const std::string& error) {
    // The first run, which traces without injecting, really performs the splice, so it is made in
    // the twin and dir stays untouched until the injected run. With the same layout in both
    // directories, the invocation counts agree.
    scratch_dir twin;
    lay_out(twin);
    lay_out(dir);
    const auto at = locate(trace_calls(argv, twin.path()), target);
    if (at.invocation == 0) {
        throw std::runtime_error("the targeted call was not made");
    }
    run_options options;
    options.prefix = strace_injecting(at, error);
    return run(argv, dir.path(), options);
}

read_attempts splice_watched_by_another_user(
    const std::function<void(const scratch_dir&)>& set_up, const std::string& slowed_calls,
    long microseconds, const std::function<void(const scratch_dir&, int exit_code)>& check) {
    constexpr int attempts = 3;
    read_attempts reads;
    // The loop stops after the first attempt that saw the temporary file; reads holds only that
    // last attempt's counts.
    for (int attempt = 1; attempt <= attempts && reads.while_present == 0; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        scratch_dir dir;
        set_up(dir);
        std::vector<std::string> slowed = strace_delaying(slowed_calls, microseconds);
        // The tool comes after the whole strace prefix, which becomes its command line.
        slowed.push_back(tool_program());
        background_run splice(slowed, dir.path());
        // Reads go on while the first input still exists, so they stop once the splice has removed
        // it.
        reads =
            read_as_another_user_while(dir / temp_name, [&] { return exists(dir / first_name); });
        check(dir, splice.wait());
        // Any single successful read fails the test in that attempt, even if a later attempt also
        // runs.
        EXPECT_EQ(reads.succeeded, 0) << "the other user read the temporary file";
    }
    EXPECT_GT(reads.while_present, 0)
        << "the temporary file was never seen in " << attempts << " attempts";
    return reads;
}

} // namespace plb_test
