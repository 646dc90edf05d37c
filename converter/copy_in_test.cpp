#include "copy_in.h"

#include "filesystems.h"
#include "system_call_faults.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// The faults of a test, given up at its end whatever happens.
struct faults_for_this_test {
    explicit faults_for_this_test(const std::string &rules) { EXPECT_TRUE(set_faults(rules)); }
    ~faults_for_this_test() { set_faults(""); }
};

ino_t inode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What faults_fired() says, a rule a line, as a fault log holds them.
std::string fired_lines(std::string fired)
{
    std::replace(fired.begin(), fired.end(), '+', '\n');
    return fired + "\n";
}

// Copies the file at image into the file at output as the commit does,
// through descriptors; 1, or 0 with errno set.
int copy_file_in(const std::string &output, const std::string &image)
{
    int to = open(output.c_str(), O_WRONLY | O_CLOEXEC),
        from = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    errno = 0;
    int copied = to >= 0 && from >= 0 ? copy_into_target(to, from) : -1;
    const int error = errno;
    if (to >= 0)
        close(to);
    if (from >= 0)
        close(from);
    errno = error;
    return copied;
}

// The image replaces the output's bytes in its own inode, under every name
// of it, a shorter one cut to its size and a longer (or an empty) one
// grown; a read or a reservation that fails, or a read of nothing (the
// image cut short), fails the copy with the old output as it was (where no
// room can be reserved, the part beyond its end, written first, is cut off
// again). The clone is refused, so that the bytes are copied even where the
// tests' file system clones.
TEST(CopyIn, TheImageIsCopiedIntoTheOutputsOwnInode)
{
    const std::string long_old(100000, 'p'), short_old(3000, 'q');
    const std::string long_image(100000, 'n'), short_image(3000, 'm'), empty;
    const struct {
        const char *what;
        const std::string &old, &image;
        const char *rule;  // a fault besides the refused clone
        int error;         // that the copy then fails with, 0 for none
    } cases[] = {
        {"a shorter image", long_old, short_image, "", 0},
        {"a longer image", short_old, long_image, "", 0},
        {"an image into an empty output", empty, short_image, "", 0},
        {"a failing read", short_old, long_image, "pread#1=EIO", EIO},
        {"a read of nothing", long_old, short_image, "pread#1=empty", EIO},
        {"a failing read where no room can be reserved", short_old, long_image,
         "fallocate#1=EOPNOTSUPP+pread#1=EIO", EIO},
        {"no room for the reservation", short_old, long_image, "fallocate#1=ENOSPC", ENOSPC},
        {"no reservation where fallocate is missing", short_old, long_image, "fallocate#1=ENOSYS", 0},
        {"no reservation where fallocate refuses the mode", short_old, long_image, "fallocate#1=EINVAL",
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scoped_temp_dir dir;
        write_file(dir / "out.png", c.old);
        ASSERT_EQ(0, link((dir / "out.png").c_str(), (dir / "other.png").c_str()));
        write_file(dir / "image", c.image);
        const ino_t inode = inode_of(dir / "out.png");
        int copied;
        std::string fired;
        {
            faults_for_this_test faults(std::string("ioctl~FICLONERANGE=EOPNOTSUPP") +
                                        (*c.rule != '\0' ? "+" : "") + c.rule);
            copied = copy_file_in(dir / "out.png", dir / "image");
            fired = faults_fired();
        }
        EXPECT_EQ(std::vector<std::string>{}, faults_not_fired(c.rule, fired_lines(fired)));
        EXPECT_EQ(inode, inode_of(dir / "out.png"));
        if (c.error == 0) {
            EXPECT_EQ(1, copied) << strerror(errno);
            EXPECT_TRUE(c.image == read_file(dir / "other.png"));
        } else {
            EXPECT_EQ(0, copied);
            EXPECT_EQ(c.error, errno) << strerror(errno);
            EXPECT_TRUE(c.old == read_file(dir / "other.png")) << "the old output was damaged";
        }
    }
}

// How many bytes of blocks the file at path maps past the block that holds
// its last byte (-1 when the map cannot be had).
long long mapped_past_end(const std::string &path)
{
    struct stat st;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0)
        return -1;
    const uint64_t end = ((uint64_t)st.st_size + 4095) / 4096 * 4096;  // 4 KiB blocks here
    const size_t head = offsetof(struct fiemap, fm_extents), most = 64;
    alignas(struct fiemap) unsigned char buffer[head + most * sizeof(struct fiemap_extent)];
    struct fiemap map;
    memset(&map, 0, sizeof map);
    map.fm_start = end;
    map.fm_length = FIEMAP_MAX_OFFSET - end;
    map.fm_flags = FIEMAP_FLAG_SYNC;
    map.fm_extent_count = most;
    memcpy(buffer, &map, sizeof map);
    int got = ioctl(fd, FS_IOC_FIEMAP, buffer);
    close(fd);
    if (got != 0)
        return -1;
    memcpy(&map, buffer, sizeof map);
    long long past = 0;
    for (uint32_t i = 0; i < map.fm_mapped_extents && i < most; i++) {
        struct fiemap_extent e;
        memcpy(&e, buffer + head + i * sizeof e, sizeof e);
        const uint64_t stop = e.fe_logical + e.fe_length;
        if (stop > end)
            past += (long long)(stop - std::max<uint64_t>(e.fe_logical, end));
    }
    return past;
}

// Fills the disk at folder with a file "fill", reserved (not written), until
// room bytes are left.
void leave_room(const std::string &folder, long long room)
{
    struct statvfs fs;
    ASSERT_EQ(0, statvfs(folder.c_str(), &fs));
    long long free = (long long)fs.f_bavail * (long long)fs.f_frsize;
    ASSERT_GT(free, room);
    int fd = open((folder + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, fallocate(fd, 0, 0, (off_t)(free - room))) << strerror(errno);
    close(fd);
    sync();
}

// A copy-in whose reservation the disk can give only in part: what the file
// system did reserve past the old end is given back (ext4 keeps it), and the
// output stays as it was.
TEST(CopyIn, AReservationRefusedPartWayIsGivenBack)
{
    scoped_temp_dir dir;
    // No blocks kept back for root, so that the tests see the room a user does.
    mounted_image disk(dir / "ext4.img", dir / "disk", "mkfs.ext4 -q -F -m 0 -b 4096", 4 << 20);
    if (disk.folder.empty())
        GTEST_SKIP() << disk.why;
    const std::string previous(100000, 'p');
    write_file(dir / "disk/out.png", previous);
    ASSERT_EQ(0, link((dir / "disk/out.png").c_str(), (dir / "disk/other.png").c_str()));
    // Room for the 1 MB image beside the output, not for as much again in it.
    leave_room(disk.folder, 1500000);
    write_file(dir / "disk/image", std::string(1000000, 'n'));

    const size_t descriptors = entries("/proc/self/fd").size();
    EXPECT_EQ(0, copy_file_in(dir / "disk/out.png", dir / "disk/image"));
    EXPECT_EQ(ENOSPC, errno) << strerror(errno);
    EXPECT_EQ(descriptors, entries("/proc/self/fd").size())
        << "a descriptor kept (the loop device's file in /sys)";
    EXPECT_TRUE(previous == read_file(dir / "disk/out.png")) << "the old output was damaged";
    EXPECT_EQ(0, mapped_past_end(dir / "disk/out.png")) << "blocks reserved past the old end stay";
    EXPECT_EQ((std::vector<std::string>{"fill", "image", "lost+found", "other.png", "out.png"}),
              entries(disk.folder));
}

// An output whose blocks are shared with a reflinked copy (XFS). From an
// image on the same file system it is cloned in, which takes no room; from
// one on another, the shared blocks first get blocks of their own
// (fallocate's unshare) where the disk has room, and where it has not the
// output stays. The copy keeps the old image.
TEST(CopyIn, SharedBlocksAreClonedOverOrUnsharedBeforeACopyIn)
{
    const std::string previous(500000, 'p'), image(500000, 'n');
    const struct {
        bool beside, room;
    } cases[] = {{true, false}, {false, true}, {false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.beside ? "image beside the output" : "image elsewhere") +
                     (c.room ? ", with room" : ", with room for the image beside the output only"));
        scoped_temp_dir dir;
        mounted_image disk(dir / "xfs.img", dir / "disk", "mkfs.xfs -q -f", 300 << 20);
        if (disk.folder.empty())
            GTEST_SKIP() << disk.why;
        write_file(dir / "disk/out.png", previous);
        int from = open((dir / "disk/out.png").c_str(), O_RDONLY | O_CLOEXEC);
        int to = open((dir / "disk/copy.png").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_EQ(0, ioctl(to, FICLONE, from)) << strerror(errno);
        close(from);
        close(to);
        ASSERT_EQ(0, link((dir / "disk/out.png").c_str(), (dir / "disk/other.png").c_str()));
        leave_room(disk.folder, c.room ? 4000000 : 800000);
        const std::string at = c.beside ? dir / "disk/image" : dir / "image";
        write_file(at, image);

        if (c.beside || c.room) {
            EXPECT_EQ(1, copy_file_in(dir / "disk/out.png", at)) << strerror(errno);
            EXPECT_TRUE(image == read_file(dir / "disk/other.png"));
        } else {
            EXPECT_EQ(0, copy_file_in(dir / "disk/out.png", at));
            EXPECT_EQ(ENOSPC, errno) << strerror(errno);
            EXPECT_TRUE(previous == read_file(dir / "disk/out.png"))
                << "the old output was damaged";
        }
        EXPECT_TRUE(previous == read_file(dir / "disk/copy.png"));
        if (c.beside)
            unlink(at.c_str());
        EXPECT_EQ((std::vector<std::string>{"copy.png", "fill", "other.png", "out.png"}),
                  entries(disk.folder));
    }
}

}  // namespace
