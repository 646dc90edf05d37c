// The tests' file systems and mounts; see filesystems.h.
#include "filesystems.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

// Builds temporary file systems and loop devices with shell commands or direct mount calls, and
// takes them down again. The classes set up in their constructors and undo in their destructors,
// where a non-empty folder or device is the sign that there is something to undo. The mount
// functions put their undo on a shared list through at_end instead, and the destructor of
// undone_at_end empties that list, so a case must hold such an object for its mounts to go away.
// Failures to mount go through skip.
mounted_image::mounted_image(const std::string &image, const std::string &at,
                             const std::string &mkfs, long long size)
{
    if (geteuid() != 0) {
        why = "mounting a file system needs root";
        return;
    }
    bool ok;
    // The first word is the program: "mkfs.ext4 -q -F" gives "mkfs.ext4". Without a space, find
    // returns npos and the whole string is taken.
    const std::string program = mkfs.substr(0, mkfs.find(' '));
    if (run_shell("command -v " + program, &ok), !ok) {
        why = "no " + program + " here (is its package installed?)";
        return;
    }
    // The && chain stops at the first step that fails, so a failed mkfs never reaches mount.
    std::string said = run_shell("truncate -s " + std::to_string(size) + " '" + image + "' && " +
                                     mkfs + " '" + image + "' >/dev/null && mkdir -p '" + at +
                                     "' && mount -o loop '" + image + "' '" + at + "'",
                                 &ok);
    (ok ? folder : why) = ok ? at : "cannot mount an image of " + program + ": " + said;
}

mounted_image::~mounted_image()
{
    // Starts true so that an object that never mounted reports no failure.
    bool ok = true;
    std::string said = folder.empty() ? "" : run_shell("umount '" + folder + "'", &ok);
    if (!ok)
        ADD_FAILURE() << "cannot unmount " << folder << ": " << said;
}

mounted_ext2::mounted_ext2(const scoped_temp_dir &dir, const std::string &name)
{
    if (geteuid() != 0) {
        why = "mounting a file system needs root";
        return;
    }
    const std::string image = dir / (name + ".img"), mount_point = dir / name;
    bool ok;
    // Plain mkdir, unlike mkdir -p, fails if the folder already exists, and nothing is mounted
    // then.
    std::string said = run_shell("truncate -s 1M '" + image + "' && mkfs.ext2 -q -F '" +
                                     image + "' && mkdir '" + mount_point + "' && mount -o loop '" +
                                     image + "' '" + mount_point + "'",
                                 &ok);
    (ok ? folder : why) = ok ? mount_point : said;
}

mounted_ext2::~mounted_ext2()
{
    bool ok;
    if (!folder.empty()) {
        // Judged by output: any message from umount fails the test.
        EXPECT_EQ("", run_shell("umount '" + folder + "'", &ok));
    }
}

loop_device::loop_device(const std::string &file)
{
    if (geteuid() != 0) {
        why = "setting up a loop device needs root";
        return;
    }
    bool ok;
    // With --show, losetup prints the device it picked, so the output is the device's name on
    // success.
    std::string said = run_shell("losetup --find --show '" + file + "'", &ok);
    (ok ? device : why) = said;
}

loop_device::~loop_device()
{
    bool ok;
    if (!device.empty()) {
        EXPECT_EQ("", run_shell("losetup --detach " + device, &ok));
    }
}

static std::vector<std::function<void()>> &pending_undo()
{
    // Built on the first call, so the list exists whenever at_end is first used.
    static std::vector<std::function<void()>> undo;
    return undo;
}

void at_end(std::function<void()> f)
{
    pending_undo().push_back(std::move(f));
}

undone_at_end::~undone_at_end()
{
    std::vector<std::function<void()>> &undo = pending_undo();
    while (!undo.empty()) {
        // Copied and removed before the call, so f may itself call at_end; what it adds runs next.
        // Undos added as A, B run as B, A.
        std::function<void()> f = undo.back();
        undo.pop_back();
        f();
    }
}

bool mount_tmpfs(const std::string &path, const std::string &options)
{
    // The result is ignored because the folder may already exist; if it is missing, mount fails
    // and reports it.
    mkdir(path.c_str(), 0755);
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return skip("cannot mount a tmpfs here: " + std::string(strerror(errno)));
    // The capture copies path, since the caller's string may be gone by then. MNT_DETACH unmounts
    // even while files there are still open.
    at_end([=] { umount2(path.c_str(), MNT_DETACH); });
    return true;
}

bool bind_file(const std::string &from, const std::string &path)
{
    if (mount(from.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return skip("cannot bind-mount a file here: " + std::string(strerror(errno)));
    at_end([=] { umount2(path.c_str(), MNT_DETACH); });
    return true;
}

bool mount_fuse(const std::string &command, const std::string &path)
{
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        return skip("no /dev/fuse, so no FUSE file system to try");
    mkdir(path.c_str(), 0755);
    // system waits for the command, so it must return once mounted, leaving its server in the
    // background.
    if (system((command + " >/dev/null 2>&1").c_str()) != 0)
        return skip("cannot mount with: " + command);
    at_end([=] { umount2(path.c_str(), MNT_DETACH); });
    return true;
}

bool mount_overlay(const std::string &lower, const std::string &upper, const std::string &work,
                   const std::string &path)
{
    // Overlayfs splits this string at commas, and lowerdir at colons, so the paths must hold
    // neither.
    const std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", path.c_str(), "overlay", 0, options.c_str()) != 0)
        return skip("cannot mount an overlayfs here: " + std::string(strerror(errno)));
    at_end([=] { umount2(path.c_str(), MNT_DETACH); });
    return true;
}

bool mount_disk(const scoped_temp_dir &dir, const std::string &mkfs, long long size)
{
    // Shared because std::function needs a copyable callable and mounted_image cannot be copied.
    // The queued undo holds the last reference, and its reset unmounts.
    auto disk = std::make_shared<mounted_image>(dir / "disk.img", dir / "disk", mkfs, size);
    if (disk->folder.empty())
        return skip(disk->why);
    at_end([disk]() mutable { disk.reset(); });
    return true;
}

bool set_append_only(const std::string &folder, bool on)
{
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    // Reads the flags first so that the others survive: 0x80000 becomes 0x80020 when set, and
    // 0x80000 again when cleared.
    bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                (flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL,
                 ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (fd >= 0)
        close(fd);
    return done;
}

void fill_disk(const std::string &folder, off_t leave)
{
    // Flushes delayed writes first, so that the free count includes the blocks they take.
    sync();
    struct statfs fs;
    ASSERT_EQ(0, statfs(folder.c_str(), &fs));
    // f_bavail leaves out blocks reserved for root. With 1000 blocks of 4096 bytes and leave
    // 96000, 4000000 bytes are reserved below.
    const off_t free_bytes = (off_t)fs.f_bavail * (off_t)fs.f_bsize;
    // Keeps the length positive, as fallocate refuses zero.
    ASSERT_GT(free_bytes, leave);
    int fd = open((folder + "/fill").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, fallocate(fd, 0, 0, free_bytes - leave)) << strerror(errno);
    close(fd);
    sync();
}
