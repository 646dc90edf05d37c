// What a replaced output keeps (Kept/EndToEnd): what a plain write keeps,
// since it keeps the inode: its owner and mode, set-ID bits where the
// writer keeps them, its ACL and other extended attributes, its inode flags
// (chattr) and its fsxattr (the project ID, extent-size hints), on the file
// systems that have them (ext4, btrfs and XFS images); where the temporary
// cannot be given one of them, the image is copied into the output instead.
#include "e2e_rows.h"
#include "filesystems.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Everything of that of the file at path, values included; not the
// extended flags that the file system keeps by itself: "has attributes",
// and XFS's "preallocated", which a copy-in's reservation sets.
std::string kept_state(const std::string &path)
{
    std::ostringstream state;
    state << state_of(path) << ";";
    for (const std::string &a : attribute_names(path)) {
        char value[256];
        ssize_t size = getxattr(path.c_str(), a.c_str(), value, sizeof value);
        state << " " << a << "=" << (size < 0 ? "?" : std::string(value, (size_t)size));
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    struct fsxattr fsx = {};
    state << std::hex << "; flags ";
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0)
        state << flags;
    state << ", extended flags ";
    if (fd >= 0 && ioctl(fd, FS_IOC_FSGETXATTR, &fsx) == 0)
        state << (fsx.fsx_xflags & ~(FS_XFLAG_HASATTR | FS_XFLAG_PREALLOC)) << ", extent size " << std::dec << fsx.fsx_extsize << ", project "
              << fsx.fsx_projid << ", copy-on-write extent size " << fsx.fsx_cowextsize;
    if (fd >= 0)
        close(fd);
    return state.str();
}

// disk/out.png and disk/plain.png, two files alike ("previous", made by
// whoever runs the tests, in folder under disk), each given what command
// gives a file named X (as "chattr +d X") before and after its bytes; out.png's
// inode noted. Where the row needs the fsxattr (fsxattr true), it skips
// where the call does not reach the file system (qemu-user does not pass
// FS_IOC_FSGETXATTR on, so torvik there sees none to keep).
folder_step alike_on(const std::string &mkfs, long long size, const std::string &folder,
                     const std::string &before, const std::string &after, bool fsxattr = false)
{
    return [=](const scoped_temp_dir &dir) {
        write_file(dir / "in.raw", four);
        if (!mount_disk(dir, mkfs, size))
            return;
        const std::string place = dir / ("disk/" + folder);
        if (!folder.empty())
            mkdir(place.c_str(), 0755);
        for (const char *name : {"out.png", "plain.png"}) {
            const std::string file = place + "/" + name;
            auto with = [&](const std::string &command) {
                std::string c = command;
                for (size_t at; (at = c.find(" X")) != std::string::npos;)
                    c.replace(at, 2, " '" + file + "'");
                return c.empty() || shell(c);
            };
            write_file(file, "");
            if (!with(before))
                return;
            write_file(file, "previous");
            if (!with(after))
                return;
        }
        struct stat st;
        ASSERT_EQ(0, stat((place + "/out.png").c_str(), &st));
        write_file(dir / "inode", std::to_string(st.st_ino));
        int fd = open((place + "/out.png").c_str(), O_RDONLY | O_CLOEXEC);
        struct fsxattr fsx;
        bool reaches = fd >= 0 && ioctl(fd, FS_IOC_FSGETXATTR, &fsx) == 0;
        int error = errno;
        if (fd >= 0)
            close(fd);
        if (fsxattr && !reaches)
            skip("the fsxattr does not reach the file system here: " + std::string(strerror(error)));
    };
}

// out.png in folder under disk is the new PNG and keeps all that plain.png
// keeps through a plain write of the same bytes; replaced by a rename, or
// copied into where copied says so.
folder_step kept_as_by_a_plain_write(const std::string &folder, bool copied)
{
    return [=](const scoped_temp_dir &dir) {
        const std::string place = dir / ("disk/" + folder);
        expect_png(place + "/out.png", 2, 2, {0, 16384, 32768, 65535});
        const std::string png = read_file(place + "/out.png");
        int fd = open((place + "/plain.png").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_LE(0, fd);
        ASSERT_EQ((ssize_t)png.size(), write(fd, png.data(), png.size()));
        close(fd);
        EXPECT_EQ(kept_state(place + "/plain.png"), kept_state(place + "/out.png"));
        struct stat st;
        ASSERT_EQ(0, stat((place + "/out.png").c_str(), &st));
        EXPECT_EQ(copied, read_file(dir / "inode") == std::to_string(st.st_ino))
            << (copied ? "replaced by a rename" : "copied into, not replaced by a rename");
        std::vector<std::string> names = entries(place);
        names.erase(std::remove(names.begin(), names.end(), "lost+found"), names.end());
        EXPECT_EQ((std::vector<std::string>{"out.png", "plain.png"}), names);
    };
}

std::vector<e2e_case> kept_rows()
{
    const std::string ext4 = "mkfs.ext4 -q -F", btrfs = "mkfs.btrfs -q -f --mixed",
                      xfs = "mkfs.xfs -q -f";
    auto written_to = [](const std::string &output) {
        return loaded_four("in.raw") + written(output) + ok;
    };
    return {
        // Once a rename lost them: "--S---dA------e---" became "--------------e---".
        safe_write_row("ext4: no-dump, no-atime and synchronous flags and an attribute",
                       alike_on(ext4, 4 << 20, "", "", "chattr +d +A +S X && setfattr -n user.origin -v survey X"),
                       {"in.raw", "disk/out.png"}, 0, written_to("disk/out.png"),
                       kept_as_by_a_plain_write("", false)),
        // Once lost, and the next copy-in of the file was refused.
        safe_write_row("btrfs: the no-copy-on-write flag", alike_on(btrfs, 16 << 20, "", "chattr +C X", ""),
                       {"in.raw", "disk/out.png"}, 0, written_to("disk/out.png"),
                       kept_as_by_a_plain_write("", false)),
        // Once the project ID became 0: the file left its project's quota.
        safe_write_row("XFS: the project ID and the extent-size hint",
                       alike_on(xfs, 300 << 20, "", "chattr -p 42 X && xfs_io -c 'extsize 1m' X", "", true),
                       {"in.raw", "disk/out.png"}, 0, written_to("disk/out.png"),
                       kept_as_by_a_plain_write("", false)),
        // Where the temporary cannot be given a flag or the fsxattr (the user
        // may not set them: both calls refused, since each sets the flags
        // that the other shows), the output is copied into and keeps them.
        safe_write_row("ext4: flags that the temporary cannot be given",
                       alike_on(ext4, 4 << 20, "", "", "chattr +d +A +S X", true),
                       {"in.raw", "disk/out.png"}, 0, written_to("disk/out.png"),
                       kept_as_by_a_plain_write("", true))
            .fault("ioctl#1~FS_IOC_SETFLAGS=EPERM+ioctl#1~FS_IOC_FSSETXATTR=EPERM"),
        safe_write_row("XFS: a project ID that the temporary cannot be given",
                       alike_on(xfs, 300 << 20, "", "chattr -p 42 X", "", true),
                       {"in.raw", "disk/out.png"}, 0, written_to("disk/out.png"),
                       kept_as_by_a_plain_write("", true))
            .fault("ioctl#1~FS_IOC_FSSETXATTR=EPERM"),
        // A folder whose new files take its project, 7: the output of project
        // 42 there cannot be replaced (EXDEV), and is copied into.
        safe_write_row(
            "XFS: an output of another project in a project-inherit folder",
            [=](const scoped_temp_dir &dir) {
                alike_on(xfs, 300 << 20, "p", "", "chattr -p 42 X", true)(dir);
                if (!::testing::Test::IsSkipped())
                    shell("chattr +P -p 7 " + dir / "disk/p");
            },
            {"in.raw", "disk/p/out.png"}, 0, written_to("disk/p/out.png"),
            kept_as_by_a_plain_write("p", true)),
        // A FUSE file system that refuses every chmod: the temporary, made
        // 0600, cannot take the output's mode, so the output is copied into.
        // Once it was renamed over the output with the mode less the umask.
        safe_write_row(
            "a file system that refuses chmod",
            [](const scoped_temp_dir &dir) {
                write_file(dir / "in.raw", four);
                mkdir((dir / "real").c_str(), 0755);
                write_file(dir / "real/out.png", "previous");
                chmod((dir / "real/out.png").c_str(), 0664);
                mount_fuse("bindfs --chmod-deny " + dir / "real" + " " + dir / "seen", dir / "seen");
            },
            {"in.raw", "seen/out.png"}, 0, written_to("seen/out.png"),
            [](const scoped_temp_dir &dir) {
                expect_png(dir / "seen/out.png", 2, 2, {0, 16384, 32768, 65535});
                EXPECT_EQ(0664u, mode_of(dir / "real/out.png"));
                EXPECT_EQ(std::vector<std::string>{"out.png"}, entries(dir / "real"));
            }),
        // In a folder whose default ACL names nobody, the temporary is made
        // with that ACL, which goes: the output ends with its own (none), and
        // is replaced whole by a rename.
        safe_write_row(
            "a replaced output in a folder with a default ACL",
            [](const scoped_temp_dir &dir) {
                write_file(dir / "in.raw", four);
                mkdir((dir / "shared").c_str(), 0755);
                write_file(dir / "shared/out.png", "previous");
                chmod((dir / "shared/out.png").c_str(), 0644);
                struct stat st;
                ASSERT_EQ(0, stat((dir / "shared/out.png").c_str(), &st));
                write_file(dir / "inode", std::to_string(st.st_ino));
                shell("setfacl -d -m u:nobody:rw " + dir / "shared");
            },
            {"in.raw", "shared/out.png"}, 0, written_to("shared/out.png"),
            [](const scoped_temp_dir &dir) {
                expect_png(dir / "shared/out.png", 2, 2, {0, 16384, 32768, 65535});
                EXPECT_EQ("", acl_of(dir / "shared/out.png"));
                EXPECT_EQ(0644u, mode_of(dir / "shared/out.png"));
                struct stat st;
                ASSERT_EQ(0, stat((dir / "shared/out.png").c_str(), &st));
                EXPECT_NE(read_file(dir / "inode"), std::to_string(st.st_ino))
                    << "copied into, not replaced by a rename";
            }),
        // Root rewriting another user's set-user-ID and set-group-ID file: a
        // plain write keeps both bits (root may), and so does the rename.
        safe_write_row(
            "root replacing another user's set-ID file",
            [](const scoped_temp_dir &dir) {
                if (!as_root("give the output another owner (chown)"))
                    return;
                write_file(dir / "in.raw", four);
                for (const char *name : {"in.png", "plain.png"}) {
                    write_file(dir / name, "previous");
                    ASSERT_EQ(0, chown((dir / name).c_str(), 1, 1));
                    ASSERT_EQ(0, chmod((dir / name).c_str(), 06755));
                }
                struct stat st;
                ASSERT_EQ(0, stat((dir / "in.png").c_str(), &st));
                write_file(dir / "inode", std::to_string(st.st_ino));
            },
            {"in.raw"}, 0, written_to("in.png"),
            [](const scoped_temp_dir &dir) {
                expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535});
                const std::string png = read_file(dir / "in.png");
                int fd = open((dir / "plain.png").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                ASSERT_LE(0, fd);
                ASSERT_EQ((ssize_t)png.size(), write(fd, png.data(), png.size()));
                close(fd);
                EXPECT_EQ(kept_state(dir / "plain.png"), kept_state(dir / "in.png"));
                struct stat st;
                ASSERT_EQ(0, stat((dir / "in.png").c_str(), &st));
                EXPECT_EQ(06755u, st.st_mode & 07777);
                EXPECT_NE(read_file(dir / "inode"), std::to_string(st.st_ino))
                    << "copied into, not replaced by a rename";
            }),
        // An ordinary user's own file with a security.* attribute that root
        // set and the user cannot set again: copied into, it keeps it. Once
        // a rename lost it.
        safe_write_row(
            "a security attribute the user cannot set again",
            [](const scoped_temp_dir &dir) {
                if (!as_root("set a security.* attribute and run as nobody"))
                    return;
                chmod(dir.path.c_str(), 0777);
                write_file(dir / "in.raw", four);
                chmod((dir / "in.raw").c_str(), 0644);
                write_file(dir / "in.png", "previous");
                ASSERT_EQ(0, chown((dir / "in.png").c_str(), 65534, 65534));
                if (setxattr((dir / "in.png").c_str(), "security.torvik", "x", 1, 0) != 0)
                    skip("no security.* attributes here: " + std::string(strerror(errno)));
            },
            {"in.raw"}, 0, written_to("in.png"),
            [](const scoped_temp_dir &dir) {
                expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535});
                char value[8];
                EXPECT_EQ(1, getxattr((dir / "in.png").c_str(), "security.torvik", value, sizeof value));
                leaves({"in.png", "in.raw"})(dir);
            })
            .as_nobody(),
    };
}

INSTANTIATE_TEST_SUITE_P(Kept, EndToEnd, ::testing::ValuesIn(kept_rows()), case_name);

}  // namespace
