// A plain write's effects and no more: what the safe write must not do
// that fopen(name, "wb") would not (standard streams closed, descriptors,
// inodes or memory running out, an append-only folder, another user's
// file, runs side by side, the owner's changes during the run), and the
// rows of what a plain write would leave (Runs/PlainWriteRow).
#include "e2e_harness.h"
#include "e2e_rows.h"
#include "filesystems.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Runs torvik as run_torvik does, but with the standard streams in closed
// closed, as a daemon or a script ("<&- 2>&-") may start it; the others go
// into files.
run_result run_with_closed(const std::vector<std::string> &args, const std::string &cwd,
                           std::initializer_list<int> closed, const run_options &options = {})
{
    FILE *out = tmpfile(), *err = tmpfile();
    if (slowed())
        wrapped_folder();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int input = open("/dev/null", O_RDONLY);
        dup2(input, 0);
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        // As a user's shell starts it: nothing open but the streams.
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
        for (int fd : closed)
            close(fd);
        become_torvik(args, cwd, options);
    }
    run_result r;
    wait_for(pid, &r);
    r.out = read_stream(out);  // and closed
    r.err = read_stream(err);
    return r;
}

// What the open streams of a run with the others closed must hold.
void expect_streams(const run_result &r, std::initializer_list<int> closed,
                    const std::string &out, const std::string &err)
{
    auto is_closed = [&](int fd) { return std::find(closed.begin(), closed.end(), fd) != closed.end(); };
    EXPECT_EQ(is_closed(1) ? "" : out, r.out);
    EXPECT_EQ(is_closed(2) ? "" : err, r.err);
}

// With standard error closed, the output's descriptor was once 2, and every
// message went into the output: a run stopped by a file-size limit left the
// existing output starting with "\nbig.png opened for writing". Now no file
// of the output's is a standard stream: it stays as it was.
TEST(PlainWrite, ClosedStandardStreamsNeverReachTheOutput)
{
    if (wrapper() != nullptr)
        GTEST_SKIP() << "valgrind reports on standard error and needs it open";
    const std::initializer_list<int> sets[] = {{2}, {0, 2}, {1, 2}, {0, 1, 2}, {1}, {0, 1}};
    for (std::initializer_list<int> closed : sets) {
        std::string which;
        for (int fd : closed)
            which += " " + std::to_string(fd);
        SCOPED_TRACE("closed:" + which);
        scoped_temp_dir dir;
        write_file(dir / "in.raw", four);
        write_file(dir / "in.png", "previous");
        run_result r = run_with_closed({"in.raw"}, dir.path, closed);
        EXPECT_EQ(0, r.status);
        expect_streams(r, closed, banner, loaded_four("in.raw") + written("in.png") + ok);
        expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535});
        EXPECT_EQ((std::vector<std::string>{"in.png", "in.raw"}), entries(dir.path));

        write_file(dir / "big.raw", big_input());
        write_file(dir / "big.png", "previous");
        run_options limited;
        limited.file_size_limit = 1024000;
        r = run_with_closed({"big.raw"}, dir.path, closed, limited);
        EXPECT_EQ(SIGXFSZ, r.signal);
        EXPECT_EQ("previous", read_file(dir / "big.png"));
        EXPECT_EQ((std::vector<std::string>{"big.png", "big.raw", "in.png", "in.raw"}),
                  entries(dir.path));
    }
}

// A user's "ulimit -n", low enough to run out on the output side, with the
// standard streams open and with two of them closed: the run writes the
// output, or ends with status 11 before anything has changed. Once an
// existing output was truncated and left empty, and a new one left empty.
TEST(PlainWrite, RunningOutOfDescriptorsChangesNothing)
{
    if (slowed())
        GTEST_SKIP() << "a wrapper or an emulator needs descriptors of its own under the limit";
    int failed = 0, succeeded = 0;
    for (std::initializer_list<int> closed : {std::initializer_list<int>{}, {0, 2}}) {
        for (rlim_t limit = 4; limit <= 10; limit++) {
            for (const char *output : {"in.png", "new.png"}) {
                SCOPED_TRACE(std::string(output) + ", ulimit -n " + std::to_string(limit) +
                             (closed.size() != 0 ? ", input and error closed" : ""));
                scoped_temp_dir dir;
                chmod(dir.path.c_str(), 0777);
                write_file(dir / "in.raw", four);
                write_file(dir / "in.png", "previous");
                run_options options;
                options.as_nobody = true;
                options.descriptor_limit = limit;
                run_result r = run_with_closed({"in.raw", output}, dir.path, closed, options);
                const bool is_new = std::string(output) == "new.png";
                if (r.status == 0) {
                    succeeded++;
                    expect_streams(r, closed, banner, loaded_four("in.raw") + written(output) + ok);
                    expect_png(dir / output, 2, 2, {0, 16384, 32768, 65535});
                } else {
                    failed++;
                    EXPECT_EQ(11, r.status);
                    const std::string end = "\n\nCannot write PNG!\n";
                    if (closed.size() == 0) {
                        ASSERT_LE(end.size(), r.err.size());
                        EXPECT_EQ(end, r.err.substr(r.err.size() - end.size())) << r.err;
                    }
                    EXPECT_EQ("previous", read_file(dir / "in.png"));
                }
                const std::vector<std::string> left =
                    is_new && r.status == 0 ? std::vector<std::string>{"in.png", "in.raw", "new.png"}
                                            : std::vector<std::string>{"in.png", "in.raw"};
                EXPECT_EQ(left, entries(dir.path));
            }
        }
    }
    EXPECT_GT(failed, 0) << "no limit was low enough to matter";
    EXPECT_GT(succeeded, 0) << "no limit was high enough to succeed";
}

// A 160 kB tmpfs whose inodes are all used, holding a 64 kB output, and
// TMPDIR the same: no temporary can be made, and the new image (131 kB)
// does not fit where the old one is. Once the old output was truncated and
// a piece of PNG left; now the run ends before anything has changed, with
// the message an open that fails gives.
TEST(PlainWrite, NoInodeForATemporaryKeepsTheOldOutput)
{
    if (wrapper() != nullptr)
        GTEST_SKIP() << "valgrind makes files of its own in TMPDIR, which has no inode left";
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs with few inodes needs root";
    scoped_temp_dir dir;
    undone_at_end undo;
    if (!mount_tmpfs(dir / "t", "size=160k,nr_inodes=8,mode=0777"))
        return;
    write_file(dir / "in.raw", noise(256 * 256));
    const std::string old(65536, 'o');
    write_file(dir / "t/out.png", old);
    int made = 0;
    for (;; made++) {
        int fd = open((dir / ("t/f" + std::to_string(made))).c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0) {
            ASSERT_EQ(ENOSPC, errno);
            break;
        }
        close(fd);
    }
    run_options options;
    options.env = {"TMPDIR=" + dir / "t"};
    run_result r = run_torvik({"in.raw", "t/out.png"}, dir.path, options);
    EXPECT_EQ(11, r.status);
    EXPECT_EQ(banner, r.out);
    EXPECT_EQ(opened("in.raw") + "\nAssuming image is square with side 256\n" + loading(256 * 256) +
                  "\nCannot open output file t/out.png\n\nCannot write PNG!\n",
              r.err);
    EXPECT_TRUE(old == read_file(dir / "t/out.png")) << "the old output changed";
    EXPECT_EQ((size_t)made + 1, entries(dir / "t").size()) << "a file was left";
}

// An append-only folder on ext2, where a plain write works: there no name
// can be removed or replaced, so no temporary may be given one. An existing
// output is copied into (the same inode), a new one linked in; with unnamed
// temporaries and without them, nothing is left beside them. Once a
// complete temporary stayed beside a replaced output, and a new output
// failed, leaving an empty file and a temporary.
TEST(PlainWrite, AnAppendOnlyFolderKeepsNoTemporary)
{
    scoped_temp_dir dir;
    mounted_ext2 disk(dir, "disk");
    if (disk.folder.empty())
        GTEST_SKIP() << "no ext2 file system: " << disk.why;
    write_file(dir / "in.raw", four);
    for (const char *fault : {"", "openat#1=EOPNOTSUPP"}) {
        SCOPED_TRACE(*fault != '\0' ? fault : "unnamed temporaries");
        const std::string folder = dir / ("disk/" + std::string(*fault != '\0' ? "named" : "unnamed"));
        ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
        write_file(folder + "/old.png", "previous");
        struct stat before, after;
        ASSERT_EQ(0, stat((folder + "/old.png").c_str(), &before));
        if (!set_append_only(folder, true))
            GTEST_SKIP() << "cannot make a folder append-only here: " << strerror(errno);
        run_options options;
        options.env = {"TMPDIR=" + dir.path};
        if (*fault != '\0') {
            options.faults = true;
            options.env.push_back("TORVIK_FAULTS=" + std::string(fault));
        }
        for (const char *name : {"old.png", "new.png"}) {
            const std::string output = folder.substr(dir.path.size() + 1) + "/" + name;
            run_result r = run_torvik({"in.raw", output}, dir.path, options);
            EXPECT_EQ(0, r.status) << name;
            EXPECT_EQ(banner, r.out);
            EXPECT_EQ(loaded_four("in.raw") + written(output) + ok, r.err);
            expect_png(folder + "/" + name, 2, 2, {0, 16384, 32768, 65535});
        }
        EXPECT_EQ((std::vector<std::string>{"new.png", "old.png"}), entries(folder));
        ASSERT_EQ(0, stat((folder + "/old.png").c_str(), &after));
        EXPECT_EQ(before.st_ino, after.st_ino) << "the old output was not copied into";
        if (*fault == '\0') {
            // A new output's name made during the run: there it can neither
            // be replaced nor a temporary's name be removed, so the run fails
            // and leaves it.
            write_file(dir / "n.raw", noise(256 * 256));
            const std::string output = folder.substr(dir.path.size() + 1) + "/made.png";
            run_result r = run_torvik_during({"n.raw", output}, dir.path, options,
                                             "Writing PNG file ...",
                                             [&](pid_t) { write_file(folder + "/made.png", "another's"); });
            EXPECT_EQ(11, r.status);
            const std::string end = "\nCannot replace output file!: File exists\n\nCannot write PNG!\n";
            EXPECT_EQ(end, r.err.substr(r.err.size() - std::min(r.err.size(), end.size())));
            EXPECT_EQ("another's", read_file(folder + "/made.png"));
            EXPECT_EQ((std::vector<std::string>{"made.png", "new.png", "old.png"}), entries(folder));
            unlink((dir / "n.raw").c_str());
        }
        EXPECT_TRUE(set_append_only(folder, false));
    }
    EXPECT_EQ((std::vector<std::string>{"disk", "disk.img", "in.raw"}), entries(dir.path));
}

// A file of another user (uid 1) in nobody's group, writable by the group,
// with the given mode and a user.* and a security.* attribute.
void others_file(const std::string &path, mode_t mode)
{
    write_file(path, "previous");
    ASSERT_EQ(0, chown(path.c_str(), 1, 65534));
    ASSERT_EQ(0, chmod(path.c_str(), mode));
    if (setxattr(path.c_str(), "user.origin", "survey", 6, 0) != 0 ||
        setxattr(path.c_str(), "security.torvik", "x", 1, 0) != 0)
        skip("no user.* and security.* attributes here: " + std::string(strerror(errno)));
}

// Rows: what a plain write would leave, and nothing else.
std::vector<e2e_case> plain_write_rows()
{
    std::vector<e2e_case> rows;
    // Another user's file that nobody may write through the group: a plain
    // write (open with O_TRUNC, write) by nobody in the same place keeps the
    // file, its owner, group and attributes, and the kernel decides the
    // set-ID bits. Once the output became nobody's, lost its security.*
    // attribute and kept set-ID bits a write clears.
    const struct {
        const char *what;
        mode_t mode;
    } modes[] = {
        {"another user's file written by its group", 0664},
        {"another user's file written by its group, set-group-ID", 02664},
        {"another user's file written by its group, set-group-ID and group-executable", 02674},
        {"another user's file written by its group, set-user-ID and set-group-ID", 06774},
    };
    for (const auto &m : modes) {
        const mode_t mode = m.mode;
        rows.push_back(
            row(m.what,
                [=](const scoped_temp_dir &dir) {
                    if (!as_root("give the output another owner (chown) and run as nobody"))
                        return;
                    chmod(dir.path.c_str(), 0777);
                    write_file(dir / "in.raw", four);
                    chmod((dir / "in.raw").c_str(), 0644);
                    others_file(dir / "in.png", mode);
                    struct stat st;
                    ASSERT_EQ(0, stat((dir / "in.png").c_str(), &st));
                    write_file(dir / "inode", std::to_string(st.st_ino));
                },
                {"in.raw"}, 0, banner, loaded_four("in.raw") + written("in.png") + ok,
                [=](const scoped_temp_dir &dir) {
                    expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535});
                    struct stat st;
                    ASSERT_EQ(0, stat((dir / "in.png").c_str(), &st));
                    EXPECT_EQ(read_file(dir / "inode"), std::to_string(st.st_ino));
                    others_file(dir / "plain.png", mode);
                    const std::string png = read_file(dir / "in.png");
                    ASSERT_EQ("", plain_write_as_nobody(dir / "plain.png", png));
                    EXPECT_EQ(state_of(dir / "plain.png"), state_of(dir / "in.png"));
                    leaves({"in.png", "in.raw", "inode", "plain.png"})(dir);
                })
                .as_nobody());
    }
    // Memory running out while the clean-up signals are held, for a new
    // output whose name does not fit in a string's own storage, and one
    // reached through a link to a missing file (the one new output the
    // open makes): nothing is allocated there. Once the run ended with
    // status 8 and left an empty file.
    const std::string long_png = "a-rather-long-output-name.png";
    // (With an unnamed temporary a new output holds no signals at all; a
    // named one is made with them held.)
    rows.push_back(row("no memory while the signals are held, a new output of a long name",
                       input(four), {"in.raw", long_png}, 0, banner,
                       loaded_four("in.raw") + written(long_png) + ok, leaves({"in.raw", long_png}))
                       .fault("openat#1=EOPNOTSUPP+new=ENOMEM"));
    rows.push_back(
        row("no memory while the signals are held, a link of a long name to a missing file",
            [=](const scoped_temp_dir &dir) {
                write_file(dir / "in.raw", four);
                mkdir((dir / "a-rather-long-folder-name").c_str(), 0755);
                ASSERT_EQ(0, symlink("a-rather-long-folder-name/missing.png", (dir / long_png).c_str()));
            },
            {"in.raw", long_png}, 0, banner, loaded_four("in.raw") + written(long_png) + ok,
            [=](const scoped_temp_dir &dir) {
                expect_png(dir / "a-rather-long-folder-name/missing.png", 2, 2, {0, 16384, 32768, 65535});
                EXPECT_EQ(std::vector<std::string>{"missing.png"}, entries(dir / "a-rather-long-folder-name"));
            })
            .fault("new=ENOMEM"));
    return rows;
}

// Eight runs of one user writing one new output at once, each its own
// image: each ends with status 0, and the output is one of the images whole
// (the last to be renamed in), with nothing left beside it. The first links
// its file in; each later one finds the name made and replaces it by a
// rename, as a plain write in turn would replace the other's bytes, never
// writing into the file another run made.
TEST(PlainWrite, RunsSideBySideOnOneNewOutputLeaveOneWholeImage)
{
    const int count = 8;
    scoped_temp_dir dir, alone;
    std::vector<std::string> pngs;
    for (int i = 0; i < count; i++) {
        std::string bytes = noise(256 * 256);
        const std::string mark = float_bytes({(float)i / count});
        bytes.replace(0, mark.size(), mark);
        const std::string input = "in" + std::to_string(i) + ".raw";
        write_file(dir / input, bytes);
        write_file(alone / input, bytes);
        ASSERT_EQ(0, run_torvik({input, "out.png"}, alone.path).status);
        pngs.push_back(read_file(alone / "out.png"));
    }
    std::vector<pid_t> runs;
    std::vector<FILE *> streams;
    for (int i = 0; i < count; i++) {
        streams.push_back(tmpfile());
        runs.push_back(start_torvik({"in" + std::to_string(i) + ".raw", "out.png"}, dir.path, {},
                                    fileno(streams.back()), fileno(streams.back())));
    }
    for (int i = 0; i < count; i++) {
        run_result r;
        wait_for(runs[i], &r);
        const std::string said = read_stream(streams[i]);  // and closed
        EXPECT_EQ(0, r.status) << said;
    }
    const std::string out = read_file(dir / "out.png");
    EXPECT_NE(pngs.end(), std::find(pngs.begin(), pngs.end(), out))
        << "out.png is none of the images whole";
    EXPECT_EQ(count + 1, (int)entries(dir.path).size()) << "something was left beside it";
}

// What the output's owner changes while a run writes it stays, as after a
// plain write, which writes the file as it is by then: a mode that takes
// others' access away, an ACL entry removed, an attribute, a second name,
// (as root) another group;
// also where the file system keeps times in whole seconds (ext4 with small
// inodes), where the change comes within the second of the open. Once the
// run renamed over it a temporary with the mode, ACL and names of the open,
// giving back what was taken away and leaving the new name the old image.
TEST(PlainWrite, WhatTheOwnerChangesDuringTheRunStays)
{
    struct change {
        const char *what, *command;
    };
    std::vector<change> changes = {
        {"chmod go-r", "chmod go-r out.png"},
        {"setfacl -x", "setfacl -x u:nobody out.png"},
        {"setfattr", "setfattr -n user.note -v checked out.png"},
        {"ln", "ln out.png other.png"},
    };
    if (geteuid() == 0)
        changes.push_back({"chgrp", "chgrp 65534 out.png"});
    scoped_temp_dir dir;
    write_file(dir / "big.raw", big_input());
    std::vector<std::string> places = {dir.path};
    mounted_image seconds(dir / "ext4.img", dir / "disk", "mkfs.ext4 -q -F -I 128", 64 << 20);
    if (!seconds.folder.empty())
        places.push_back(seconds.folder);
    for (const std::string &place : places) {
        for (const auto &change : changes) {
            SCOPED_TRACE(std::string(change.what) + (place == dir.path ? "" : ", times in seconds"));
            const std::string run = place + "/run", plain = place + "/plain";
            for (const std::string &d : {run, plain}) {
                ASSERT_EQ(0, mkdir(d.c_str(), 0755));
                write_file(d + "/out.png", "previous");
                chmod((d + "/out.png").c_str(), 0644);
                if (!shell("setfacl -m u:nobody:rw " + d + "/out.png"))
                    return;
            }
            run_result r = run_torvik_during({dir / "big.raw", "out.png"}, run, {},
                                             "Writing PNG file ...", [&](pid_t) {
                                                 EXPECT_TRUE(shell("cd " + run + " && " + change.command));
                                             });
            EXPECT_EQ(0, r.status) << r.err;
            expect_png(run + "/out.png", 2048, 2048, {});
            // The reference: the change, then a plain write of the same bytes.
            ASSERT_TRUE(shell("cd " + plain + " && " + change.command));
            const std::string png = read_file(run + "/out.png");
            int fd = open((plain + "/out.png").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_LE(0, fd);
            ASSERT_EQ((ssize_t)png.size(), write(fd, png.data(), png.size()));
            close(fd);
            EXPECT_EQ(state_of(plain + "/out.png"), state_of(run + "/out.png"));
            EXPECT_EQ(acl_of(plain + "/out.png"), acl_of(run + "/out.png"));
            EXPECT_EQ(entries(plain), entries(run));
            if (file_exists(run + "/other.png")) {
                EXPECT_TRUE(png == read_file(run + "/other.png")) << "the new name keeps the old image";
            }
            shell("rm -rf " + run + " " + plain);
        }
    }
    if (seconds.folder.empty())
        GTEST_SKIP() << "tried only where times have nanoseconds: " << seconds.why;
}

class PlainWriteRow : public EndToEnd {};

TEST_P(PlainWriteRow, LeavesWhatAPlainWriteWould)
{
    run_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Runs, PlainWriteRow, ::testing::ValuesIn(plain_write_rows()), case_name);

}  // namespace
