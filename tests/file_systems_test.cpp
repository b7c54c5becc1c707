// SPDX-License-Identifier: MIT
// The storage that firmware engineers use, mounted through FUSE as a desktop
// mounts it: an NTFS disk, an exFAT card and a FAT stick mounted by root with
// the defaults (every file root's, with the same fixed mode), shares that
// refuse extended attributes or take mode changes without making them, and
// an SSH share logged in as another user than the one who works on it. Each
// operation must replace its file there, keep what the file system keeps,
// and say nothing. Mounts this machine refuses are skipped with the reason.
#include "splice_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace plb_test {
namespace {

int sh(const std::string& command_line) { return std::system(command_line.c_str()); }

struct file_system_case {
    const char* label;
    const char* programs; // that the mount needs, for the skip message
    // Makes the image or source directory below root, and mounts it at
    // root/mnt; $R stands for root.
    const char* mount;
    const char* user;        // the user id to run the operations as, or "" for root
    const char* prepare;     // run in the working directory below the mount's source, or ""
    const char* mode_before; // the destination's mode as laid out (from the source side)
};

// A mount for one test, unmounted (and its loop device let go) when it ends.
class mounted {
public:
    mounted(const std::string& root, const std::string& command) : root_(root) {
        ok_ = sh("R=" + shell_quote(root) + "; " + command + " >/dev/null 2>&1") == 0;
    }
    mounted(const mounted&) = delete;
    mounted& operator=(const mounted&) = delete;
    ~mounted() {
        (void)sh("umount " + shell_quote(root_ + "/mnt") + " 2>/dev/null || fusermount -u " +
                 shell_quote(root_ + "/mnt") + " 2>/dev/null; test -f " +
                 shell_quote(root_ + "/loop") + " && losetup -d \"$(cat " +
                 shell_quote(root_ + "/loop") + ")\"; test -f " + shell_quote(root_ + "/sshd.pid") +
                 " && kill \"$(cat " + shell_quote(root_ + "/sshd.pid") + ")\"");
    }
    bool ok() const { return ok_; }

private:
    std::string root_;
    bool ok_ = false;
};

class file_systems : public ::testing::TestWithParam<file_system_case> {
protected:
    void SetUp() override {
        PLB_SKIP_IF(posix_only_reason());
        if (!is_superuser()) {
            GTEST_SKIP() << "mounting needs root";
        }
        const std::string check = std::string("for p in ") + GetParam().programs +
                                  " setpriv; do command -v $p >/dev/null || exit 1; done";
        if (sh(check) != 0) {
            GTEST_SKIP() << "missing one of: " << GetParam().programs
                         << " (scripts/setup test installs them)";
        }
    }

    // The mode, owner and group of a file, as stat shows them.
    static std::string stat_of(const std::string& path) {
        return shell_output("stat -c '%a %U:%G' " + shell_quote(path));
    }

    run_result run_as(const file_system_case& c, const std::vector<std::string>& argv,
                      const std::string& work) const {
        std::vector<std::string> line;
        if (*c.user != '\0') {
            line = {"setpriv", std::string("--reuid=") + c.user, std::string("--regid=") + c.user,
                    "--clear-groups"};
        }
        // A desktop user's umask: the new file starts with what it leaves of
        // the mode asked for.
        line.insert(line.end(), {"sh", "-c", "umask 022; exec \"$0\" \"$@\""});
        line.insert(line.end(), argv.begin(), argv.end());
        return run(line, work);
    }

    scratch_dir root;
};

TEST_P(file_systems, every_operation_replaces_its_file_and_keeps_what_is_kept_there) {
    const auto& c = GetParam();
    (void)sh("mkdir " + shell_quote(root / "mnt") + " " + shell_quote(root / "src"));
    const mounted mount(root.path(), c.mount);
    if (!mount.ok()) {
        GTEST_SKIP() << "this machine refuses the mount: " << c.mount;
    }
    const std::string work = root / "mnt/w";
    ASSERT_EQ(sh("mkdir " + shell_quote(work) + " && chmod 777 " + shell_quote(work) +
                 " 2>/dev/null; true"),
              0);
    const std::string header = pattern(16, 1);
    const std::string body = pattern(300, 2);
    write_bytes(work + "/" + first_name, header);
    write_bytes(work + "/" + second_name, body);
    if (*c.prepare != '\0') {
        ASSERT_EQ(sh("cd " + shell_quote(root / "src/w") + " && " + c.prepare), 0) << c.prepare;
    }
    const std::string destination = work + "/" + second_name;
    const std::string before = stat_of(destination);
    ASSERT_EQ(before.substr(0, before.find(' ')), c.mode_before) << before;

    const auto splice = run_as(c, {tool_program()}, work);
    EXPECT_EQ(splice.err, "");
    EXPECT_EQ(splice.out,
              begin_line + merge_line(0, first_name) + merge_line(1, second_name) + end_line);
    EXPECT_EQ(splice.exit_code, 0);
    EXPECT_EQ(read_bytes(destination), header + body);
    EXPECT_EQ(stat_of(destination), before) << "after the splice";

    const auto removal = run_as(c, {header_program(), "remove", second_name}, work);
    EXPECT_EQ(removal.err, "");
    EXPECT_EQ(removal.exit_code, 0);
    EXPECT_EQ(read_bytes(destination), body);
    EXPECT_EQ(stat_of(destination), before) << "after the removal";

    // The body's first 16 bytes onto the existing file, as its new content.
    write_bytes(work + "/source.bin", header + body);
    (void)sh("chmod 666 " + shell_quote(work + "/source.bin") + " 2>/dev/null");
    const auto extraction =
        run_as(c, {header_program(), "extract", "source.bin", second_name}, work);
    EXPECT_EQ(extraction.err, "");
    EXPECT_EQ(extraction.exit_code, 0);
    EXPECT_EQ(read_bytes(destination), header);
    EXPECT_EQ(stat_of(destination), before) << "after the extraction";
    EXPECT_EQ(entries(work), (std::vector<std::string>{second_name, "source.bin"}));
}

INSTANTIATE_TEST_SUITE_P(
    table, file_systems,
    ::testing::Values(
        // Every file root's with mode 0777; no ACL to remove, and a removal
        // that the file system refuses.
        file_system_case{"ntfs_mounted_by_root", "mkntfs ntfs-3g",
                         "truncate -s 16M \"$R/img\" && mkntfs -F -q -Q \"$R/img\" && "
                         "ntfs-3g -o allow_other \"$R/img\" \"$R/mnt\"",
                         "65534", "", "777"},
        file_system_case{"exfat_mounted_by_root", "mkfs.exfat mount.exfat-fuse losetup",
                         "truncate -s 16M \"$R/img\" && mkfs.exfat \"$R/img\" && "
                         "losetup -f --show \"$R/img\" >\"$R/loop\" && "
                         "mount.exfat-fuse -o allow_other \"$(cat \"$R/loop\")\" \"$R/mnt\"",
                         "65534", "", "777"},
        // No permission bits at all: fchmod is not implemented.
        file_system_case{"fat_through_fusefat", "mkfs.fat fusefat",
                         "truncate -s 16M \"$R/img\" && mkfs.fat \"$R/img\" && "
                         "fusefat -o rw+,allow_other \"$R/img\" \"$R/mnt\"",
                         "65534", "", "700"},
        // Extended attributes that may be read but not written: the
        // destination's mode and owner are still kept.
        file_system_case{
            "share_with_read_only_attributes", "bindfs",
            "bindfs --xattr-ro -o allow_other,attr_timeout=0,entry_timeout=0 \"$R/src\" \"$R/mnt\"",
            "65534", "chown 65534:65534 * && chmod 640 *", "640"},
        // Mode changes taken and not made: the new file starts with the
        // destination's bits.
        file_system_case{"share_ignoring_mode_changes", "bindfs",
                         "bindfs --chmod-ignore -o allow_other,attr_timeout=0,entry_timeout=0 "
                         "\"$R/src\" \"$R/mnt\"",
                         "", "chmod 640 *", "640"},
        // Logged in on this machine's own SSH server as nobody, used by
        // another user: the server owns every file, and takes no attributes.
        file_system_case{
            "sshfs_share_logged_in_as_another_user", "ssh-keygen sshd sshfs shuf",
            "cd \"$R\" && ssh-keygen -q -t ed25519 -N '' -f host && ssh-keygen -q -t ed25519 "
            "-N '' -f user && chown 65534:65534 src && mkdir -p /run/sshd && "
            "port=$(shuf -i 20000-60000 -n 1) && "
            "printf '%s\\n' 'ListenAddress 127.0.0.1' \"Port $port\" \"HostKey $R/host\" "
            "\"AuthorizedKeysFile $R/user.pub\" 'StrictModes no' 'PasswordAuthentication no' "
            "'UsePAM no' \"PidFile $R/sshd.pid\" 'Subsystem sftp internal-sftp' "
            "'ForceCommand internal-sftp' >sshd_config && "
            "$(command -v sshd) -f \"$R/sshd_config\" && sleep 0.3 && "
            "sshfs -p \"$port\" -o IdentityFile=\"$R/user\",StrictHostKeyChecking=no,"
            "UserKnownHostsFile=/dev/null,allow_other \"nobody@127.0.0.1:$R/src\" \"$R/mnt\"",
            "1234", "", "644"}),
    [](const auto& info) { return std::string(info.param.label); });

// Names of open descriptors (/dev/stdout, /proc/self/fd/1, or a link of
// one's own to them) are no files on disk: a header is written through to
// what they lead to, and nothing is created, locked or replaced in /dev or
// /proc. Standard output is a file, out, as `> out` makes it.
struct descriptor_name_case {
    const char* label;
    std::vector<std::string> args; // of logo_header, or none for the splice
    const char* link;              // a link of the test's own to make, or ""
    int exit_code;
    const char* err;
    bool header_in_out;
};

class descriptor_names : public ::testing::TestWithParam<descriptor_name_case> {};

TEST_P(descriptor_names, are_written_through_or_refused_never_replaced) {
    PLB_SKIP_IF(posix_only_reason());
    const auto& c = GetParam();
    scratch_dir dir;
    const std::string header = pattern(16, 1);
    const std::string body = pattern(100, 2);
    write_bytes(dir / "source.bin", header + body);
    write_bytes(dir / first_name, header);
    if (*c.link != '\0') {
        plant_link(dir, "/proc/self/fd/1", c.link, true);
    } else {
        write_bytes(dir / second_name, body);
    }
    if (!fs::is_symlink("/dev/stdout")) {
        GTEST_SKIP() << "/dev/stdout is no link to /proc/self/fd/1 on this machine";
    }
    const std::string dev_before = shell_output("ls -la /dev/stdout /dev/stderr /dev/fd");
    std::vector<std::string> line{"sh", "-c", "exec \"$0\" \"$@\" >out"};
    line.push_back(c.args.empty() ? tool_program() : header_program());
    line.insert(line.end(), c.args.begin(), c.args.end());

    const auto r = run(line, dir.path());

    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, c.err);
    const std::string out = read_bytes(dir / "out");
    if (c.header_in_out) {
        EXPECT_EQ(out, header);
    } else {
        EXPECT_EQ(out.find(header), std::string::npos);
    }
    // A build that replaced /dev/stdout would break every later program on
    // the machine: put back as the system has it.
    if (!fs::is_symlink("/dev/stdout") && is_superuser()) {
        ADD_FAILURE() << "/dev/stdout was replaced; put back as a link to /proc/self/fd/1";
        std::error_code ignored;
        fs::remove("/dev/stdout", ignored);
        fs::create_symlink("/proc/self/fd/1", "/dev/stdout", ignored);
    }
    EXPECT_EQ(shell_output("ls -la /dev/stdout /dev/stderr /dev/fd"), dev_before);
    EXPECT_FALSE(exists("/dev/" + temp_name));
    if (*c.link != '\0') {
        EXPECT_TRUE(fs::is_symlink(dir / c.link)) << "the link was replaced";
    }
    EXPECT_EQ(read_bytes(dir / "source.bin"), header + body);
    EXPECT_FALSE(exists(dir / temp_name));
}

INSTANTIATE_TEST_SUITE_P(
    table, descriptor_names,
    ::testing::Values(
        descriptor_name_case{
            "extract_to_dev_stdout", {"extract", "source.bin", "/dev/stdout"}, "", 0, "", true},
        descriptor_name_case{"extract_to_proc_self_fd",
                             {"extract", "source.bin", "/proc/self/fd/1"},
                             "",
                             0,
                             "",
                             true},
        descriptor_name_case{"extract_to_a_link_of_ones_own",
                             {"extract", "source.bin", "to_stdout"},
                             "to_stdout",
                             0,
                             "",
                             true},
        descriptor_name_case{"remove_dev_stdout",
                             {"remove", "/dev/stdout"},
                             "",
                             1,
                             "/dev/stdout is not a regular file\r\n",
                             false},
        descriptor_name_case{"remove_through_a_link_of_ones_own",
                             {"remove", "to_stdout"},
                             "to_stdout",
                             1,
                             "to_stdout is not a regular file\r\n",
                             false},
        descriptor_name_case{"splice_onto_a_link_to_standard_output",
                             {},
                             "logo_compressed.bin",
                             1,
                             "logo_compressed.bin is not a regular file\r\n",
                             false}),
    [](const auto& info) { return std::string(info.param.label); });

// An ACL that the share cannot take: dropping it could let in a user it
// shuts out, so the run fails before the replace and says why.
TEST(file_system_refusals, an_acl_the_share_cannot_take_fails_before_the_replace) {
    PLB_SKIP_IF(posix_only_reason());
    if (!is_superuser() ||
        sh("command -v bindfs >/dev/null && command -v setfacl >/dev/null") != 0) {
        GTEST_SKIP() << "needs root, bindfs and setfacl";
    }
    scratch_dir root;
    (void)sh("mkdir -p " + shell_quote(root / "mnt") + " " + shell_quote(root / "src/w"));
    const std::string header = pattern(16, 1);
    const std::string body = pattern(300, 2);
    write_bytes(root / ("src/w/" + first_name), header);
    write_bytes(root / ("src/w/" + second_name), body);
    if (sh("setfacl -m u:1234:r " + shell_quote(root / ("src/w/" + second_name)) +
           " 2>/dev/null") != 0) {
        GTEST_SKIP() << "this file system keeps no ACLs";
    }
    const mounted mount(root.path(),
                        "bindfs --xattr-ro -o allow_other,attr_timeout=0 \"$R/src\" \"$R/mnt\"");
    if (!mount.ok()) {
        GTEST_SKIP() << "this machine refuses to mount bindfs";
    }

    const auto r = run(command(tool_program()), root / "mnt/w");

    EXPECT_EQ(r.err, "keep the ACL of logo_compressed.bin failed: Permission denied\r\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_bytes(root / ("src/w/" + second_name)), body);
    EXPECT_EQ(entries(root / "src/w"), (std::vector<std::string>{second_name, first_name}));
}

// A file system mounted of its own below /dev holds ordinary files.
TEST(dev_shm, holds_ordinary_files) {
    PLB_SKIP_IF(posix_only_reason());
    std::error_code ec;
    if (shell_output("stat -c %d /dev/shm 2>/dev/null") == shell_output("stat -c %d /dev") ||
        !fs::is_directory("/dev/shm", ec)) {
        GTEST_SKIP() << "/dev/shm is no file system of its own here";
    }
    const std::string work = "/dev/shm/plb-test-" + std::to_string(std::random_device{}());
    fs::remove_all(work, ec);
    fs::create_directory(work);
    write_bytes(work + "/" + first_name, pattern(16, 1));
    write_bytes(work + "/" + second_name, pattern(100, 2));

    const auto r = run(command(tool_program()), work);

    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_bytes(work + "/" + second_name), pattern(16, 1) + pattern(100, 2));
    fs::remove_all(work, ec);
}

} // namespace
} // namespace plb_test
