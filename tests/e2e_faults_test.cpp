// Faults and obstacles: what a run meets (a missing or unreadable input, an
// input too large, an output it may not write, a failing disk, a signal,
// a fault that torvik_faults injects) and the safe write on file systems
// and mounts of every kind. A row that fails (Runs/Fault) ends with its
// status and every message, and loses nothing: no partial output, an
// existing output as it was; one that succeeds (Runs/Obstacle) writes the
// output as a plain write would.
#include "e2e_harness.h"
#include "e2e_rows.h"
#include "filesystems.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Where the symbolic link at path points.
std::string link_of(const std::string &path)
{
    char to[4096];
    ssize_t n = readlink(path.c_str(), to, sizeof to);
    return n < 0 ? "(not a link)" : std::string(to, (size_t)n);
}

// A name of 255 bytes, the longest a file system takes, ending with suffix.
std::string long_name(const std::string &suffix)
{
    return std::string(255 - suffix.size(), 'a') + suffix;
}

// The input, and d.png a link to sub/missing.png, in a folder sub if named.
auto dangling(const std::string &folder)
{
    return [=](const scoped_temp_dir &dir) {
        write_file(dir / "in.raw", four);
        if (!folder.empty())
            mkdir((dir / folder).c_str(), 0755);
        ASSERT_EQ(0, symlink("sub/missing.png", (dir / "d.png").c_str()));
    };
}

// The input, and an existing output out.png in folder with the given mode,
// both made by whoever runs the tests, out.png writable by anyone.
auto shared_output(const std::string &folder, mode_t mode)
{
    return [=](const scoped_temp_dir &dir) {
        chmod(dir.path.c_str(), 0777);
        write_file(dir / "in.raw", four);
        mkdir((dir / folder).c_str(), 0700);
        write_file(dir / (folder + "/out.png"), "previous");
        chmod((dir / (folder + "/out.png")).c_str(), 0666);
        chmod((dir / folder).c_str(), mode);
    };
}

// out.png in folder is now the PNG, with its owner and mode, and alone there.
auto written_in(const std::string &folder)
{
    return [=](const scoped_temp_dir &dir) {
        const std::string out = dir / (folder + "/out.png");
        expect_png(out, 2, 2, {0, 16384, 32768, 65535});
        struct stat st;
        ASSERT_EQ(0, stat(out.c_str(), &st));
        EXPECT_EQ(geteuid(), st.st_uid);
        EXPECT_EQ(0666u, st.st_mode & 07777);
        EXPECT_EQ(std::vector<std::string>{"out.png"}, entries(dir / folder));
        leaves({"in.raw", folder})(dir);
    };
}

// The input in.raw and an existing output in.png.
auto with_output(const std::string &bytes)
{
    return [=](const scoped_temp_dir &dir) {
        write_file(dir / "in.raw", bytes);
        write_file(dir / "in.png", "previous");
    };
}

auto kept_output = [](const scoped_temp_dir &dir) {
    EXPECT_EQ("previous", read_file(dir / "in.png"));
    leaves({"in.png", "in.raw"})(dir);
};

// What the writer prints when the finished file cannot be written or closed.
std::string cannot_finish(const std::string &name, const std::string &what)
{
    return "\n" + name + " opened for writing\nWriting PNG file ...\nCannot " + what +
           " output file!: Input/output error\n\nCannot write PNG!\n";
}

// fs.protected_symlinks set to 1 for the case and restored at its end. The
// setting is the machine's: cases that change it, in this and other test
// processes, take turns by a lock on it.
bool protect_symlinks()
{
    const char *setting = "/proc/sys/fs/protected_symlinks";
    int fd = open(setting, O_RDWR | O_CLOEXEC);
    char old[8] = "";
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || pread(fd, old, sizeof old - 1, 0) <= 0 ||
        pwrite(fd, "1\n", 2, 0) != 2) {
        int error = errno;
        if (fd >= 0)
            close(fd);
        return skip(std::string("cannot set ") + setting + ": " + strerror(error));
    }
    const std::string before = old;
    at_end([=] {
        if (pwrite(fd, before.data(), before.size(), 0) != (ssize_t)before.size())
            ADD_FAILURE() << "could not restore " << setting << " to " << before;
        close(fd);
    });
    return true;
}

// A folder path of 4,085 bytes, relative to the case's folder: with
// "/out.png" as long as a name may be, while the full path of a temporary
// beside it is not.
const std::string &deep_folder()
{
    static const std::string path = [] {
        std::string p(200, 'd');
        while (p.size() < 4085)
            p += "/" + std::string(std::min<size_t>(200, 4085 - p.size() - 1), 'd');
        return p;
    }();
    return path;
}

// Makes (or with make false, opens) deep_folder() in dir one part at a time;
// returns its descriptor, or -1.
int open_deep_folder(const scoped_temp_dir &dir, bool make)
{
    int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::istringstream parts(deep_folder());
    for (std::string part; fd >= 0 && std::getline(parts, part, '/');) {
        if (make)
            mkdirat(fd, part.c_str(), 0755);
        int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    return fd;
}

// Where a case's files are seen through an open folder.
std::string through(int fd, const std::string &name = "")
{
    return "/proc/self/fd/" + std::to_string(fd) + (name.empty() ? "" : "/" + name);
}

// The safe write: what a plain write would do, on file systems and mounts
// of every kind, and nothing lost when the disk fills or the process ends.
std::vector<e2e_case> safe_write_rows()
{
    const std::string png = written("in.png") + ok;
    const std::string failed = "\n\nCannot write PNG!\n";
    auto png_alone = [](const std::string &folder) {
        return [=](const scoped_temp_dir &dir) {
            expect_png(dir / (folder + "/out.png"), 2, 2, {0, 16384, 32768, 65535});
            EXPECT_EQ(std::vector<std::string>{"out.png"}, entries(dir / folder));
        };
    };
    auto new_png = [](const scoped_temp_dir &dir) {
        expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535});
        leaves({"in.png", "in.raw"})(dir);
    };

    // A sticky 1 MiB disk holding root's 100 kB out.png, open to all; nobody
    // converts a 590 x 590 map (a PNG of about 700 kB), which cannot be
    // renamed over root's file and does not fit beside it.
    const std::string previous(100000, 'p');
    auto full_sticky_disk = [=](const scoped_temp_dir &dir) {
        chmod(dir.path.c_str(), 0777);
        write_file(dir / "n590.raw", noise(590 * 590));
        chmod((dir / "n590.raw").c_str(), 0644);
        if (!mount_tmpfs(dir / "disk", "size=1m,mode=1777"))
            return;
        write_file(dir / "disk/out.png", previous);
        chmod((dir / "disk/out.png").c_str(), 0666);
    };
    auto disk_as_it_was = [=](const scoped_temp_dir &dir) {
        EXPECT_TRUE(previous == read_file(dir / "disk/out.png")) << "the old output was damaged";
        EXPECT_EQ(std::vector<std::string>{"out.png"}, entries(dir / "disk"));
        leaves({"disk", "n590.raw"})(dir);
    };
    const std::string no_room = opened("n590.raw") + "\nAssuming image is square with side 590\n" +
                                loading(590 * 590) +
                                "\ndisk/out.png opened for writing\nWriting PNG file ..."
                                "\nCannot write output file!: No space left on device" +
                                failed;

    // S/out.png, made by nobody in the sticky folder S, points at root's file.
    auto planted_link = [](const scoped_temp_dir &dir) {
        if (!as_root("plant a link of nobody's (lchown)"))
            return;
        write_file(dir / "s4.raw", four);
        mkdir((dir / "victim").c_str(), 0755);
        write_file(dir / "victim/important.txt", "important");
        mkdir((dir / "S").c_str(), 0755);
        chmod((dir / "S").c_str(), 01777);
        ASSERT_EQ(0, symlink("../victim/important.txt", (dir / "S/out.png").c_str()));
        ASSERT_EQ(0, lchown((dir / "S/out.png").c_str(), 65534, 65534));
        protect_symlinks();
    };

    // A FAT file system (no modes, no owners, no links), through FUSE.
    auto fat = [](bool existing) {
        return [=](const scoped_temp_dir &dir) {
            write_file(dir / "in.raw", four);
            if (!shell("mkfs.fat -C " + dir / "fat.img" + " 1024") ||
                !mount_fuse("fusefat -o rw+ " + dir / "fat.img" + " " + dir / "fat", dir / "fat"))
                return;
            if (existing)
                write_file(dir / "fat/out.png", "previous");
        };
    };
    // A FUSE file system without unnamed temporaries: bindfs of a folder.
    auto bound_folder = [](const scoped_temp_dir &dir) {
        write_file(dir / "in.raw", four);
        mkdir((dir / "real").c_str(), 0755);
        write_file(dir / "real/out.png", "previous");
        mount_fuse("bindfs " + dir / "real" + " " + dir / "seen", dir / "seen");
    };

    // box/out.png is host.png, bound over it as a container's volume is.
    auto bound_file = [](const scoped_temp_dir &dir) {
        write_file(dir / "in.raw", four);
        write_file(dir / "host.png", "previous");
        mkdir((dir / "box").c_str(), 0755);
        write_file(dir / "box/out.png", "");
        bind_file(dir / "host.png", dir / "box/out.png");
    };

    const char *acl = "u:nobody:rwx,g::r--,m::rwx";
    auto with_acl = [=](const scoped_temp_dir &dir) {
        write_file(dir / "in.raw", four);
        write_file(dir / "in.png", "previous");
        chmod((dir / "in.png").c_str(), 0640);
        if (shell("setfacl -m " + std::string(acl) + " " + dir / "in.png"))
            shell("setfattr -n user.origin -v survey " + dir / "in.png");
    };
    // in.png carries user.origin and security.torvik.
    auto with_attributes = [](const scoped_temp_dir &dir) {
        write_file(dir / "in.raw", four);
        write_file(dir / "in.png", "previous");
        struct stat st;
        ASSERT_EQ(0, stat((dir / "in.png").c_str(), &st));
        write_file(dir / "inode", std::to_string(st.st_ino));
        if (setxattr((dir / "in.png").c_str(), "user.origin", "survey", 6, 0) != 0 ||
            setxattr((dir / "in.png").c_str(), "user.empty", "", 0, 0) != 0 ||
            setxattr((dir / "in.png").c_str(), "security.torvik", "x", 1, 0) != 0)
            skip("no user.* and security.* attributes here: " + std::string(strerror(errno)));
    };
    // Whether the new in.png has user.origin and security.torvik, and is
    // the old inode, copied into.
    auto attributes_kept = [=](bool user, bool security, bool copied_in) {
        return [=](const scoped_temp_dir &dir) {
            expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535});
            char value[16];
            EXPECT_EQ(user, getxattr((dir / "in.png").c_str(), "user.origin", value, sizeof value) == 6);
            EXPECT_EQ(security, getxattr((dir / "in.png").c_str(), "security.torvik", value,
                                         sizeof value) == 1);
            EXPECT_EQ(user, getxattr((dir / "in.png").c_str(), "user.empty", value, sizeof value) == 0);
            struct stat st;
            ASSERT_EQ(0, stat((dir / "in.png").c_str(), &st));
            EXPECT_EQ(copied_in, read_file(dir / "inode") == std::to_string(st.st_ino));
            leaves({"in.png", "in.raw", "inode"})(dir);
        };
    };
    // in.png of the owner and group given, its inode noted.
    auto owned_by = [](uid_t uid, gid_t gid) {
        return [=](const scoped_temp_dir &dir) {
            if (!as_root("give the output another owner or group (chown)"))
                return;
            write_file(dir / "in.raw", four);
            write_file(dir / "in.png", "previous");
            ASSERT_EQ(0, chown((dir / "in.png").c_str(), uid, gid));
            struct stat st;
            ASSERT_EQ(0, stat((dir / "in.png").c_str(), &st));
            write_file(dir / "inode", std::to_string(st.st_ino));
        };
    };
    // in.png is the new PNG, of that owner and group, replaced by a rename
    // or (where renamed is false) copied into.
    auto owner_kept = [=](uid_t uid, gid_t gid, bool renamed) {
        return [=](const scoped_temp_dir &dir) {
            expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535});
            struct stat st;
            ASSERT_EQ(0, stat((dir / "in.png").c_str(), &st));
            EXPECT_EQ(uid, st.st_uid);
            EXPECT_EQ(gid, st.st_gid);
            EXPECT_EQ(renamed, read_file(dir / "inode") != std::to_string(st.st_ino))
                << (renamed ? "copied into, not replaced by a rename" : "replaced by a rename");
            leaves({"in.png", "in.raw", "inode"})(dir);
        };
    };
    auto default_acl = [](const scoped_temp_dir &dir) {
        chmod(dir.path.c_str(), 0777);
        write_file(dir / "in.raw", four);
        chmod((dir / "in.raw").c_str(), 0644);
        mkdir((dir / "shared").c_str(), 0755);
        shell("setfacl -d -m u:nobody:rw " + dir / "shared");
    };

    auto long_path = [](bool existing) {
        return [=](const scoped_temp_dir &dir) {
            write_file(dir / "in.raw", four);
            int fd = open_deep_folder(dir, true);
            ASSERT_GE(fd, 0);
            if (existing)
                write_file(through(fd, "out.png"), "previous");
            close(fd);
        };
    };
    auto long_path_written = [](const scoped_temp_dir &dir) {
        int fd = open_deep_folder(dir, false);
        ASSERT_GE(fd, 0);
        expect_png(through(fd, "out.png"), 2, 2, {0, 16384, 32768, 65535});
        EXPECT_EQ(std::vector<std::string>{"out.png"}, entries(through(fd)));
        close(fd);
        leaves({"in.raw", deep_folder().substr(0, 200)})(dir);
    };

    // link.png points at sub/out.png, which exists if asked.
    auto linked_output = [](bool existing) {
        return [=](const scoped_temp_dir &dir) {
            write_file(dir / "in.raw", four);
            mkdir((dir / "sub").c_str(), 0755);
            if (existing)
                write_file(dir / "sub/out.png", std::string(100000, 'p'));
            ASSERT_EQ(0, symlink("sub/out.png", (dir / "link.png").c_str()));
        };
    };
    auto linked_output_written = [=](const scoped_temp_dir &dir) {
        png_alone("sub")(dir);
        EXPECT_EQ("sub/out.png", link_of(dir / "link.png"));
        leaves({"in.raw", "link.png", "sub"})(dir);
    };

    // in.png as with_output makes it, its inode noted, to tell whether the
    // new one was renamed over it (another inode) or copied into it.
    auto with_noted_output = [](const scoped_temp_dir &dir) {
        with_output(four)(dir);
        struct stat st;
        ASSERT_EQ(0, stat((dir / "in.png").c_str(), &st));
        write_file(dir / "inode", std::to_string(st.st_ino));
    };
    auto renamed_over = [](const scoped_temp_dir &dir) {
        expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535});
        struct stat st;
        ASSERT_EQ(0, stat((dir / "in.png").c_str(), &st));
        EXPECT_NE(read_file(dir / "inode"), std::to_string(st.st_ino))
            << "copied into, not replaced by a rename";
        leaves({"in.png", "in.raw", "inode"})(dir);
    };

    // n.png, a hard link of other.png, and n.raw, a 200 x 200 map of noise
    // (a PNG of 80 kB: more than one read and write of the copy in).
    const std::string n200_written = opened("n.raw") + "\nAssuming image is square with side 200\n" +
                                     loading(200 * 200) + written("n.png") + ok;
    auto hard_linked_n200 = [](const scoped_temp_dir &dir) {
        write_file(dir / "n.raw", noise(200 * 200));
        write_file(dir / "n.png", "previous");
        ASSERT_EQ(0, link((dir / "n.png").c_str(), (dir / "other.png").c_str()));
    };
    // n.png is byte for byte what a run without the fault writes, under
    // both its names.
    auto as_an_undisturbed_run = [](const scoped_temp_dir &dir) {
        scoped_temp_dir undisturbed;
        write_file(undisturbed / "n.raw", noise(200 * 200));
        ASSERT_EQ(0, run_torvik({"n.raw"}, undisturbed.path).status);
        const std::string png = read_file(undisturbed / "n.png");
        expect_png(dir / "n.png", 200, 200, read_png(undisturbed / "n.png").samples);
        EXPECT_TRUE(png == read_file(dir / "n.png")) << "not the PNG of a run without the fault";
        EXPECT_TRUE(png == read_file(dir / "other.png")) << "the other name differs";
        leaves({"n.png", "n.raw", "other.png"})(dir);
    };

    auto hard_linked = [](const scoped_temp_dir &dir) {
        write_file(dir / "in.raw", four);
        write_file(dir / "in.png", "previous");
        ASSERT_EQ(0, link((dir / "in.png").c_str(), (dir / "other.png").c_str()));
    };

    return {
        // Room is reserved before a byte of the old output is overwritten,
        // or where it cannot be, the part beyond its end is written first.
        safe_write_row("full disk, sticky folder: the old output stays", full_sticky_disk,
                       {"n590.raw", "disk/out.png"}, 11, no_room, disk_as_it_was)
            .as_nobody(),
        // (As root, with the rename refused by a rule in place of the
        // sticky folder.)
        safe_write_row("full disk where room cannot be reserved: the old output stays",
                       full_sticky_disk, {"n590.raw", "disk/out.png"}, 11, no_room, disk_as_it_was)
            .fault("renameat#1=EBUSY+fallocate#1=EOPNOTSUPP"),
        safe_write_row("no room to copy in", with_output(four), {"in.raw"}, 11,
                       loaded_four("in.raw") +
                           "\nin.png opened for writing"
                           "\nWriting PNG file ...\nCannot write output file!: No space "
                           "left on device" +
                           failed,
                       kept_output)
            .fault("renameat#1=EBUSY+fallocate#1=ENOSPC"),
        safe_write_row("copied in where room cannot be reserved", with_output(four), {"in.raw"}, 0,
                       loaded_four("in.raw") + png, new_png)
            .fault("renameat#1=EBUSY+fallocate#1=EOPNOTSUPP"),

        // Without /proc the folder of a file reached through a link is not
        // known: an existing one is copied into, a new one written in place.
        safe_write_row("no /proc: existing output through a link", linked_output(true),
                       {"in.raw", "link.png"}, 0, loaded_four("in.raw") + written("link.png") + ok,
                       linked_output_written)
            .fault("readlink#1=ENOENT"),
        safe_write_row("no /proc: new output through a link", linked_output(false),
                       {"in.raw", "link.png"}, 0, loaded_four("in.raw") + written("link.png") + ok,
                       linked_output_written)
            .fault("readlink#1=ENOENT"),
        safe_write_row("no /proc: existing output by its own name", with_output(four), {"in.raw"},
                       0, loaded_four("in.raw") + png, new_png)
            .fault("stat#2=ENOENT"),
        safe_write_row(
            "no /proc: existing output in a folder by its own name",
            [](const scoped_temp_dir &dir) {
                write_file(dir / "in.raw", four);
                mkdir((dir / "sub").c_str(), 0755);
                write_file(dir / "sub/out.png", "previous");
                struct stat st;
                ASSERT_EQ(0, stat((dir / "sub/out.png").c_str(), &st));
                write_file(dir / "inode", std::to_string(st.st_ino));
            },
            {"in.raw", "sub/out.png"}, 0, loaded_four("in.raw") + written("sub/out.png") + ok,
            [=](const scoped_temp_dir &dir) {
                png_alone("sub")(dir);
                struct stat st;
                ASSERT_EQ(0, stat((dir / "sub/out.png").c_str(), &st));
                EXPECT_NE(read_file(dir / "inode"), std::to_string(st.st_ino))
                    << "replaced by a rename, not copied into";
                leaves({"in.raw", "inode", "sub"})(dir);
            })
            .fault("stat#2=ENOENT"),
        // A shorter image copied into a longer output where room cannot be
        // reserved: nothing of the old bytes stays.
        safe_write_row(
            "copied into a longer output",
            [](const scoped_temp_dir &dir) {
                write_file(dir / "in.raw", four);
                write_file(dir / "in.png", std::string(100000, 'p'));
            },
            {"in.raw"}, 0, loaded_four("in.raw") + png, new_png)
            .fault("renameat#1=EBUSY+fallocate#1=EOPNOTSUPP"),

        // The kernel follows the links, with its protections.
        safe_write_row(
            "link planted in a sticky folder, protected_symlinks=1", planted_link,
            {"s4.raw", "S/out.png"}, 11,
            loaded_four("s4.raw") + "\nCannot open output file S/out.png\n\nCannot write PNG!\n",
            [](const scoped_temp_dir &dir) {
                EXPECT_EQ("important", read_file(dir / "victim/important.txt"));
                EXPECT_EQ("../victim/important.txt", link_of(dir / "S/out.png"));
                EXPECT_EQ(std::vector<std::string>{"out.png"}, entries(dir / "S"));
                EXPECT_EQ(std::vector<std::string>{"important.txt"}, entries(dir / "victim"));
                leaves({"S", "s4.raw", "victim"})(dir);
            }),

        // File systems without modes, or without unnamed temporaries.
        safe_write_row("new output on FAT", fat(false), {"in.raw", "fat/out.png"}, 0,
                       loaded_four("in.raw") + written("fat/out.png") + ok, png_alone("fat")),
        safe_write_row("existing output on FAT", fat(true), {"in.raw", "fat/out.png"}, 0,
                       loaded_four("in.raw") + written("fat/out.png") + ok, png_alone("fat")),
        safe_write_row("existing output where modes are refused", with_output(four), {"in.raw"}, 0,
                       loaded_four("in.raw") + png, new_png)
            .fault("fchmod=ENOSYS+openat#1=EOPNOTSUPP"),
        safe_write_row("existing output on a FUSE file system without unnamed temporaries",
                       bound_folder, {"in.raw", "seen/out.png"}, 0,
                       loaded_four("in.raw") + written("seen/out.png") + ok,
                       [=](const scoped_temp_dir &dir) {
                           png_alone("seen")(dir);
                           png_alone("real")(dir);
                       }),

        // A bind-mounted file is copied into.
        safe_write_row("bind-mounted output file", bound_file, {"in.raw", "box/out.png"}, 0,
                       loaded_four("in.raw") + written("box/out.png") + ok,
                       [=](const scoped_temp_dir &dir) {
                           png_alone("box")(dir);
                           expect_png(dir / "host.png", 2, 2, {0, 16384, 32768, 65535});
                           leaves({"box", "host.png", "in.raw"})(dir);
                       }),
        safe_write_row("rename refused as over a bind-mounted file", with_output(four), {"in.raw"},
                       0, loaded_four("in.raw") + png, new_png)
            .fault("renameat#1=EBUSY+openat#1=EOPNOTSUPP"),
        safe_write_row("rename refused as the kernel may refuse to replace a name",
                       with_noted_output, {"in.raw"}, 0, loaded_four("in.raw") + png,
                       [](const scoped_temp_dir &dir) {
                           expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535});
                           struct stat st;
                           ASSERT_EQ(0, stat((dir / "in.png").c_str(), &st));
                           EXPECT_EQ(read_file(dir / "inode"), std::to_string(st.st_ino))
                               << "replaced by a rename, not copied into";
                           leaves({"in.png", "in.raw", "inode"})(dir);
                       })
            .fault("renameat#1=EPERM"),
        // The output's name gone between torvik's look and its open: the
        // open makes the file, which is told by its identity (not the file
        // the look saw) and stands for a new output: a run that fails
        // leaves none.
        safe_write_row("an output gone between the look and the open", with_output(four),
                       {"in.raw"}, 0, loaded_four("in.raw") + png, new_png)
            .fault("open#1=gone"),
        safe_write_row("an output gone between the look and the open, and a failing write",
                       with_output(four), {"in.raw"}, 11,
                       loaded_four("in.raw") + cannot_finish("in.png", "write"),
                       leaves({"in.raw"}))
            .fault("open#1=gone+fsync#1=EIO"),
        // Any other failure of the rename is not a refusal: nothing is copied in.
        safe_write_row("failing rename of an existing output", with_output(four), {"in.raw"}, 11,
                       loaded_four("in.raw") +
                           "\nin.png opened for writing"
                           "\nWriting PNG file ...\nCannot replace output file!: "
                           "Input/output error" +
                           failed,
                       kept_output)
            .fault("renameat#1=EIO"),
        safe_write_row("rename of a new output refused", input(four), {"in.raw"}, 11,
                       loaded_four("in.raw") +
                           "\nin.png opened for writing"
                           "\nWriting PNG file ...\nCannot replace output file!: Device or "
                           "resource busy" +
                           failed,
                       leaves({"in.raw"}))
            .fault("renameat#1=EBUSY+openat#1=EOPNOTSUPP"),

        // What the old file carried, the new one carries; a new one gets
        // what a plain create gives.
        safe_write_row("existing output's ACL and attributes", with_acl, {"in.raw"}, 0,
                       loaded_four("in.raw") + png,
                       [=](const scoped_temp_dir &dir) {
                           new_png(dir);
                           write_file(dir / "plain", "");
                           chmod((dir / "plain").c_str(), 0640);
                           shell("setfacl -m " + std::string(acl) + " " + dir / "plain");
                           EXPECT_NE("", acl_of(dir / "plain"));
                           EXPECT_EQ(acl_of(dir / "plain"), acl_of(dir / "in.png"));
                           EXPECT_EQ(mode_of(dir / "plain"), mode_of(dir / "in.png"));
                           char value[16] = "";
                           EXPECT_EQ(6, getxattr((dir / "in.png").c_str(), "user.origin", value,
                                                 sizeof value));
                           EXPECT_STREQ("survey", value);
                       }),
        // Attributes the temporary cannot take are kept by copying the image
        // into the output, which keeps them in its own inode, as a plain write
        // does: a file system without attributes has none to keep. Once those
        // that the file system or the user could not set were passed over, as
        // cp does: the output lost them (security.* for an ordinary user).
        safe_write_row("existing output's attributes", with_attributes, {"in.raw"}, 0,
                       loaded_four("in.raw") + png, attributes_kept(true, true, false)),
        safe_write_row("attributes where the file system has none", with_attributes, {"in.raw"}, 0,
                       loaded_four("in.raw") + png, attributes_kept(false, false, false))
            .fault("flistxattr=ENOTSUP"),
        safe_write_row("attributes the temporary's file system has not", with_attributes,
                       {"in.raw"}, 0, loaded_four("in.raw") + png,
                       attributes_kept(true, true, true))
            .fault("fsetxattr#1=ENOTSUP"),
        safe_write_row("attributes that cannot be listed", with_attributes, {"in.raw"}, 0,
                       loaded_four("in.raw") + png, attributes_kept(true, true, true))
            .fault("flistxattr#1=EIO"),
        // A mode that cannot be given, however it fails, is kept by copying in.
        safe_write_row("mode refused", with_attributes, {"in.raw"}, 0, loaded_four("in.raw") + png,
                       attributes_kept(true, true, true))
            .fault("fchmod=EPERM"),
        safe_write_row("mode unsupported", with_attributes, {"in.raw"}, 0,
                       loaded_four("in.raw") + png, attributes_kept(true, true, true))
            .fault("fchmod=EOPNOTSUPP"),
        safe_write_row("mode failing", with_attributes, {"in.raw"}, 0, loaded_four("in.raw") + png,
                       attributes_kept(true, true, true))
            .fault("fchmod=EIO"),
        // Inode flags and fsxattr: where the file system has no such call,
        // none to keep; where reading them fails, kept by copying in.
        safe_write_row("inode flags where the file system has none", with_attributes, {"in.raw"},
                       0, loaded_four("in.raw") + png, attributes_kept(true, true, false))
            .fault("ioctl~FS_IOC_GETFLAGS=EINVAL+ioctl~FS_IOC_FSGETXATTR=EINVAL"),
        safe_write_row("inode flags that cannot be read", with_attributes, {"in.raw"}, 0,
                       loaded_four("in.raw") + png, attributes_kept(true, true, true))
            .fault("ioctl#1~FS_IOC_GETFLAGS=EIO"),
        safe_write_row("attributes refused", with_attributes, {"in.raw"}, 0,
                       loaded_four("in.raw") + png, attributes_kept(true, true, true))
            .fault("fsetxattr#1=EPERM"),
        safe_write_row("security attributes the user may not set", with_attributes, {"in.raw"}, 0,
                       loaded_four("in.raw") + png, attributes_kept(true, true, true))
            .fault("fsetxattr#1~security.=EPERM"),
        safe_write_row("security attributes failing", with_attributes, {"in.raw"}, 0,
                       loaded_four("in.raw") + png, attributes_kept(true, true, true))
            .fault("fsetxattr#1~security.=EIO"),
        // A new output where no temporary can be made beside it is written
        // in place, and removed again when that fails.
        safe_write_row("new output where no temporary can be made", input(four), {"in.raw"}, 0,
                       loaded_four("in.raw") + png, new_png)
            .fault("openat#1=EOPNOTSUPP+openat#2=EACCES"),
        // So is one through a link to a missing file, in the folder of the
        // file reached, which the open made.
        safe_write_row("new output through a link where no temporary can be made",
                       linked_output(false), {"in.raw", "link.png"}, 0,
                       loaded_four("in.raw") + written("link.png") + ok, linked_output_written)
            .fault("openat#1=EOPNOTSUPP+openat#2=EACCES"),
        safe_write_row("new output written in place failing", input(four), {"in.raw"}, 11,
                       loaded_four("in.raw") + cannot_finish("in.png", "write"), leaves({"in.raw"}))
            .fault("openat#1=EOPNOTSUPP+openat#2=EACCES+fsync#1=EIO"),
        safe_write_row("new output written in place failing to close", input(four), {"in.raw"}, 11,
                       loaded_four("in.raw") + cannot_finish("in.png", "close"), leaves({"in.raw"}))
            .fault("openat#1=EOPNOTSUPP+openat#2=EACCES+close#2=EIO"),
        // Owner and group: kept by root, and the group by a user of it.
        safe_write_row("existing output of another owner", owned_by(65534, 0), {"in.raw"}, 0,
                       loaded_four("in.raw") + png, owner_kept(65534, 0, true)),
        safe_write_row("existing output of another group", owned_by(0, 65534), {"in.raw"}, 0,
                       loaded_four("in.raw") + png, owner_kept(0, 65534, true)),
        safe_write_row(
            "existing output of the user's group in a setgid folder",
            [](const scoped_temp_dir &dir) {
                if (!as_root("give the output nobody's group (chown) and run as nobody"))
                    return;
                chmod(dir.path.c_str(), 0777);
                write_file(dir / "in.raw", four);
                chmod((dir / "in.raw").c_str(), 0644);
                write_file(dir / "in.png", "previous");
                ASSERT_EQ(0, chown((dir / "in.png").c_str(), 0, 65534));
                chmod((dir / "in.png").c_str(), 0666);
                struct stat st;
                ASSERT_EQ(0, stat((dir / "in.png").c_str(), &st));
                write_file(dir / "inode", std::to_string(st.st_ino));
                chmod(dir.path.c_str(), 02777);
            },
            // The temporary cannot take root as its owner: the image is
            // copied in, and root keeps the file, as after a plain write.
            {"in.raw"}, 0, loaded_four("in.raw") + png, owner_kept(0, 65534, false))
            .as_nobody(),
        safe_write_row("a failing close after copying in", with_output(four), {"in.raw"}, 11,
                       loaded_four("in.raw") + cannot_finish("in.png", "close"), new_png)
            // Where /sys is mounted, the look at the output's device closes
            // a folder of it before the output is closed; without it (as in
            // a chroot) the output's close is the second either way.
            .fault("renameat#1=EBUSY+open~/sys/=ENOENT+close#2=EIO"),
        safe_write_row("an existing output whose temporary cannot be named", with_output(four),
                       {"in.raw"}, 11, loaded_four("in.raw") + cannot_finish("in.png", "write"),
                       kept_output)
            .fault("linkat#1=EIO"),
        // A temporary's name that another run took first: the next is tried.
        safe_write_row("an unnamed temporary's name taken", with_noted_output, {"in.raw"}, 0,
                       loaded_four("in.raw") + png, renamed_over)
            .fault("linkat#1=EEXIST"),
        safe_write_row("a named temporary's name taken", with_noted_output, {"in.raw"}, 0,
                       loaded_four("in.raw") + png, renamed_over)
            .fault("openat#1=EOPNOTSUPP+openat#2=EEXIST"),
        safe_write_row("a new output that cannot be linked in", input(four), {"in.raw"}, 11,
                       loaded_four("in.raw") + cannot_finish("in.png", "write"), leaves({"in.raw"}))
            .fault("linkat#1=EIO"),
        safe_write_row("a failing write of a new output through a link", linked_output(false),
                       {"in.raw", "link.png"}, 11,
                       loaded_four("in.raw") + cannot_finish("link.png", "write"),
                       [](const scoped_temp_dir &dir) {
                           EXPECT_EQ(std::vector<std::string>{}, entries(dir / "sub"));
                           leaves({"in.raw", "link.png", "sub"})(dir);
                       })
            .fault("fsync#1=EIO"),
        safe_write_row("a read of nothing while copying in", with_output(four), {"in.raw"}, 11,
                       loaded_four("in.raw") +
                           "\nin.png opened for writing"
                           "\nWriting PNG file ...\nCannot write output file!: "
                           "Input/output error" +
                           failed,
                       kept_output)
            .fault("renameat#1=EBUSY+pread#1=empty"),
        safe_write_row("a failing read while copying in", with_output(four), {"in.raw"}, 11,
                       loaded_four("in.raw") +
                           "\nin.png opened for writing"
                           "\nWriting PNG file ...\nCannot write output file!: "
                           "Input/output error" +
                           failed,
                       kept_output)
            .fault("renameat#1=EBUSY+pread#1=EIO"),
        safe_write_row(
            "new output in a folder with a default ACL", default_acl, {"in.raw", "shared/out.png"},
            0, loaded_four("in.raw") + written("shared/out.png") + ok,
            [=](const scoped_temp_dir &dir) {
                png_alone("shared")(dir);
                leaves({"in.raw", "shared"})(dir);
                // The reference: a plain create in the same folder.
                int plain = open((dir / "shared/plain").c_str(), O_WRONLY | O_CREAT, 0666);
                ASSERT_GE(plain, 0);
                close(plain);
                EXPECT_NE("", acl_of(dir / "shared/plain"));
                EXPECT_EQ(acl_of(dir / "shared/plain"), acl_of(dir / "shared/out.png"));
                EXPECT_EQ(mode_of(dir / "shared/plain"), mode_of(dir / "shared/out.png"));
                unlink((dir / "shared/plain").c_str());
                // Which lets nobody write it next.
                run_options nobody;
                nobody.as_nobody = true;
                run_result r = run_torvik({"in.raw", "shared/out.png"}, dir.path, nobody);
                EXPECT_EQ(0, r.status) << r.err;
                png_alone("shared")(dir);
            }),

        // Paths as long as a plain open takes.
        safe_write_row("new output in a folder of 4,085 bytes", long_path(false),
                       {"in.raw", deep_folder() + "/out.png"}, 0,
                       loaded_four("in.raw") + written(deep_folder() + "/out.png") + ok,
                       long_path_written),
        safe_write_row("existing output in a folder of 4,085 bytes", long_path(true),
                       {"in.raw", deep_folder() + "/out.png"}, 0,
                       loaded_four("in.raw") + written(deep_folder() + "/out.png") + ok,
                       long_path_written),

        // SIGKILL at the last moments: a new output has no temporary
        // name at all; an existing one can be left a complete temporary,
        // as the manual says.
        safe_write_row("SIGKILL as a new output is linked in", input(four), {"in.raw"}, -1,
                       loaded_four("in.raw") + "\nin.png opened for writing\nWriting PNG file ...",
                       leaves({"in.raw"}))
            .fault("linkat#1=kill")
            .killed_by(SIGKILL),
        safe_write_row("SIGKILL between naming and renaming", with_output(four), {"in.raw"}, -1,
                       loaded_four("in.raw") + "\nin.png opened for writing\nWriting PNG file ...",
                       [](const scoped_temp_dir &dir) {
                           EXPECT_EQ("previous", read_file(dir / "in.png"));
                           std::vector<std::string> names = entries(dir.path);
                           ASSERT_EQ(3u, names.size());
                           EXPECT_EQ(".torvik-", names[0].substr(0, 8));
                           expect_png(dir / names[0], 2, 2, {0, 16384, 32768, 65535});
                       })
            .fault("renameat#1=kill")
            .killed_by(SIGKILL),

        // A signal while a name is made waits until the clean-up is armed:
        // the temporary goes; once the output is replaced, it ends the run
        // with nothing left over.
        safe_write_row("SIGHUP as the named temporary is made", with_output(four), {"in.raw"}, -1,
                       loaded_four("in.raw"), kept_output)
            .fault("openat#1=EOPNOTSUPP+openat#2=SIGHUP-after")
            .killed_by(SIGHUP),
        safe_write_row("SIGHUP as the finished temporary is named", with_output(four), {"in.raw"},
                       -1,
                       loaded_four("in.raw") + "\nin.png opened for writing"
                                               "\nWriting PNG file ...",
                       new_png)
            .fault("linkat#1=SIGHUP-after")
            .killed_by(SIGHUP),
        // Where the rename is refused, the named temporary stays armed while
        // it is copied in: the signal, held from the naming, removes it.
        safe_write_row("SIGHUP as a temporary that cannot be renamed is named", with_output(four),
                       {"in.raw"}, -1,
                       loaded_four("in.raw") + "\nin.png opened for writing"
                                               "\nWriting PNG file ...",
                       kept_output)
            .fault("renameat#1=EBUSY+linkat#1=SIGHUP-after")
            .killed_by(SIGHUP),
        // The folder's sync fails after the rename: the new output is there,
        // and the run says that it may not last.
        safe_write_row("failing sync of the folder", with_output(four), {"in.raw"}, 11,
                       loaded_four("in.raw") +
                           "\nin.png opened for writing"
                           "\nWriting PNG file ...\nCannot write output file!: "
                           "Input/output error" +
                           failed,
                       new_png)
            .fault("fsync#2=EIO"),

        // Every name of the output sees the new image.
        safe_write_row("hard-linked output", hard_linked, {"in.raw"}, 0,
                       loaded_four("in.raw") + png,
                       [](const scoped_temp_dir &dir) {
                           expect_png(dir / "other.png", 2, 2, {0, 16384, 32768, 65535});
                           struct stat a, b;
                           ASSERT_EQ(0, stat((dir / "in.png").c_str(), &a));
                           ASSERT_EQ(0, stat((dir / "other.png").c_str(), &b));
                           EXPECT_EQ(a.st_ino, b.st_ino);
                           leaves({"in.png", "in.raw", "other.png"})(dir);
                       }),

        // A write cut short goes on where it stopped.
        safe_write_row("short writes into a hard-linked output", hard_linked_n200, {"n.raw"}, 0,
                       n200_written, as_an_undisturbed_run)
            .fault("write=short+pwrite=short"),
        safe_write_row("short writes into a hard-linked output where room cannot be reserved",
                       hard_linked_n200, {"n.raw"}, 0, n200_written, as_an_undisturbed_run)
            .fault("write=short+pwrite=short+fallocate#1=EOPNOTSUPP"),

        // Nothing is allocated while the clean-up signals are blocked.
        safe_write_row("no memory while the signals are blocked", with_output(four), {"in.raw"}, 0,
                       loaded_four("in.raw") + png, new_png)
            .fault("openat#1=EOPNOTSUPP+new=ENOMEM"),

        // Run as nobody, torvik keeps none of root's groups.
        safe_write_row(
            "output only root's group may write",
            [](const scoped_temp_dir &dir) {
                if (!as_root("give the output root's group (chown) and run as nobody"))
                    return;
                chmod(dir.path.c_str(), 0777);
                write_file(dir / "in.raw", four);
                chmod((dir / "in.raw").c_str(), 0644);
                write_file(dir / "g.png", "keep me");
                ASSERT_EQ(0, chown((dir / "g.png").c_str(), 0, 0));
                chmod((dir / "g.png").c_str(), 0660);
            },
            {"in.raw", "g.png"}, 11,
            loaded_four("in.raw") + "\nCannot open output file g.png\n\nCannot write PNG!\n",
            [](const scoped_temp_dir &dir) {
                EXPECT_EQ("keep me", read_file(dir / "g.png"));
                leaves({"g.png", "in.raw"})(dir);
            })
            .as_nobody(),
    };
}

// Faults and obstacles: each row names what a run meets, and checks the
// status and every message; a run that fails leaves no partial output and
// an existing output as it was, one that succeeds the output it should.
std::vector<e2e_case> faults()
{
    // A read-only file, a read-only folder and an input nobody may read.
    auto locked = [](const scoped_temp_dir &dir) {
        chmod(dir.path.c_str(), 0777);
        write_file(dir / "in.raw", four);
        chmod((dir / "in.raw").c_str(), 0644);
        write_file(dir / "locked.png", "keep me");
        chmod((dir / "locked.png").c_str(), 0444);
        mkdir((dir / "sealed").c_str(), 0555);
        chmod((dir / "sealed").c_str(), 0555);
        write_file(dir / "secret.raw", four);
        chmod((dir / "secret.raw").c_str(), 0200);
    };
    auto left_locked = [](const scoped_temp_dir &dir) {
        EXPECT_EQ("keep me", read_file(dir / "locked.png"));
        EXPECT_EQ(std::vector<std::string>{}, entries(dir / "sealed"));
        leaves({"in.raw", "locked.png", "sealed", "secret.raw"})(dir);
    };
    const rlim_t one_gib = rlim_t(1) << 30;
    std::vector<e2e_case> rows = {
        // The input.
        {"missing input", nothing, {"none.raw"}, 5, banner, "\nCannot open input file none.raw\n",
         leaves({})},
        {"input is a folder", [](const scoped_temp_dir &dir) { mkdir((dir / "tiles").c_str(), 0755); },
         {"tiles"}, 5, banner, "\nERROR : Cannot measure input file tiles: it is a directory\n",
         leaves({"tiles"})},
        {"input is a FIFO", [](const scoped_temp_dir &dir) { mkfifo((dir / "pipe").c_str(), 0644); },
         {"pipe", "out.png"}, 5, banner,
         "\nERROR : Cannot measure input file pipe: it is not a regular file\n", leaves({"pipe"})},
        {"input is a character device", nothing, {"/dev/zero", "out.png"}, 5, banner,
         "\nERROR : Cannot measure input file /dev/zero: it is not a regular file\n", leaves({})},

        row("input nobody may read", locked, {"secret.raw", "out.png"}, 5, banner,
            "\nCannot open input file secret.raw\n", left_locked)
            .as_nobody(),
        row("input too large for the memory allowed",
            [](const scoped_temp_dir &dir) {
                sparse_file(dir / "huge.raw", off_t(64) << 30);  // 2^34 elements, side 131072
                write_file(dir / "huge.png", "previous");
            },
            {"huge.raw"}, 8, banner,
            opened("huge.raw") + "\nAssuming image is square with side 131072\n" +
                "\nERROR : Cannot allocate memory for the image!\n",
            [](const scoped_temp_dir &dir) {
                EXPECT_EQ("previous", read_file(dir / "huge.png"));
                leaves({"huge.png", "huge.raw"})(dir);
            })
            .address_limit(one_gib),
        // 2^31 elements and more: a buffer that a 32-bit size_t cannot
        // hold is refused before anything is read; elsewhere malloc refuses
        // it under the limit.
        row("input too large for a 32-bit size_t",
            [](const scoped_temp_dir &dir) { sparse_file(dir / "wide.raw", off_t(46341) * 46341 * 4); },
            {"wide.raw"}, 8, banner,
            opened("wide.raw") + "\nAssuming image is square with side 46341\n" +
                "\nERROR : Cannot allocate memory for the image!\n",
            leaves({"wide.raw"}))
            .address_limit(sizeof(size_t) == 4 ? 0 : one_gib),
        // 1.6 * 10^9 elements: a size every size_t holds, 3.2 GB of samples.
        row("input that size_t holds and the memory allowed does not",
            [](const scoped_temp_dir &dir) { sparse_file(dir / "tall.raw", off_t(40000) * 40000 * 4); },
            {"tall.raw"}, 8, banner,
            opened("tall.raw") + "\nAssuming image is square with side 40000\n" +
                "\nERROR : Cannot allocate memory for the image!\n",
            leaves({"tall.raw"}))
            .address_limit(one_gib),
        {"height 2^31 - 1 is a height", input(four), {"-h2147483647", "in.raw"}, 7, banner,
         width_warning + opened("in.raw") + mismatch +
             "\n       Possibly image is square with side 2\n",
         leaves({"in.raw"})},
        {"width 2^31 reads as negative", input(four), {"-h2", "-w2147483648", "in.raw"}, 4, banner,
         "\nERROR in command line : width must be greater than 1", leaves({"in.raw"})},
        {"product beyond 2^62 does not wrap", input(four), {"-h2147483647", "-w2147483647", "in.raw"},
         7, banner, opened("in.raw") + mismatch + "\n       Possibly image is square with side 2\n",
         leaves({"in.raw"})},
        // The output.
        {"output is the input by its derived name", input(four, "x.png"), {"x.png"}, 11, banner,
         opened("x.png") + "\nERROR : Output file x.png is the input file, refusing to overwrite it\n",
         [](const scoped_temp_dir &dir) { EXPECT_EQ(four, read_file(dir / "x.png")); }},
        {"output is the input by another name", input(four, "a.raw"), {"a.raw", "./a.raw"}, 11, banner,
         opened("a.raw") + "\nERROR : Output file ./a.raw is the input file, refusing to overwrite it\n",
         [](const scoped_temp_dir &dir) { EXPECT_EQ(four, read_file(dir / "a.raw")); }},
        {"output is a hard link to the input",
         [](const scoped_temp_dir &dir) {
             write_file(dir / "a.raw", four);
             ASSERT_EQ(0, link((dir / "a.raw").c_str(), (dir / "b.png").c_str()));
         },
         {"a.raw", "b.png"}, 11, banner,
         opened("a.raw") + "\nERROR : Output file b.png is the input file, refusing to overwrite it\n",
         [](const scoped_temp_dir &dir) { EXPECT_EQ(four, read_file(dir / "a.raw")); }},
        {"output in a missing folder", input(four), {"in.raw", "nowhere/out.png"}, 11, banner,
         loaded_four("in.raw") +
             "\nCannot open output file nowhere/out.png\n\nCannot write PNG!\n",
         leaves({"in.raw"})},
        // The range is printed once the PNG is written: never for a run that
        // failed to write it.
        {"verbose, output in a missing folder", input(four), {"-v", "in.raw", "nowhere/out.png"},
         11, banner,
         loaded_four("in.raw") +
             "\nCannot open output file nowhere/out.png\n\nCannot write PNG!\n",
         leaves({"in.raw"})},
        // The device is a node of the test's own (see device_node).
        {"output to a full device",
         [](const scoped_temp_dir &dir) {
             write_file(dir / "in.raw", four);
             device_node(dir, "full", 7);
         },
         {"in.raw", "full"}, 11, banner,
         loaded_four("in.raw") +
             "\nfull opened for writing\nWriting PNG file ..."
             "\nCannot write output file!: No space left on device\n\nCannot write PNG!\n",
         [](const scoped_temp_dir &dir) {
             struct stat st;
             ASSERT_EQ(0, stat((dir / "full").c_str(), &st));
             EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device was replaced";
             leaves({"full", "in.raw"})(dir);
         }},
        row("existing read-only output", locked, {"in.raw", "locked.png"}, 11, banner,
            loaded_four("in.raw") + "\nCannot open output file locked.png\n\nCannot write PNG!\n",
            left_locked)
            .as_nobody(),
        row("output in a read-only folder", locked, {"in.raw", "sealed/out.png"}, 11, banner,
            loaded_four("in.raw") + "\nCannot open output file sealed/out.png\n\nCannot write PNG!\n",
            left_locked)
            .as_nobody(),
        {"output is a symbolic link to the input",
         [](const scoped_temp_dir &dir) {
             write_file(dir / "a.r32", four);
             ASSERT_EQ(0, symlink("a.r32", (dir / "link.png").c_str()));
         },
         {"a.r32", "link.png"}, 11, banner,
         opened("a.r32") +
             "\nERROR : Output file link.png is the input file, refusing to overwrite it\n",
         [](const scoped_temp_dir &dir) {
             EXPECT_EQ(four, read_file(dir / "a.r32"));
             EXPECT_EQ("a.r32", link_of(dir / "link.png"));
             leaves({"a.r32", "link.png"})(dir);
         }},

        // The safe write takes whatever a plain write would.
        {"output name of 255 bytes", input(four), {"in.raw", long_name(".png")}, 0, banner,
         loaded_four("in.raw") + written(long_name(".png")) + ok,
         leaves({"in.raw", long_name(".png")})},
        {"derived output name of 255 bytes", input(four, long_name(".r32")), {long_name(".r32")}, 0,
         banner, loaded_four(long_name(".r32")) + written(long_name(".png")) + ok,
         leaves({long_name(".r32"), long_name(".png")})},
        {"dangling link as output", dangling("sub"), {"in.raw", "d.png"}, 0, banner,
         loaded_four("in.raw") + written("d.png") + ok,
         [](const scoped_temp_dir &dir) {
             EXPECT_EQ("sub/missing.png", link_of(dir / "d.png"));
             expect_png(dir / "sub/missing.png", 2, 2, {0, 16384, 32768, 65535});
             EXPECT_EQ(std::vector<std::string>{"missing.png"}, entries(dir / "sub"));
             leaves({"d.png", "in.raw", "sub"})(dir);
         }},
        {"link into a missing folder as output", dangling(""), {"in.raw", "d.png"}, 11, banner,
         loaded_four("in.raw") + "\nCannot open output file d.png\n\nCannot write PNG!\n",
         [](const scoped_temp_dir &dir) {
             EXPECT_EQ("sub/missing.png", link_of(dir / "d.png"));
             leaves({"d.png", "in.raw"})(dir);
         }},
        {"loop of links as output",
         [](const scoped_temp_dir &dir) {
             write_file(dir / "in.raw", four);
             ASSERT_EQ(0, symlink("b.png", (dir / "a.png").c_str()));
             ASSERT_EQ(0, symlink("a.png", (dir / "b.png").c_str()));
         },
         {"in.raw", "a.png"}, 11, banner,
         loaded_four("in.raw") + "\nCannot open output file a.png\n\nCannot write PNG!\n",
         [](const scoped_temp_dir &dir) {
             EXPECT_EQ("b.png", link_of(dir / "a.png"));
             EXPECT_EQ("a.png", link_of(dir / "b.png"));
             leaves({"a.png", "b.png", "in.raw"})(dir);
         }},
        row("existing output in a folder nobody may write", shared_output("sealed", 0555),
            {"in.raw", "sealed/out.png"}, 0, banner,
            loaded_four("in.raw") + written("sealed/out.png") + ok, written_in("sealed"))
            .as_nobody(),
        row("existing output of another user in a sticky folder", shared_output("sticky", 01777),
            {"in.raw", "sticky/out.png"}, 0, banner,
            loaded_four("in.raw") + written("sticky/out.png") + ok, written_in("sticky"))
            .as_nobody(),

    };
    // A failing disk (or a quota that bites late) at the end of the write,
    // on both kinds of temporary.
    const struct {
        const char *what, *call, *fault;
    } finishes[] = {
        {"failing fsync of the unnamed temporary", "write", "fsync#1=EIO"},
        {"failing fsync of the named temporary", "write", "openat#1=EOPNOTSUPP+fsync#1=EIO"},
        {"failing close of the unnamed temporary", "close", "close#1=EIO"},
        {"failing close of the named temporary", "close", "openat#1=EOPNOTSUPP+close#1=EIO"},
    };
    for (const auto &f : finishes) {
        rows.push_back(row(f.what, with_output(four), {"in.raw"}, 11, banner,
                           loaded_four("in.raw") + cannot_finish("in.png", f.call), kept_output)
                           .fault(f.fault));
    }
    // No unnamed temporary can be made (the open that asks for one, the
    // first openat, refused), as on a file system without them.
    const char *const named_temporary = "openat#1=EOPNOTSUPP";
    // Interrupted while writing: the folder is left exactly as it was, on
    // both kinds of temporary; killed outright, on the unnamed one.
    const struct {
        const char *what;
        int sig;
        const char *fault;
    } interruptions[] = {
        {"SIGINT while writing", SIGINT, ""},
        {"SIGTERM while writing", SIGTERM, ""},
        {"SIGHUP while writing", SIGHUP, ""},
        {"SIGPIPE while writing", SIGPIPE, ""},
        {"SIGKILL while writing", SIGKILL, ""},
        {"SIGINT while writing a named temporary", SIGINT, named_temporary},
        {"SIGTERM while writing a named temporary", SIGTERM, named_temporary},
        {"SIGHUP while writing a named temporary", SIGHUP, named_temporary},
        {"SIGPIPE while writing a named temporary", SIGPIPE, named_temporary},
        // Every other signal that ends a process, core dumps included.
        {"SIGQUIT while writing a named temporary", SIGQUIT, named_temporary},
        {"SIGUSR1 while writing a named temporary", SIGUSR1, named_temporary},
        {"SIGUSR2 while writing a named temporary", SIGUSR2, named_temporary},
        {"SIGALRM while writing a named temporary", SIGALRM, named_temporary},
        {"SIGXCPU while writing a named temporary", SIGXCPU, named_temporary},
        {"SIGXFSZ while writing a named temporary", SIGXFSZ, named_temporary},
        {"SIGVTALRM while writing a named temporary", SIGVTALRM, named_temporary},
        {"SIGPROF while writing a named temporary", SIGPROF, named_temporary},
        {"SIGABRT while writing a named temporary", SIGABRT, named_temporary},
        {"SIGSEGV while writing a named temporary", SIGSEGV, named_temporary},
        {"a real-time signal while writing a named temporary", SIGRTMIN + 1, named_temporary},
    };
    for (const auto &i : interruptions) {
        rows.push_back(row(i.what,
                           [](const scoped_temp_dir &dir) {
                               write_file(dir / "big.raw", big_input());
                               write_file(dir / "big.png", "previous");
                           },
                           // Standard output is a file: its banner still waits in the buffer.
                           {"big.raw"}, -1, "",
                           opened("big.raw") + "\nAssuming image is square with side 2048\n" +
                               loading(2048 * 2048) + "\nbig.png opened for writing\nWriting PNG file ...",
                           [](const scoped_temp_dir &dir) {
                               EXPECT_EQ("previous", read_file(dir / "big.png"));
                           })
                           .fault(i.fault)
                           .interrupted_by(i.sig));
    }
    // A file-size limit ends the run by SIGXFSZ as the temporary outgrows it.
    e2e_case limited = rows.back().interrupted_by(0).killed_by(SIGXFSZ).file_size_limit(1024000);
    limited.what = "file-size limit while writing a named temporary";
    limited.check = [](const scoped_temp_dir &dir) {
        EXPECT_EQ("previous", read_file(dir / "big.png"));
        leaves({"big.png", "big.raw"})(dir);
    };
    rows.push_back(limited);
    for (e2e_case &c : safe_write_rows())
        rows.push_back(c);
    return rows;
}

// The rows of faults() that end with status 0 (succeeding) or not.
std::vector<e2e_case> faults_ending(bool succeeding)
{
    std::vector<e2e_case> rows;
    for (const e2e_case &c : faults()) {
        if ((c.status == 0) == succeeding)
            rows.push_back(c);
    }
    return rows;
}

class Fault : public EndToEnd {};

TEST_P(Fault, EndsWithItsStatusAndLosesNothing)
{
    run_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Runs, Fault, ::testing::ValuesIn(faults_ending(false)), case_name);

// What a run meets and gets past: the output is written as a plain write
// would write it, and keeps what the old one carried.
class Obstacle : public EndToEnd {};

TEST_P(Obstacle, IsOvercomeAndTheOutputWritten)
{
    run_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Runs, Obstacle, ::testing::ValuesIn(faults_ending(true)), case_name);

}  // namespace
