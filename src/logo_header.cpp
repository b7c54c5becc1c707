// SPDX-License-Identifier: MIT
// The header operations for people and scripts:
//   logo_header extract SOURCE HEADER
//   logo_header remove FILE
// The command line follows the GNU conventions, so that it behaves as the
// tools beside it in a build script: options may stand anywhere until `--`,
// long ones may be abbreviated, and a usage error is named on standard error
// with exit status 2 before any file is touched. The operations' own
// messages and exit status 1 are the module's.
#include "parse_logo_bin.h"
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int exit_usage = 2;

constexpr const char* help_text =
    "Usage: logo_header extract SOURCE HEADER\n"
    "  or:  logo_header remove FILE\n"
    "  or:  logo_header OPTION\n"
    "Extract or remove the 16-byte logo header at the start of a logo file.\n"
    "\n"
    "  extract  write the first 16 bytes of SOURCE to HEADER, 0xFF standing for\n"
    "           any byte SOURCE lacks; SOURCE must be writable and is left as it is\n"
    "  remove   cut the first 16 bytes off FILE in place\n"
    "\n"
    "  -h, --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "'--' ends the options, for a file name that begins with '-'.\n"
    "Exit status: 0 when the operation is done, 1 when it failed (a message says\n"
    "why), 2 for a wrong command line.\n";

// The home page line only where the build names the project's address
// (PLB_HOMEPAGE): a packager's build may know none, and no address is made up.
std::string version_text() {
    std::string text = "logo_header (parse_logo_bin) " PLB_VERSION "\n" PLB_COPYRIGHT ".\n"
                       "License MIT: <https://opensource.org/licenses/MIT>.\n"
                       "This is free software: you are free to change and redistribute it.\n"
                       "There is NO WARRANTY, to the extent permitted by law.\n";
    if (const std::string homepage = PLB_HOMEPAGE; !homepage.empty()) {
        text += "Home page: <" + homepage + ">\n";
    }
    return text;
}

// What the command line asks for.
struct request {
    enum class kind { help, version, operation, usage_error } what = kind::operation;
    std::vector<const char*> operands; // the command and its files
    std::string error;                 // for a usage error: what was wrong
};

request usage_error(std::string what) {
    request r;
    r.what = request::kind::usage_error;
    r.error = std::move(what);
    return r;
}

request asked(request::kind what) {
    request r;
    r.what = what;
    return r;
}

std::string quoted(const char* text) { return "'" + std::string(text) + "'"; }

// A long option, "--" already taken off: its name may be abbreviated as long
// as it stays unambiguous, which any non-empty prefix of these two is.
request long_option(const char* arg) {
    const std::string text(arg + 2);
    const std::string name = text.substr(0, text.find('='));
    for (const auto& [full, what] :
         {std::pair{"help", request::kind::help}, std::pair{"version", request::kind::version}}) {
        if (!name.empty() && std::strncmp(full, name.c_str(), name.size()) == 0 &&
            name.size() <= std::strlen(full)) {
            if (name.size() != text.size()) {
                return usage_error("option '--" + std::string(full) +
                                   "' doesn't allow an argument");
            }
            return asked(what);
        }
    }
    return usage_error("unrecognized option " + quoted(arg));
}

// A cluster of short options ("-h"); the first that is not one ends it.
request short_options(const char* arg) {
    const char letter = arg[1];
    if (letter == 'h') {
        return asked(request::kind::help);
    }
    return usage_error("invalid option -- '" + std::string(1, letter) + "'");
}

// Options act as they are read, as with getopt: `--help --frob` helps,
// `--frob --help` is a usage error.
request read_command_line(const std::vector<std::string>& args) {
    request r;
    bool options_ended = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const char* arg = args[i].c_str();
        const bool is_option = !options_ended && arg[0] == '-' && arg[1] != '\0';
        if (!is_option) {
            r.operands.push_back(arg);
        } else if (std::strcmp(arg, "--") == 0) {
            options_ended = true;
        } else if (request option = arg[1] == '-' ? long_option(arg) : short_options(arg);
                   option.what != request::kind::operation) {
            return option;
        }
    }
    return r;
}

// Checks the command and the number of its files.
request checked_operation(request r) {
    const auto& ops = r.operands;
    if (ops.empty()) {
        return usage_error("missing command");
    }
    const bool extract = std::strcmp(ops[0], "extract") == 0;
    if (!extract && std::strcmp(ops[0], "remove") != 0) {
        return usage_error("unknown command " + quoted(ops[0]));
    }
    const std::size_t wanted = extract ? 3 : 2;
    if (ops.size() == 1) {
        return usage_error("missing operand after " + quoted(ops[0]));
    }
    if (ops.size() < wanted) {
        return usage_error("missing header file operand after " + quoted(ops.back()));
    }
    if (ops.size() > wanted) {
        return usage_error("extra operand " + quoted(ops[wanted]));
    }
    return r;
}

// Help and version text go to standard output; a reader that cannot take
// them (a full disk, a closed pipe) must not pass for success.
int print_to_standard_output(const char* text) {
    errno = 0;
    const bool written = std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0;
    int error = errno;
    const bool closed = std::fclose(stdout) == 0;
    if (written && closed) {
        return 0;
    }
    if (written) {
        error = errno;
    }
    (void)std::fprintf(stderr, "logo_header: write error%s%s\n", error != 0 ? ": " : "",
                       error != 0 ? std::strerror(error) : "");
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    parse_logo_bin::platform::prepare_program();
    // Kept for the whole run: the request points into it.
    const std::vector<std::string> args = parse_logo_bin::platform::arguments(argc, argv);
    request r = read_command_line(args);
    if (r.what == request::kind::operation) {
        r = checked_operation(std::move(r));
    }
    switch (r.what) {
    case request::kind::help:
        return print_to_standard_output(help_text);
    case request::kind::version:
        return print_to_standard_output(version_text().c_str());
    case request::kind::usage_error:
        // Through the platform layer: the error may quote a name as typed.
        parse_logo_bin::platform::write_text(
            false,
            "logo_header: " + r.error + "\nTry 'logo_header --help' for more information.\n");
        return exit_usage;
    case request::kind::operation:
        break;
    }
    if (std::strcmp(r.operands[0], "extract") == 0) {
        parse_logo_bin::create_logo_header_file(r.operands[1], r.operands[2]);
    } else {
        parse_logo_bin::remove_header_info_from_file(r.operands[1]);
    }
    return 0;
}
