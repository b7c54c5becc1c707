// SPDX-License-Identifier: MIT
// A power loss, not only a killed process. A killed process loses nothing it
// has written, because the kernel still holds it; a power loss loses
// whatever was not yet on disk. So one run is recorded with strace (each
// descriptor resolved to its path), and from the record every on-disk state
// that a file system may leave after a power loss at each point of the run is
// built, replayed onto a copy of the starting directory and checked.
//
// The model of what a power loss may leave:
// - File data written since the file's last sync may be lost from any offset
//   on (each write's end, and the synced length, are tried). A sync of a file
//   makes its data durable, not its name.
// - A create, rename or unlink in a directory that no sync of that directory
//   has made durable yet may be lost. Changes that share a name survive only
//   in order: a later one never without an earlier one. Changes of different
//   names may survive one without the other, since a file system need not
//   commit them in the order they were made. That is weaker than keeping all
//   of a directory's changes in order, and it is what makes the directory
//   sync between the replace and the deletion of the header file matter.
// - A sync of a directory makes durable only that directory's changes: the
//   entries of another directory are in blocks of their own. So a run that
//   replaces a file in a subdirectory and syncs the wrong directory is
//   caught.
// - Modes, owners and closes make nothing durable and change no bytes.
// - Once the run has finished and reported success, nothing may be left to
//   lose: a power loss just after it must find the finished result, so any
//   other state it may leave then is broken.
//
// Names are relative to the directory the run is started in; the files may
// lie in subdirectories of it.
#include "splice_fixture.h"
#include "strace_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <utility>

namespace plb_test {
namespace {

using directory = std::map<std::string, int>; // name (with its subdirectory) -> file

// The subdirectory a name is in: empty for the run's own directory.
std::string directory_of(const std::string& name) {
    const auto slash = name.rfind('/');
    return slash == std::string::npos ? "" : name.substr(0, slash);
}

struct entry_change {
    enum { create, rename, unlink } kind;
    std::string name;
    std::string to; // rename only
    int file = -1;  // create only
};

// What the run has asked of the file system up to some point.
struct run_state {
    directory durable;
    directory in_memory;
    std::vector<entry_change> pending; // since the last sync of each one's directory
    std::map<int, std::size_t> written, synced;
    std::map<int, std::vector<std::size_t>> write_ends; // since the last sync
};

void apply(directory& d, const entry_change& c) {
    switch (c.kind) {
    case entry_change::create:
        d[c.name] = c.file;
        break;
    case entry_change::rename: {
        const int file = d.at(c.name);
        d.erase(c.name);
        d[c.to] = file;
        break;
    }
    case entry_change::unlink:
        d.erase(c.name);
        break;
    }
}

bool share_a_name(const entry_change& a, const entry_change& b) {
    const std::set<std::string> names{a.name, a.to};
    return names.count(b.name) != 0 || (!b.to.empty() && names.count(b.to) != 0);
}

// One recorded run, in the order its calls were made: each call's effect on
// the state, applied as it is replayed.
class recording {
public:
    // The starting files, each durable whole: its name and its size. root is
    // the directory the run is started in, as strace resolves it.
    recording(const std::map<std::string, std::size_t>& start, std::string root)
        : root_(std::move(root)) {
        for (const auto& [name, size] : start) {
            const int file = next_file_++;
            state_.durable[name] = state_.in_memory[name] = file;
            state_.written[file] = state_.synced[file] = size;
        }
    }

    // Takes one line of `strace -y -s 0` output; returns whether it changed
    // anything on disk.
    bool take(const std::string& line) {
        static const std::regex call(R"(^(\w+)\((.*)\)\s+= (-?\d+)(<[^>]*>)?(.*)$)");
        std::smatch m;
        if (!std::regex_match(line, m, call) || std::stol(m[3]) < 0 ||
            m[5].str().find("INJECTED") != std::string::npos) {
            return false; // failed, or not made at all: a faulty build's skipped sync
        }
        const std::string name = m[1];
        const std::string args = m[2];
        if (name == "openat") {
            return open(args, std::stoi(m[3]));
        }
        if (name == "write") {
            return write(descriptor_of(args), std::stoul(m[3]));
        }
        if (name == "fsync" || name == "fdatasync") {
            return sync(descriptor_of(args));
        }
        if (name == "syncfs") {
            return sync_everything();
        }
        if (name == "rename" || name == "renameat" || name == "renameat2") {
            const auto names = names_inside(args);
            return change({entry_change::rename, names.at(0), names.at(1)});
        }
        if (name == "unlink" || name == "unlinkat") {
            return change({entry_change::unlink, names_inside(args).at(0), ""});
        }
        if (name == "close") {
            // The number may come back for a file of another kind: probes
            // open and close files and directories alike.
            files_.erase(descriptor_of(args));
            directories_.erase(descriptor_of(args));
        }
        return false;
    }

    const run_state& state() const { return state_; }

private:
    // The name of an absolute path relative to the run's directory (empty for
    // that directory itself), or nothing when it lies outside.
    std::optional<std::string> relative(const std::filesystem::path& absolute) const {
        std::string path = absolute.lexically_normal().generic_string();
        while (path.size() > 1 && path.back() == '/') {
            path.pop_back(); // "sub/" names the directory sub
        }
        if (path == root_) {
            return std::string();
        }
        if (path.rfind(root_ + "/", 0) == 0) {
            return path.substr(root_.size() + 1);
        }
        return std::nullopt;
    }

    // Each path argument of a call, resolved against the directory
    // descriptor before it (strace -y shows its path) or, without one, the
    // run's directory. Nothing for a path outside it.
    std::vector<std::optional<std::string>> paths(const std::string& args) const {
        static const std::regex path_arg(R"re((?:(?:AT_FDCWD|\d+)<([^>]*)>, )?"([^"]*)")re");
        std::vector<std::optional<std::string>> out;
        for (std::sregex_iterator it(args.begin(), args.end(), path_arg), end; it != end; ++it) {
            const std::string found = (*it)[2];
            const std::string base = (*it)[1].matched ? (*it)[1].str() : root_;
            // An absolute name stands for itself.
            out.push_back(relative(std::filesystem::path(base) / found));
        }
        return out;
    }

    // The names a rename or unlink changes, all of which must lie inside.
    std::vector<std::string> names_inside(const std::string& args) const {
        std::vector<std::string> out;
        for (const auto& path : paths(args)) {
            if (!path || path->empty()) {
                throw std::runtime_error("a change outside the directory: " + args);
            }
            out.push_back(*path);
        }
        return out;
    }

    static int descriptor_of(const std::string& args) { return std::stoi(args); }

    bool open(const std::string& args, int fd) {
        const auto path = paths(args).at(0);
        if (!path) {
            return false; // outside the directory: the loader's libraries, say
        }
        if (args.find("O_DIRECTORY") != std::string::npos) {
            directories_[fd] = *path;
            return false;
        }
        if (args.find("O_TRUNC") != std::string::npos) {
            throw std::runtime_error("truncation is not modelled: " + args);
        }
        if (args.find("O_CREAT") != std::string::npos && state_.in_memory.count(*path) == 0) {
            const int file = next_file_++;
            files_[fd] = {file, 0};
            state_.written[file] = state_.synced[file] = 0;
            return change({entry_change::create, *path, "", file});
        }
        const auto known = state_.in_memory.find(*path);
        if (known == state_.in_memory.end()) {
            throw std::runtime_error("an open of a file the record does not hold: " + args);
        }
        files_[fd] = {known->second, 0};
        return false;
    }

    bool write(int fd, std::size_t count) {
        const auto it = files_.find(fd);
        if (it == files_.end()) {
            return false; // the console
        }
        auto& [file, offset] = it->second;
        if (offset != state_.written[file]) {
            throw std::runtime_error("only appends are modelled");
        }
        offset += count;
        state_.written[file] = offset;
        state_.write_ends[file].push_back(offset);
        return true;
    }

    bool sync(int fd) {
        if (const auto dir = directories_.find(fd); dir != directories_.end()) {
            return sync_directory(dir->second);
        }
        const auto it = files_.find(fd);
        if (it == files_.end()) {
            throw std::runtime_error("a sync of a descriptor the record does not hold");
        }
        const int file = it->second.first;
        state_.synced[file] = state_.written[file];
        state_.write_ends[file].clear();
        return true;
    }

    // The whole file system: every file's data and every directory's changes.
    bool sync_everything() {
        for (auto& [file, written] : state_.written) {
            state_.synced[file] = written;
            state_.write_ends[file].clear();
        }
        for (const auto& c : state_.pending) {
            apply(state_.durable, c);
        }
        state_.pending.clear();
        return true;
    }

    // Makes durable the pending changes of that directory only.
    bool sync_directory(const std::string& dir) {
        auto& pending = state_.pending;
        const auto in_dir = [&](const entry_change& c) { return directory_of(c.name) == dir; };
        for (const auto& c : pending) {
            if (in_dir(c)) {
                apply(state_.durable, c);
            }
        }
        pending.erase(std::remove_if(pending.begin(), pending.end(), in_dir), pending.end());
        return true;
    }

    bool change(const entry_change& c) {
        // Which directory's sync makes a move between two durable is not
        // modelled; the programs never make one.
        if (c.kind == entry_change::rename && directory_of(c.name) != directory_of(c.to)) {
            throw std::runtime_error("a rename between directories: " + c.name + " to " + c.to);
        }
        apply(state_.in_memory, c);
        state_.pending.push_back(c);
        return true;
    }

    std::string root_;
    run_state state_;
    int next_file_ = 0;
    std::map<int, std::pair<int, std::size_t>> files_; // descriptor -> file, offset
    std::map<int, std::string> directories_;           // descriptor -> directory's name
};

// What a power loss may leave of one state: each file's bytes by name.
using on_disk = std::map<std::string, std::string>;

// Every state the model allows after a power loss with the run at state s.
// contents gives the bytes each file holds once complete.
std::vector<on_disk> power_loss_states(const run_state& s,
                                       const std::map<int, std::string>& contents) {
    std::vector<on_disk> states;
    const std::size_t n = s.pending.size();
    for (unsigned subset = 0; subset < (1U << n); ++subset) {
        // A change survives only with every earlier change of a name it shares.
        bool closed = true;
        for (std::size_t j = 0; j < n && closed; ++j) {
            for (std::size_t i = 0; i < j && closed; ++i) {
                closed = (subset >> j & 1U) == 0 || (subset >> i & 1U) != 0 ||
                         !share_a_name(s.pending[i], s.pending[j]);
            }
        }
        if (!closed) {
            continue;
        }
        directory d = s.durable;
        for (std::size_t i = 0; i < n; ++i) {
            if ((subset >> i & 1U) != 0) {
                apply(d, s.pending[i]);
            }
        }
        // Each file's surviving length, every combination of them.
        std::vector<on_disk> partial{{}};
        for (const auto& [name, file] : d) {
            std::set<std::size_t> lengths{s.synced.at(file), s.written.at(file)};
            if (const auto ends = s.write_ends.find(file); ends != s.write_ends.end()) {
                lengths.insert(ends->second.begin(), ends->second.end());
            }
            const std::string& bytes = contents.at(file);
            std::vector<on_disk> next;
            for (const auto& p : partial) {
                for (const std::size_t length : lengths) {
                    on_disk with = p;
                    with[name] = bytes.substr(0, length);
                    next.push_back(with);
                }
            }
            partial = next;
        }
        states.insert(states.end(), partial.begin(), partial.end());
    }
    return states;
}

// What a judge finds in one state.
enum class found { broken, as_before, result };

struct verdict {
    std::size_t states = 0;
    std::size_t broken = 0;
    std::size_t lost_after_success = 0;   // of the broken: fine mid-run, not once the run is done
    std::size_t result_beside_header = 0; // the window a re-run would splice twice
    bool finished_with_result = false;    // the run, with no power loss, made its result
};

// The bytes each file holds once complete: a starting file its own, and
// every file the run creates made.
std::map<int, std::string> contents_of(const on_disk& start, const std::string& made,
                                       const run_state& s) {
    // The starting files are numbered in name order, as start holds them.
    std::map<int, std::string> contents;
    int file = 0;
    for (const auto& entry : start) {
        contents[file++] = entry.second;
    }
    for (const auto& written : s.written) {
        contents.emplace(written.first, made);
    }
    return contents;
}

// What the run leaves where no power loss comes: each name it left, each
// file as far as it was written.
on_disk without_power_loss(const run_state& s, const std::map<int, std::string>& contents) {
    on_disk files;
    for (const auto& [name, file] : s.in_memory) {
        files[name] = contents.at(file).substr(0, s.written.at(file));
    }
    return files;
}

// Writes each file into d, in its subdirectory.
void lay_out(const scratch_dir& d, const on_disk& files) {
    for (const auto& [name, bytes] : files) {
        std::filesystem::create_directories(std::filesystem::path(d / name).parent_path());
        write_bytes(d / name, bytes);
    }
}

// A file's bytes; a missing file reads as empty, which no check accepts.
std::string bytes_at(const scratch_dir& d, const std::string& name) {
    return exists(d / name) ? read_bytes(d / name) : "";
}

// Records argv run on the files in start, builds every state a power loss
// may leave at each point of the run, replays each onto a copy of the
// starting directory, and judges what it finds there with judge. The new
// files the run creates hold made once complete.
// Where the run is recorded: as it is, or as a directory that its user may
// write but not read (0300), which cannot be opened to be synced.
enum class run_directory { readable, unreadable };

template <typename Judge>
verdict check_power_loss(std::vector<std::string> argv, const on_disk& start,
                         const std::string& made, const std::vector<std::string>& fault,
                         Judge judge, run_directory where = run_directory::readable) {
    scratch_dir recorded;
    lay_out(recorded, start);
    if (where == run_directory::unreadable) {
        give_to_another_user(recorded.path());
        EXPECT_TRUE(shell_succeeds("chmod 0300 " + shell_quote(recorded.path())));
        const std::vector<std::string> as_user = as_another_user();
        argv.insert(argv.begin(), as_user.begin(), as_user.end());
    }
    std::map<std::string, std::size_t> sizes;
    for (const auto& [name, bytes] : start) {
        sizes[name] = bytes.size();
    }
    // Descriptors resolved to paths, no data, and only the calls that change
    // what is on disk, or which file a descriptor stands for.
    const std::string traced =
        "trace=openat,write,fsync,fdatasync,syncfs,rename,renameat,renameat2,unlink,unlinkat,"
        "close";
    std::vector<std::string> options{"-y", "-s", "0", "-e", traced};
    options.insert(options.end(), fault.begin(), fault.end());
    const auto calls = trace_calls(argv, recorded.path(), options);

    // strace shows the directory by its real path.
    recording run(sizes, std::filesystem::canonical(recorded.path()).generic_string());
    std::set<on_disk> seen;
    const auto judge_all = [&] {
        for (const auto& s :
             power_loss_states(run.state(), contents_of(start, made, run.state()))) {
            seen.insert(s);
        }
    };
    judge_all();
    for (const auto& call : calls) {
        if (run.take(call.line)) {
            judge_all();
        }
    }

    // Once the run has finished and reported success, a power loss must
    // find what it left.
    const auto contents = contents_of(start, made, run.state());
    const on_disk finished = without_power_loss(run.state(), contents);
    std::set<on_disk> lost;
    for (const auto& s : power_loss_states(run.state(), contents)) {
        if (s != finished) {
            lost.insert(s);
        }
    }

    verdict v;
    for (const auto& s : seen) {
        // Replayed onto a copy of the starting directory, and looked at there.
        scratch_dir replay;
        lay_out(replay, s);
        ++v.states;
        const found f = judge(replay, v);
        if (s == finished) {
            v.finished_with_result = f == found::result;
        }
        if (f == found::broken) {
            ++v.broken;
        } else if (lost.count(s) != 0) {
            ++v.broken;
            ++v.lost_after_success;
        }
    }
    return v;
}

verdict check_splice_in(run_directory where, const std::vector<std::string>& fault) {
    const std::string header = pattern(16, 31);
    const std::string body = pattern(3000, 32);
    return check_power_loss(
        command(tool_program()), {{first_name, header}, {second_name, body}}, header + body, fault,
        [&](const scratch_dir& d, verdict& tally) {
            const std::string second = bytes_at(d, second_name);
            const bool header_there = bytes_at(d, first_name) == header;
            if (second == header + body) {
                tally.result_beside_header += header_there ? 1 : 0;
                return found::result;
            }
            return second == body && header_there ? found::as_before : found::broken;
        },
        where);
}

verdict check_splice(const std::vector<std::string>& fault) {
    return check_splice_in(run_directory::readable, fault);
}

// A directory that cannot be opened: its file system's sync makes the
// replace durable before the header file goes.
verdict check_splice_in_unreadable_directory(const std::vector<std::string>& fault) {
    return check_splice_in(run_directory::unreadable, fault);
}

std::string unreadable_directory_unusable_reason() { return another_user_unusable_reason(); }

// logo_header remove path, run in the scratch directory, where path may
// name a file in a subdirectory.
verdict check_removal(const std::string& path, const std::vector<std::string>& fault) {
    const std::string source = pattern(3000, 33);
    const std::string shortened = source.substr(16);
    return check_power_loss(command(header_program(), {"remove", path}), {{path, source}},
                            shortened, fault, [&](const scratch_dir& d, verdict& /*tally*/) {
                                const std::string now = bytes_at(d, path);
                                if (now == shortened) {
                                    return found::result;
                                }
                                return now == source ? found::as_before : found::broken;
                            });
}

verdict check_removal_here(const std::vector<std::string>& fault) {
    return check_removal("logo.bin", fault);
}

// The file in a subdirectory: its own directory's sync, not the current
// one's, makes the replace durable.
verdict check_removal_elsewhere(const std::vector<std::string>& fault) {
    return check_removal("sub/logo.bin", fault);
}

// logo_header extract onto a header file kept from an earlier run.
verdict check_extraction(const std::vector<std::string>& fault) {
    const std::string source = pattern(3000, 34);
    const std::string old_header = pattern(16, 35);
    const std::string new_header = source.substr(0, 16);
    return check_power_loss(command(header_program(), {"extract", "logo.bin", "saved.bin"}),
                            {{"logo.bin", source}, {"saved.bin", old_header}}, new_header, fault,
                            [&](const scratch_dir& d, verdict& /*tally*/) {
                                const std::string saved = bytes_at(d, "saved.bin");
                                if (bytes_at(d, "logo.bin") != source) {
                                    return found::broken; // only read, never to change
                                }
                                if (saved == new_header) {
                                    return found::result;
                                }
                                return saved == old_header ? found::as_before : found::broken;
                            });
}

class power_loss : public ::testing::Test {
protected:
    void SetUp() override {
        PLB_SKIP_IF(posix_only_reason());
        PLB_SKIP_IF(strace_unusable_reason());
    }

    static void show(const std::string& what, const verdict& v) {
        std::cout << what << ": " << v.states << " power-loss states, " << v.broken << " broken ("
                  << v.lost_after_success << " only after the run had finished), "
                  << v.result_beside_header
                  << " with the result in place and the header file beside it\n";
    }
};

TEST_F(power_loss, splice_leaves_the_old_file_with_its_header_or_the_result) {
    const verdict v = check_splice({});

    show("splice", v);
    EXPECT_GT(v.states, 1U);
    EXPECT_EQ(v.broken, 0U);
    EXPECT_TRUE(v.finished_with_result);
    // Only between the replace and the header file's deletion.
    EXPECT_GT(v.result_beside_header, 0U);
}

TEST_F(power_loss, splice_in_a_directory_that_cannot_be_read_loses_nothing_either) {
    PLB_SKIP_IF(unreadable_directory_unusable_reason());
    const verdict v = check_splice_in_unreadable_directory({});

    show("splice in an unreadable directory", v);
    EXPECT_GT(v.states, 1U);
    EXPECT_EQ(v.broken, 0U);
    EXPECT_TRUE(v.finished_with_result);
}

// Without that sync, the header file's deletion may outlive the replace.
TEST_F(power_loss, splice_in_a_directory_that_cannot_be_read_needs_its_file_system_synced) {
    PLB_SKIP_IF(unreadable_directory_unusable_reason());
    const verdict v = check_splice_in_unreadable_directory({"-e", "inject=syncfs:retval=0"});

    show("splice in an unreadable directory, file system not synced", v);
    EXPECT_GT(v.broken, v.lost_after_success);
}

// The header operations: each state holds the old file or the complete new
// one.
struct header_operation {
    const char* label;
    verdict (*check)(const std::vector<std::string>& fault);
};

class power_loss_header : public power_loss,
                          public ::testing::WithParamInterface<header_operation> {};

TEST_P(power_loss_header, leaves_the_old_file_or_the_new_one) {
    const verdict v = GetParam().check({});

    show(GetParam().label, v);
    EXPECT_GT(v.states, 1U);
    EXPECT_EQ(v.broken, 0U);
    EXPECT_TRUE(v.finished_with_result);
}

INSTANTIATE_TEST_SUITE_P(
    table, power_loss_header,
    ::testing::Values(header_operation{"removal", check_removal_here},
                      header_operation{"removal_in_another_directory", check_removal_elsewhere},
                      header_operation{"extraction_onto_an_old_header_file", check_extraction}),
    [](const auto& info) { return std::string(info.param.label); });

// The check has teeth: a sync skipped (strace makes it succeed without
// running it) leaves states it calls broken. A skipped file sync leaves a
// state that is broken whenever it is found; a skipped directory sync may
// leave only states that are fine while the run is still going, and broken
// once it has reported success.
struct skipped_sync {
    const char* label;
    verdict (*check)(const std::vector<std::string>& fault);
    const char* fsync_number; // which fsync of the run
    bool broken_mid_run;      // found without the rule for a finished run
};

class power_loss_faults : public power_loss, public ::testing::WithParamInterface<skipped_sync> {};

TEST_P(power_loss_faults, are_found) {
    const verdict v = GetParam().check(
        {"-e", std::string("inject=fsync:retval=0:when=") + GetParam().fsync_number});

    show(GetParam().label, v);
    EXPECT_GT(v.broken, 0U);
    if (GetParam().broken_mid_run) {
        EXPECT_GT(v.broken, v.lost_after_success);
    }
}

INSTANTIATE_TEST_SUITE_P(
    table, power_loss_faults,
    ::testing::Values(
        skipped_sync{"splice_temp_file_not_synced_before_the_replace", check_splice, "1", true},
        skipped_sync{"splice_directory_not_synced_between_replace_and_deletion", check_splice, "2",
                     true},
        skipped_sync{"splice_directory_not_synced_after_the_deletion", check_splice, "3", false},
        skipped_sync{"removal_temp_file_not_synced_before_the_replace", check_removal_here, "1",
                     true},
        skipped_sync{"removal_directory_not_synced_after_the_replace", check_removal_here, "2",
                     false},
        skipped_sync{"removal_elsewhere_temp_file_not_synced_before_the_replace",
                     check_removal_elsewhere, "1", true},
        skipped_sync{"removal_elsewhere_directory_not_synced_after_the_replace",
                     check_removal_elsewhere, "2", false},
        skipped_sync{"extraction_temp_file_not_synced_before_the_replace", check_extraction, "1",
                     true},
        skipped_sync{"extraction_directory_not_synced_after_the_replace", check_extraction, "2",
                     false}),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
} // namespace plb_test
