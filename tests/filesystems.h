// File systems for the tests to write on: images of ext2, ext4, btrfs, XFS
// and the like mounted through loop devices, loop devices of their own,
// tmpfs, FUSE (bindfs, fusefat) and overlayfs mounts, a file bound over
// another, and a disk filled until little room is left. The fixtures that
// a table's case sets up last until the case's end (at_end), skipping the
// case, saying why, where the machine cannot give them (not root, no such
// mkfs or FUSE file system). POSIX only.
#ifndef TORVIK_FILESYSTEMS_H
#define TORVIK_FILESYSTEMS_H

#include "test_support.h"

#include <functional>
#include <string>

#include <sys/types.h>

// A fresh file system made by mkfs (such as "mkfs.ext4 -q -F", which is given
// the image's path) in an image file of size bytes, mounted through a loop
// device on the folder folder, which is made for it; unmounted when this
// goes out of scope. When it could not be mounted (not root, no such mkfs,
// no loop device), folder is empty and why says why.
struct mounted_image {
    std::string folder, why;
    mounted_image(const std::string &image, const std::string &folder, const std::string &mkfs,
                  long long size);
    ~mounted_image();
    mounted_image(const mounted_image &) = delete;
    mounted_image &operator=(const mounted_image &) = delete;
};

// A fresh ext2 file system of 1 MiB in the image name.img, mounted on the
// folder name, both in dir; unmounted when this goes out of scope. folder is
// empty and why says why when it could not be mounted.
struct mounted_ext2 {
    std::string folder, why;
    mounted_ext2(const scoped_temp_dir &dir, const std::string &name);
    ~mounted_ext2();
    mounted_ext2(const mounted_ext2 &) = delete;
    mounted_ext2 &operator=(const mounted_ext2 &) = delete;
};

// A loop device over a file, detached when this goes out of scope; device is
// empty and why says why when none could be set up.
struct loop_device {
    std::string device, why;
    explicit loop_device(const std::string &file);
    ~loop_device();
    loop_device(const loop_device &) = delete;
    loop_device &operator=(const loop_device &) = delete;
};

// What a case's setup asks to be undone once the case is over (a mount, a
// kernel setting), last first: f is called when the undone_at_end that the
// case holds goes out of scope.
void at_end(std::function<void()> f);

struct undone_at_end {
    undone_at_end() = default;
    undone_at_end(const undone_at_end &) = delete;
    undone_at_end &operator=(const undone_at_end &) = delete;
    ~undone_at_end();
};

// Each mounts what it says, unmounted at the case's end, and returns true;
// where it cannot, marks the case skipped, saying why, and returns false.
// A tmpfs at path with the given options.
bool mount_tmpfs(const std::string &path, const std::string &options);
// The file from bound over the file at path.
bool bind_file(const std::string &from, const std::string &path);
// Runs command (a FUSE file system's, which mounts at path).
bool mount_fuse(const std::string &command, const std::string &path);
// An overlayfs of the folders lower and upper, with work (an empty folder
// on upper's file system) as its work folder, on the folder path.
bool mount_overlay(const std::string &lower, const std::string &upper, const std::string &work,
                   const std::string &path);
// The file system made by mkfs in an image of size bytes, mounted on
// dir/disk.
bool mount_disk(const scoped_temp_dir &dir, const std::string &mkfs, long long size);

// Sets or clears the append-only attribute (chattr +a) of a folder.
bool set_append_only(const std::string &folder, bool on);

// Fills the file system of folder, with blocks reserved (fallocate) and
// not written, until about leave bytes are free.
void fill_disk(const std::string &folder, off_t leave);

#endif
