// Copy-on-write disks (CopyOnWrite/EndToEnd), on btrfs images seen
// directly, through overlayfs and through bindfs, and ext4 and btrfs images
// on a nearly full btrfs.
// On btrfs a write over a block that holds data goes to a new block, so the
// room to write over an output cannot be reserved. A copy-in (here of a
// hard-linked output, another user's file and a file in an append-only
// folder, which a plain write takes alike) clones the finished temporary
// into the output there, which takes no data block. Where no clone is
// taken (bindfs clones nothing; btrfs shares no blocks between a file
// marked no-copy-on-write and one that is not), the copy-in goes ahead
// where the disk has room for a second copy of the image, else it keeps
// the old output and fails as a full disk does. Once a copy-in on btrfs
// was refused whatever the room, and one through overlayfs or bindfs on a
// nearly full btrfs damaged the old output.
#include "e2e_harness.h"
#include "e2e_rows.h"
#include "filesystems.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How a case sees its btrfs: directly, through overlayfs (its upper and
// work folders on the btrfs, as a container's root on a btrfs host), or
// through bindfs (a FUSE file system showing a folder of the btrfs).
enum btrfs_view { on_btrfs, through_overlayfs, through_bindfs };

const char *const view_names[] = {"btrfs", "overlayfs over btrfs", "bindfs over btrfs"};

// Where a case's files are reached, relative to its folder: btrfs/top, as
// the view shows it.
std::string view_folder(btrfs_view view)
{
    return view == on_btrfs ? "btrfs/top" : "seen";
}

// A btrfs of 128 MiB (a sparse image; mkfs.btrfs keeps data and metadata
// apart from 109 MiB on) on dir/btrfs, unmounted at the case's end, with
// n500.raw (a PNG of 501 kB) beside it. make fills the folder btrfs/top,
// which is then seen as view says; where leave is not 0, the disk is then
// filled until leave bytes are free.
folder_step btrfs_disk(btrfs_view view, std::function<void(const std::string &)> make, off_t leave)
{
    return [=](const scoped_temp_dir &dir) {
        chmod(dir.path.c_str(), 0755);
        write_file(dir / "n500.raw", noise(500 * 500));
        chmod((dir / "n500.raw").c_str(), 0644);
        auto disk = std::make_shared<mounted_image>(dir / "btrfs.img", dir / "btrfs",
                                                    "mkfs.btrfs -q -f", 128 << 20);
        if (disk->folder.empty()) {
            skip(disk->why);
            return;
        }
        at_end([disk]() mutable {
            // What was mounted on it (bindfs's process, a loop device over
            // an image in it) lets go of it a moment after its own unmount.
            bool unmounted = false;
            for (int tries = 0; tries < 250; tries++) {
                unmounted = umount2(disk->folder.c_str(), 0) == 0;
                if (unmounted || errno != EBUSY)
                    break;
                usleep(20000);
            }
            if (unmounted)
                disk->folder.clear();  // else its destructor says why it cannot
            disk.reset();
        });
        const std::string top = dir / "btrfs/top";
        ASSERT_EQ(0, mkdir(top.c_str(), 0755));
        make(top);
        if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure())
            return;
        const std::string seen = dir / "seen";
        if (view == through_overlayfs) {
            ASSERT_EQ(0, mkdir((dir / "lower").c_str(), 0755));
            ASSERT_EQ(0, mkdir((dir / "btrfs/work").c_str(), 0755));
            ASSERT_EQ(0, mkdir(seen.c_str(), 0755));
            if (!mount_overlay(dir / "lower", top, dir / "btrfs/work", seen))
                return;
        }
        if (view == through_bindfs && !mount_fuse("bindfs " + top + " " + seen, seen))
            return;
        if (leave != 0)
            fill_disk(dir / "btrfs", leave);
        sync();
    };
}

// Whether btrfs can be asked for its devices here (else the case is
// skipped, saying so): qemu-user does not pass BTRFS_IOC_FS_INFO on, so
// under it a file marked no-copy-on-write is judged by room.
bool btrfs_devices_told()
{
    return emulator() == nullptr ||
           skip("qemu-user does not pass on BTRFS_IOC_FS_INFO, which names a btrfs's devices");
}

// Whether /sys is there to tell a loop device's file (else the case is
// skipped, saying so).
bool loop_files_told()
{
    return access("/sys/dev/block", F_OK) == 0 ||
           skip("no /sys, which tells the file of a loop device (without it, as in a chroot, a "
                "loop device is taken for a disk)");
}

// The old output of a hard-linked or reflinked case: 500,000 bytes of 'p',
// a little shorter than the new one (which is cloned at once).
const std::string &old_png()
{
    static const std::string bytes(500000, 'p');
    return bytes;
}

// Makes path the old output bytes, marked no-copy-on-write where asked
// (which btrfs takes only while the file is empty).
void old_output_at(const std::string &path, const std::string &bytes, bool no_copy_on_write = false)
{
    write_file(path, "");
    if (no_copy_on_write && !shell("chattr +C " + path))
        return;
    write_file(path, bytes);
}

// The old output of another user's file or one in an append-only folder:
// 600,000 bytes, longer than the new one (whose whole blocks are cloned
// first, the output then cut to them and the last part cloned).
const std::string longer_old(600000, 'q');

// top/out.png, the old output, and top/other.png, a second name for it.
void hard_linked_old(const std::string &top)
{
    old_output_at(top + "/out.png", old_png());
    ASSERT_EQ(0, link((top + "/out.png").c_str(), (top + "/other.png").c_str()));
}

// The same with an old output longer than the new one.
void hard_linked_longer_old(const std::string &top)
{
    old_output_at(top + "/out.png", longer_old);
    ASSERT_EQ(0, link((top + "/out.png").c_str(), (top + "/other.png").c_str()));
}

// top/shared, a setgid folder of nobody's group, holding c.png, the old
// output, another user's (uid 1) file that the group may write, set-group-ID
// and group-executable, and plain.png, its twin for a plain write.
void colleagues_file(const std::string &top)
{
    const std::string shared = top + "/shared";
    ASSERT_EQ(0, mkdir(shared.c_str(), 0755));
    ASSERT_EQ(0, chown(shared.c_str(), 0, 65534));
    ASSERT_EQ(0, chmod(shared.c_str(), 02775));
    for (const char *name : {"c.png", "plain.png"}) {
        const std::string path = shared + "/" + name;
        old_output_at(path, longer_old);
        ASSERT_EQ(0, chown(path.c_str(), 1, 65534));
        ASSERT_EQ(0, chmod(path.c_str(), 02674));
    }
}

// top/app, an append-only folder holding a.png, the old output.
void append_only_old(const std::string &top)
{
    ASSERT_EQ(0, mkdir((top + "/app").c_str(), 0755));
    old_output_at(top + "/app/a.png", longer_old);
    if (!set_append_only(top + "/app", true)) {
        skip("cannot make a folder append-only here: " + std::string(strerror(errno)));
        return;
    }
    at_end([=] { set_append_only(top + "/app", false); });
}

// top/out.png, the old output marked no-copy-on-write, top/other.png a
// second name for it, and top/copy.png a reflinked copy of it (marked so
// too), sharing its blocks.
void reflinked_old(const std::string &top)
{
    old_output_at(top + "/out.png", old_png(), true);
    if (::testing::Test::IsSkipped())
        return;
    ASSERT_EQ(0, link((top + "/out.png").c_str(), (top + "/other.png").c_str()));
    write_file(top + "/copy.png", "");
    shell("chattr +C " + top + "/copy.png && cp --reflink=always " + top + "/out.png " + top +
          "/copy.png");
}

// The new image is in path, the same inode as in the old output.
void expect_copied_in(const std::string &path, const std::string &twin)
{
    expect_png(path, 500, 500, {});
    struct stat a, b;
    ASSERT_EQ(0, stat(path.c_str(), &a));
    ASSERT_EQ(0, stat(twin.c_str(), &b));
    EXPECT_EQ(a.st_ino, b.st_ino) << "not copied into";
    EXPECT_TRUE(read_file(path) == read_file(twin)) << "the other name differs";
}

std::vector<e2e_case> copy_on_write_rows()
{
    const std::string head = opened("n500.raw") + "\nAssuming image is square with side 500\n" +
                             loading(500 * 500);
    auto done = [=](const std::string &output) { return head + written(output) + ok; };
    auto refused = [=](const std::string &output) {
        return head + "\n" + output + " opened for writing\nWriting PNG file ..."
                                      "\nCannot write output file!: No space left on device"
                                      "\n\nCannot write PNG!\n";
    };
    auto top_holds = [](std::vector<std::string> names) {
        return [=](const scoped_temp_dir &dir) {
            EXPECT_EQ(names, entries(dir / "btrfs/top"));
        };
    };
    // The old output is as it was under both its names.
    auto kept = [=](const scoped_temp_dir &dir) {
        EXPECT_TRUE(old_png() == read_file(dir / "btrfs/top/out.png")) << "the old output was damaged";
        EXPECT_TRUE(old_png() == read_file(dir / "btrfs/top/other.png"));
        top_holds({"other.png", "out.png"})(dir);
    };
    auto linked_written = [=](const scoped_temp_dir &dir) {
        expect_copied_in(dir / "btrfs/top/out.png", dir / "btrfs/top/other.png");
        top_holds({"other.png", "out.png"})(dir);
    };
    const off_t nearly_full = 700000;  // room for the temporary, not for a second copy
    // Under an image on the btrfs, the temporary written into the image takes
    // new blocks of the host as well: room for it with some to spare (btrfs's
    // own records take a varying share), not for the second copy a copy-in
    // is judged to need (the image and 4 MiB more).
    const off_t host_nearly_full = 1500000;

    std::vector<e2e_case> rows;
    for (btrfs_view view : {on_btrfs, through_overlayfs, through_bindfs}) {
        const std::string v = view_folder(view), name = view_names[view];
        auto label = [&](const std::string &what) {
            static std::deque<std::string> labels;  // kept in place: a row holds a pointer
            labels.push_back(name + what);
            return labels.back().c_str();
        };
        rows.push_back(row(label(" with room: a hard-linked output is copied into"),
                           btrfs_disk(view, hard_linked_old, 0), {"n500.raw", v + "/out.png"}, 0,
                           banner, done(v + "/out.png"), linked_written));
        // The colleague's run leaves the file as a plain write by the same
        // user in the same place does: owner, group and mode, the
        // set-group-ID bit cleared by the kernel.
        rows.push_back(
            row(label(" with room: another user's file in a shared folder is copied into"),
                btrfs_disk(view, colleagues_file, 0), {"n500.raw", v + "/shared/c.png"}, 0, banner,
                done(v + "/shared/c.png"),
                [=](const scoped_temp_dir &dir) {
                    const std::string shared = dir / (v + "/shared");
                    expect_png(shared + "/c.png", 500, 500, {});
                    const std::string png = read_file(shared + "/c.png");
                    ASSERT_EQ("", plain_write_as_nobody(shared + "/plain.png", png));
                    EXPECT_EQ(state_of(shared + "/plain.png"), state_of(shared + "/c.png"));
                    EXPECT_EQ((std::vector<std::string>{"c.png", "plain.png"}),
                              entries(dir / "btrfs/top/shared"));
                })
                .as_nobody());
        // (bindfs does not show the append-only attribute, so the named
        // temporary that torvik makes there cannot be removed.)
        if (view != through_bindfs) {
            rows.push_back(row(label(" with room: an output in an append-only folder is copied into"),
                               btrfs_disk(view, append_only_old, 0), {"n500.raw", v + "/app/a.png"},
                               0, banner, done(v + "/app/a.png"),
                               [=](const scoped_temp_dir &dir) {
                                   expect_png(dir / "btrfs/top/app/a.png", 500, 500, {});
                                   EXPECT_EQ(std::vector<std::string>{"a.png"},
                                             entries(dir / "btrfs/top/app"));
                               }));
        }
        // Nearly full: cloned where the file system clones, else refused.
        if (view == through_bindfs) {
            rows.push_back(row(label(" nearly full: a copy-in is refused and keeps the old output"),
                               btrfs_disk(view, hard_linked_old, nearly_full),
                               {"n500.raw", v + "/out.png"}, 11, banner, refused(v + "/out.png"),
                               kept));
        } else {
            // (Directly over a longer output, through overlayfs over a
            // shorter one.)
            rows.push_back(row(label(" nearly full: a copy-in clones the image"),
                               btrfs_disk(view, view == on_btrfs ? hard_linked_longer_old : hard_linked_old,
                                          nearly_full),
                               {"n500.raw", v + "/out.png"}, 0, banner, done(v + "/out.png"),
                               linked_written));
        }
    }

    // Blocks shared with a reflinked copy, which btrfs cannot unshare, of an
    // output marked no-copy-on-write (so that no clone is taken): written
    // over only where there is room for copies of them, the copy keeping
    // the old image.
    auto copy_kept = [](const scoped_temp_dir &dir) {
        EXPECT_TRUE(old_png() == read_file(dir / "btrfs/top/copy.png")) << "the reflinked copy changed";
    };
    rows.push_back(row("btrfs nearly full: an output sharing its blocks with a reflinked copy is kept",
                       btrfs_disk(on_btrfs, reflinked_old, nearly_full),
                       {"n500.raw", "btrfs/top/out.png"}, 11, banner, refused("btrfs/top/out.png"),
                       [=](const scoped_temp_dir &dir) {
                           EXPECT_TRUE(old_png() == read_file(dir / "btrfs/top/out.png"))
                               << "the old output was damaged";
                           copy_kept(dir);
                           top_holds({"copy.png", "other.png", "out.png"})(dir);
                       }));
    rows.push_back(row("btrfs with room: an output sharing its blocks with a reflinked copy is copied into",
                       btrfs_disk(on_btrfs, reflinked_old, 0), {"n500.raw", "btrfs/top/out.png"}, 0,
                       banner, done("btrfs/top/out.png"),
                       [=](const scoped_temp_dir &dir) {
                           expect_copied_in(dir / "btrfs/top/out.png", dir / "btrfs/top/other.png");
                           copy_kept(dir);
                       }));
    // Marked no-copy-on-write without a copy, the output is written over
    // where it lies (its btrfs is on a loop device whose file is on the
    // tests' disk), room for the new image's growth reserved first, as on
    // ext4: nearly full is enough. So it is without /sys, where a loop
    // device is taken for a disk (the open of its block device's folder in
    // /sys, the run's third open, fails as where /sys is not mounted).
    for (const char *fault : {"", "open#3=ENOENT"}) {
        const std::string without = *fault != '\0' ? ", without /sys" : "";
        static std::deque<std::string> labels;  // kept in place: a row holds a pointer
        labels.push_back("btrfs nearly full: a no-copy-on-write output is copied into" + without);
        rows.push_back(row(labels.back().c_str(),
                           btrfs_disk(on_btrfs,
                                      [](const std::string &top) {
                                          if (!btrfs_devices_told())
                                              return;
                                          old_output_at(top + "/out.png", old_png(), true);
                                          if (!::testing::Test::IsSkipped()) {
                                              ASSERT_EQ(0, link((top + "/out.png").c_str(),
                                                                (top + "/other.png").c_str()));
                                          }
                                      },
                                      nearly_full),
                           {"n500.raw", "btrfs/top/out.png"}, 0, banner,
                           done("btrfs/top/out.png"), linked_written)
                           .fault(fault));
    }

    // ext4 writes over its blocks where they lie, but its image on btrfs
    // (a loop device's file) takes new blocks of the host for them: judged
    // by the host's room. Once the old output was damaged.
    rows.push_back(row(
        "ext4 image on a nearly full btrfs: a copy-in is refused and keeps the old output",
        [=](const scoped_temp_dir &dir) {
            if (!loop_files_told())
                return;
            btrfs_disk(on_btrfs,
                       [&](const std::string &top) {
                           auto ext4 = std::make_shared<mounted_image>(
                               top + "/ext4.img", dir / "ext4", "mkfs.ext4 -q -F", 4 << 20);
                           if (ext4->folder.empty()) {
                               skip(ext4->why);
                               return;
                           }
                           at_end([ext4]() mutable { ext4.reset(); });
                           hard_linked_old(dir / "ext4");
                       },
                       host_nearly_full)(dir);
        },
        {"n500.raw", "ext4/out.png"}, 11, banner, refused("ext4/out.png"),
        [](const scoped_temp_dir &dir) {
            EXPECT_TRUE(old_png() == read_file(dir / "ext4/out.png")) << "the old output was damaged";
            EXPECT_TRUE(old_png() == read_file(dir / "ext4/other.png"));
            EXPECT_EQ((std::vector<std::string>{"lost+found", "other.png", "out.png"}),
                      entries(dir / "ext4"));
        }));
    // On ext4 a copy-in over a longer output takes no block more: nearly
    // full is enough.
    rows.push_back(row(
        "ext4 nearly full: a copy-in over a longer output is written where it lies",
        [=](const scoped_temp_dir &dir) {
            write_file(dir / "n500.raw", noise(500 * 500));
            auto ext4 = std::make_shared<mounted_image>(dir / "ext4.img", dir / "ext4",
                                                        "mkfs.ext4 -q -F -m 0", 4 << 20);
            if (ext4->folder.empty()) {
                skip(ext4->why);
                return;
            }
            at_end([ext4]() mutable { ext4.reset(); });
            old_output_at(dir / "ext4/out.png", longer_old);
            ASSERT_EQ(0, link((dir / "ext4/out.png").c_str(), (dir / "ext4/other.png").c_str()));
            fill_disk(dir / "ext4", nearly_full);
        },
        {"n500.raw", "ext4/out.png"}, 0, banner, done("ext4/out.png"),
        [](const scoped_temp_dir &dir) {
            expect_copied_in(dir / "ext4/out.png", dir / "ext4/other.png");
            EXPECT_EQ((std::vector<std::string>{"fill", "lost+found", "other.png", "out.png"}),
                      entries(dir / "ext4"));
        }));
    // A btrfs image on a nearly full btrfs: marked no-copy-on-write, the
    // output is written where it lies on its own btrfs, but that takes new
    // blocks of the host (btrfs names its devices itself).
    rows.push_back(row(
        "btrfs image on a nearly full btrfs: a no-copy-on-write output is kept",
        [=](const scoped_temp_dir &dir) {
            if (!loop_files_told() || !btrfs_devices_told())
                return;
            btrfs_disk(on_btrfs,
                       [&](const std::string &top) {
                           auto inner = std::make_shared<mounted_image>(
                               top + "/inner.img", dir / "inner", "mkfs.btrfs -q -f --mixed", 16 << 20);
                           if (inner->folder.empty()) {
                               skip(inner->why);
                               return;
                           }
                           at_end([inner]() mutable { inner.reset(); });
                           old_output_at(dir / "inner/out.png", old_png(), true);
                           if (!::testing::Test::IsSkipped()) {
                               ASSERT_EQ(0, link((dir / "inner/out.png").c_str(),
                                                 (dir / "inner/other.png").c_str()));
                           }
                       },
                       host_nearly_full)(dir);
        },
        {"n500.raw", "inner/out.png"}, 11, banner, refused("inner/out.png"),
        [](const scoped_temp_dir &dir) {
            EXPECT_TRUE(old_png() == read_file(dir / "inner/out.png")) << "the old output was damaged";
            EXPECT_TRUE(old_png() == read_file(dir / "inner/other.png"));
            EXPECT_EQ((std::vector<std::string>{"other.png", "out.png"}), entries(dir / "inner"));
        }));
    return rows;
}

INSTANTIATE_TEST_SUITE_P(CopyOnWrite, EndToEnd, ::testing::ValuesIn(copy_on_write_rows()),
                         case_name);

}  // namespace
