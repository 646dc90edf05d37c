// The copy-in: a finished image copied into an existing output, which keeps
// its inode, by cloning where the file system clones, else by writing over
// it after room for the whole image is reserved or, where writing over it
// may take new blocks (copy-on-write), judged. See copy_in.h.
#include "copy_in.h"

#include "saved_errno.h"
#include "system_calls.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

// Copies bytes [begin, end) of from to the same place in to.
static int copy_range(int to, int from, off_t begin, off_t end)
{
    char buffer[1 << 16];
    while (begin < end) {
        size_t want = (size_t)(end - begin < (off_t)sizeof buffer ? end - begin : (off_t)sizeof buffer);
        ssize_t n = sys.pread(from, buffer, want, begin);
        if (n == 0)
            errno = EIO;  // the temporary is shorter than it was
        if (n <= 0)
            return 0;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = sys.pwrite(to, buffer + done, (size_t)(n - done), begin + done);
            if (w < 0)
                return 0;
            done += w;
        }
        begin += n;
    }
    return 1;
}

// ---- Whether writing over an output takes new blocks

// The file systems known to write over a file's blocks where they lie. btrfs
// does so only for a file marked no-copy-on-write (see file_in_place);
// every other (overlayfs, FUSE, NFS, SMB, F2FS, NILFS2, ZFS, bcachefs, any
// not named here) may take new blocks.
static bool overwrites_in_place(const struct statfs &fs)
{
    switch ((uint32_t)fs.f_type) {
    case (uint32_t)EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case (uint32_t)XFS_SUPER_MAGIC:   // blocks shared with a reflinked copy aside
    case (uint32_t)TMPFS_MAGIC:
    case (uint32_t)MSDOS_SUPER_MAGIC:  // FAT
#ifdef EXFAT_SUPER_MAGIC
    case (uint32_t)EXFAT_SUPER_MAGIC:
#endif
        return true;
    default:
        return false;
    }
}

// The file that the loop device dev (or a part of one) reads and writes, in
// file, as /sys tells. Returns 1 where dev is a loop device, 0 where it is
// another block device or none (tmpfs, NFS), or where /sys is not mounted
// (a chroot: then every device is taken for a disk, as the kernel gives no
// other way but an ioctl of the device that only root may open), -1 where
// it cannot be told.
static int loop_file(dev_t dev, char (&file)[PATH_MAX])
{
    char name[48];
    snprintf(name, sizeof name, "/sys/dev/block/%u:%u", major(dev), minor(dev));
    int block = sys.open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (block < 0)
        return errno == ENOENT ? 0 : -1;
    int fd = sys.openat(block, "loop/backing_file", O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0 && errno == ENOENT && sys.faccessat(block, "partition", F_OK, 0) == 0)
        fd = sys.openat(block, "../loop/backing_file", O_RDONLY | O_CLOEXEC, 0);
    int error = errno;
    sys.close(block);
    if (fd < 0)
        return error == ENOENT ? 0 : -1;
    ssize_t n = sys.read(fd, file, sizeof file - 1);
    sys.close(fd);
    if (n <= 0)
        return -1;
    file[n] = '\0';
    if (file[n - 1] == '\n')
        file[n - 1] = '\0';
    return 1;
}

// Whether the storage under a file system on the device dev writes where it
// is told: a disk or a part of one, or a loop device whose file lies on a
// file system that overwrites in place, on such storage in turn. Where it
// may not (or cannot be told), *fs becomes the last file system found on
// the way, whose room then counts.
static bool device_in_place(dev_t dev, struct statfs *fs, int depth)
{
    char file[PATH_MAX];
    int loop = loop_file(dev, file);
    if (loop <= 0)
        return loop == 0;
    struct statfs host;
    struct stat st;
    if (depth == 8 || sys.statfs(file, &host) != 0 || sys.stat(file, &st) != 0)
        return false;
    if (!overwrites_in_place(host) || !device_in_place(st.st_dev, &host, depth + 1)) {
        *fs = host;
        return false;
    }
    return true;
}

// Whether every device of the btrfs that fd is on is storage that writes
// where it is told (btrfs files have no device number of their own).
static bool btrfs_devices_in_place(int fd, struct statfs *fs)
{
#if defined(BTRFS_IOC_FS_INFO) && defined(BTRFS_IOC_DEV_INFO)
    struct btrfs_ioctl_fs_info_args info;
    memset(&info, 0, sizeof info);
    if (sys.ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0)
        return false;
    uint64_t found = 0;
    for (uint64_t id = 1; id <= info.max_id && found < info.num_devices; id++) {
        struct btrfs_ioctl_dev_info_args device;
        memset(&device, 0, sizeof device);
        device.devid = id;
        if (sys.ioctl(fd, BTRFS_IOC_DEV_INFO, &device) != 0) {
            if (errno == ENODEV)
                continue;  // an id no device has (one removed)
            return false;
        }
        found++;
        device.path[sizeof device.path - 1] = '\0';
        struct stat st;
        if (sys.stat((const char *)device.path, &st) != 0 || !S_ISBLK(st.st_mode) ||
            !device_in_place(st.st_rdev, fs, 1))
            return false;
    }
    return found > 0 && found == info.num_devices;
#else
    (void)fd;
    (void)fs;
    return false;
#endif
}

// Whether fd's file is written over where its blocks lie, as far as torvik
// can tell (blocks shared with another file aside): its file system is one
// known to (btrfs only for a file marked no-copy-on-write), on storage that
// is too. Fills *fs with the file system that may take new blocks: fd's
// own, or one under it.
static bool file_in_place(int fd, struct statfs *fs)
{
    memset(fs, 0, sizeof *fs);  // no room known
    struct stat st;
    if (sys.fstatfs(fd, fs) != 0 || sys.fstat(fd, &st) != 0)
        return false;
    if ((uint32_t)fs->f_type == (uint32_t)BTRFS_SUPER_MAGIC) {
        unsigned flags = 0;  // FS_IOC_GETFLAGS takes an int, whatever its header says
        return sys.ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NOCOW_FL) != 0 &&
               btrfs_devices_in_place(fd, fs);
    }
    return overwrites_in_place(*fs) && device_in_place(st.st_dev, fs, 0);
}

// Whether writing over bytes [0, length) of fd needs blocks of its own,
// which a reservation (fallocate over blocks that are allocated already)
// does not give: where the blocks are shared with another file (a reflinked
// copy, a snapshot), and where copies says that the file may not be written
// in place (then every written block counts; blocks reserved but never
// written are written in place).
static bool overwrite_allocates(int fd, off_t length, bool copies)
{
    // The map is read a few extents at a time, through bytes copied in and
    // out (its extents are a flexible array), zeroed first: valgrind does
    // not know that the kernel fills the extents.
    const size_t head = offsetof(struct fiemap, fm_extents), most = 32;
    alignas(struct fiemap) unsigned char buffer[head + most * sizeof(struct fiemap_extent)];
    uint64_t at = 0, end = (uint64_t)length;
    while (at < end) {
        struct fiemap map;
        memset(&map, 0, sizeof map);
        map.fm_start = at;
        map.fm_length = end - at;
        map.fm_flags = FIEMAP_FLAG_SYNC;  // with what is not yet written back
        map.fm_extent_count = most;
        memset(buffer, 0, sizeof buffer);
        memcpy(buffer, &map, sizeof map);
        if (sys.ioctl(fd, FS_IOC_FIEMAP, buffer) != 0)
            return copies;  // no map, so no extent known to be shared
        memcpy(&map, buffer, sizeof map);
        if (map.fm_mapped_extents == 0)
            return false;   // a hole to the end
        for (uint32_t i = 0; i < map.fm_mapped_extents && i < most; i++) {
            struct fiemap_extent e;
            memcpy(&e, buffer + head + i * sizeof e, sizeof e);
            if ((e.fe_flags & FIEMAP_EXTENT_SHARED) != 0 ||
                (copies && (e.fe_flags & FIEMAP_EXTENT_UNWRITTEN) == 0))
                return true;
            if (e.fe_logical + e.fe_length <= at)
                return copies;  // a map that does not go on
            at = e.fe_logical + e.fe_length;
            if ((e.fe_flags & FIEMAP_EXTENT_LAST) != 0)
                return false;
        }
    }
    return false;
}

// Whether the file system fs has room for a second copy of an image of size
// bytes: the image, a thirty-second of it and 4 MiB more, free to the user.
// (Writing over a file on btrfs took up to 1.94 MB of free room beyond its
// size on small disks of mixed blocks, 41 kB on others: see
// bench/copy_on_write_room.)
static bool room_for_copy(const struct statfs &fs, off_t size)
{
    uint64_t unit = fs.f_frsize > 0 ? (uint64_t)fs.f_frsize : (uint64_t)fs.f_bsize;
    uint64_t need = (uint64_t)size + (uint64_t)size / 32 + (UINT64_C(4) << 20);
    return unit > 0 && (uint64_t)fs.f_bavail >= need / unit + 1;
}

// Whether a failed fallocate says that the file system cannot do what it
// was asked, rather than that room is lacking or the disk failed.
static bool allocation_unsupported(int error)
{
    return error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

// Makes sure that bytes [0, length) of fd, an output that an image of size
// bytes is copied into, can be written over: returns 1 where they are
// written in place without a block more (shared blocks first given copies
// of their own where the file system can: XFS), 2 where the writes may take
// new blocks and the file system that takes them has room for a second
// copy of the image, else 0 with errno set (ENOSPC, as a full disk would
// part way through the overwrite), the bytes unchanged.
static int room_to_overwrite(int fd, off_t length, off_t size)
{
    if (length == 0)
        return 1;
    struct statfs fs;
    bool copies = !file_in_place(fd, &fs);
    if (!overwrite_allocates(fd, length, copies))
        return 1;
#ifdef FALLOC_FL_UNSHARE_RANGE
    if (!copies) {
        if (sys.fallocate(fd, FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE, 0, length) != 0 &&
            !allocation_unsupported(errno))
            return 0;  // no room for the copies (ENOSPC, EDQUOT) or another failure
        // Checked again: what unsharing gives is blocks that stay the file's own.
        if (!overwrite_allocates(fd, length, false))
            return 1;
    }
#endif
    if (room_for_copy(fs, size))
        return 2;
    errno = ENOSPC;
    return 0;
}

// After a reservation that failed part way: gives back what it took beyond
// the old end (some file systems, ext4 among them, keep what they could
// allocate before the disk filled). Keeps errno.
static void give_back_reservation(int fd, const struct stat &old)
{
    saved_errno kept;
    struct stat now;
    if (sys.fstat(fd, &now) == 0 && now.st_blocks > old.st_blocks)
        (void)sys.ftruncate(fd, old.st_size);  // what stays is only room, never the image
}

// ---- Cloning

// Clones from's bytes from begin on, length of them (0: to its end), into
// the same place in to. Returns 1, or 0 with errno set.
static int clone_range(int to, int from, off_t begin, off_t length)
{
#ifdef FICLONERANGE
    struct file_clone_range range;
    memset(&range, 0, sizeof range);
    range.src_fd = from;
    range.src_offset = (uint64_t)begin;
    range.src_length = (uint64_t)length;
    range.dest_offset = (uint64_t)begin;
    return sys.ioctl(to, FICLONERANGE, &range) == 0;
#else
    (void)to;
    (void)from;
    (void)begin;
    (void)length;
    errno = EOPNOTSUPP;
    return 0;
#endif
}

// Whether error, from a clone, says that these two files cannot share
// blocks (a file system that does not clone, two file systems, a btrfs file
// marked no-copy-on-write and one not, a swap file, a call that a security
// policy refuses), rather than that a clone failed.
static bool clone_refused(int error)
{
    switch (error) {
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
    case EXDEV:
    case EINVAL:
    case ENOTTY:
    case ENOSYS:
    case ETXTBSY:
    case EPERM:
    case EACCES:
        return true;
    default:
        return false;
    }
}

// Makes the output to the image of size bytes in from by sharing from's
// blocks (btrfs, XFS and what passes the call on, overlayfs among them):
// no data block is taken, and the kernel changes the file as a write does
// (set-ID bits, times). The kernel refuses to clone a last block that is
// not whole into the middle of a longer file, so over a longer output the
// whole blocks go first, which tells whether cloning works here before the
// output is cut to them and the rest follows; an image of less than a
// block over a longer output is not cloned. Returns 1 when done, -1 where
// the clone is refused (the output unchanged), 0 with errno set where it
// failed (once the first clone is done, the output is part new).
static int clone_into(int to, int from, off_t size, off_t old_size)
{
    struct statfs fs;
    if (sys.fstatfs(to, &fs) != 0 || fs.f_bsize <= 0)
        return -1;
    const off_t whole = size / (off_t)fs.f_bsize * (off_t)fs.f_bsize;
    if (size < old_size && whole == 0)
        return -1;  // no clone could tell without cutting the output first
    if (!clone_range(to, from, 0, size >= old_size ? 0 : whole))
        return clone_refused(errno) ? -1 : 0;
    if (size >= old_size)
        return 1;
    return sys.ftruncate(to, whole) == 0 && (whole == size || clone_range(to, from, whole, 0));
}

// Copies the finished image from into the existing output, which keeps its
// inode and with it its names, owner, mode and attributes: by cloning where
// the file system does, else by writing. Before a byte of the old image is
// written over, room for the whole image is reserved where the file system
// writes in place; where the writes may take new blocks, the file system's
// free room must cover a second copy of the image, and the part beyond the
// old end goes first. Where either is refused, the output is left as it
// was. Returns 1, or 0 with errno set.
int copy_into_target(int to, int from)
{
    struct stat image, old;
    if (sys.fstat(from, &image) != 0 || sys.fstat(to, &old) != 0)
        return 0;
    off_t size = image.st_size, old_size = old.st_size;
    int cloned = clone_into(to, from, size, old_size);
    if (cloned >= 0)
        return cloned && sys.fsync(to) == 0;
    int room = room_to_overwrite(to, size < old_size ? size : old_size, size);
    if (room == 0)
        return 0;
    off_t rest = 0;  // below this the old image is overwritten
    if (room == 1 && size > 0 && sys.fallocate(to, FALLOC_FL_KEEP_SIZE, 0, size) == 0) {
        rest = size;
    } else if (room == 1 && size > 0 && !allocation_unsupported(errno)) {
        give_back_reservation(to, old);
        return 0;  // no room (ENOSPC, EDQUOT): nothing was written
    } else if (size > old_size) {
        // Not reservable here: the part beyond the old end goes first, so
        // that a full disk shows before a byte of the old image is lost.
        if (!copy_range(to, from, old_size, size)) {
            saved_errno kept;
            // Where it fails, the old image is still whole before.
            (void)sys.ftruncate(to, old_size);
            return 0;
        }
        rest = old_size;
    } else {
        rest = size;
    }
    return copy_range(to, from, 0, rest) && sys.ftruncate(to, size) == 0 && sys.fsync(to) == 0;
}
