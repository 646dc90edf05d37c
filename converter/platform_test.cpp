#include "platform.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
const char null_device[] = "NUL";
#else
const char null_device[] = "/dev/null";
#endif

TEST(OpenInput, RefusesWhatCannotBeMeasuredWithItsMessage)
{
    scoped_temp_dir dir;
    std::filesystem::create_directory(dir / "folder");
    struct row {
        std::string name, err;
    } rows[] = {
        {dir / "missing.r32", "\nCannot open input file " + dir / "missing.r32" + "\n"},
        {dir / "folder", "\nERROR : Cannot measure input file " + dir / "folder" + ": it is a directory\n"},
        {null_device, "\nERROR : Cannot measure input file " + std::string(null_device) +
                          ": it is not a regular file\n"},
    };
    for (const row &r : rows) {
        FILE *in = reinterpret_cast<FILE *>(1);
        file_identity id;
        std::string err = capture(stderr, [&] { in = open_input(r.name.c_str(), &id); });
        EXPECT_EQ(nullptr, in) << r.name;
        EXPECT_EQ(r.err, err) << r.name;
    }
}

TEST(OpenInput, ReadsEveryByteAndKnowsTheFileByEachOfItsNames)
{
    scoped_temp_dir dir;
    // Bytes that a text-mode stream would end at (0x1A) or change (CR LF).
    const std::string bytes("\x00\x1a\x0d\x0a\x0a\x0d\xff\x1a", 8);
    write_file(dir / "in.r32", bytes);
    write_file(dir / "twin.r32", bytes);
    std::filesystem::create_hard_link(dir / "in.r32", dir / "link.r32");

    file_identity id;
    FILE *in = open_input((dir / "in.r32").c_str(), &id);
    ASSERT_NE(nullptr, in);
    EXPECT_EQ(bytes, read_stream(in));
    EXPECT_EQ(1, is_same_file((dir / "in.r32").c_str(), id));
    EXPECT_EQ(1, is_same_file((dir / "link.r32").c_str(), id));
    EXPECT_EQ(0, is_same_file((dir / "twin.r32").c_str(), id));
    EXPECT_EQ(0, is_same_file((dir / "missing.r32").c_str(), id));
    EXPECT_EQ(0, is_same_file((dir / "\xff.r32").c_str(), id));  // not UTF-8
    EXPECT_EQ(0, is_same_file(dir.path.c_str(), id));
}

TEST(Console, NeitherAFileNorTheNullDeviceIsOne)
{
    scoped_temp_dir dir;
    FILE *file = fopen((dir / "text").c_str(), "w");
    FILE *null = fopen(null_device, "w");
    ASSERT_NE(nullptr, file);
    ASSERT_NE(nullptr, null);
    EXPECT_EQ(0, is_console(file));
    EXPECT_EQ(0, is_console(null));
    fclose(file);
    fclose(null);
}

#ifndef _WIN32
// Whether fd is open on the null device, for reading (0) or writing.
bool on_null_device(int fd)
{
    struct stat st;
    int flags = fcntl(fd, F_GETFL);
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 &&
           minor(st.st_rdev) == 3 && flags != -1 &&
           (flags & O_ACCMODE) == (fd == 0 ? O_RDONLY : O_WRONLY) &&
           (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0;
}

// Closed standard streams are opened on the null device, each as itself,
// and open ones are left as they are; where no descriptor is left, the
// call says so.
TEST(OpenStandardStreams, OpensWhatIsClosedAndLeavesWhatIsOpen)
{
    auto all_closed = []() -> std::string {
        close(0);
        close(1);
        close(2);
        if (!open_standard_streams())
            return "refused";
        return on_null_device(0) && on_null_device(1) && on_null_device(2)
                   ? ""
                   : "not all on the null device";
    };
    EXPECT_EQ("", in_child(all_closed));
    auto error_open = []() -> std::string {
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0 || dup2(pipe_ends[1], 2) != 2)
            return "no pipe on standard error";
        close(1);
        if (!open_standard_streams())
            return "refused";
        struct stat st;
        if (fstat(2, &st) != 0 || !S_ISFIFO(st.st_mode))
            return "standard error, which was open, changed";
        // Nothing written to standard output reaches the pipe.
        if (write(1, "x", 1) != 1)
            return "standard output not writable";
        close(pipe_ends[1]);
        close(2);
        char c;
        return on_null_device(1) && read(pipe_ends[0], &c, 1) == 0
                   ? ""
                   : "standard output not on the null device";
    };
    EXPECT_EQ("", in_child(error_open));
    auto no_descriptor_left = []() -> std::string {
        close(0);
        struct rlimit none = {0, 0};
        if (setrlimit(RLIMIT_NOFILE, &none) != 0)
            return "cannot limit the descriptors";
        return open_standard_streams() == 0 && errno == EMFILE
                   ? ""
                   : "not refused with EMFILE where no descriptor is left";
    };
    EXPECT_EQ("", in_child(no_descriptor_left));
}

// Where /dev/null is not the null device (a file left there by a faulty
// program, another device), a closed stream is opened on the root folder
// as a path instead, so that a write to it fails as on a closed one. Seen
// in a child whose root is a folder of the test's, with a dev/null of its
// own: the system's /dev is not touched.
TEST(OpenStandardStreams, ANullDeviceThatIsNotOneIsNotUsed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to change the root folder (chroot) and make a device node";
    for (bool device : {false, true}) {
        SCOPED_TRACE(device ? "dev/null the zero device" : "dev/null a plain file");
        scoped_temp_dir dir;
        ASSERT_EQ(0, mkdir((dir / "dev").c_str(), 0755));
        if (device) {
            ASSERT_EQ(0, mknod((dir / "dev/null").c_str(), S_IFCHR | 0666, makedev(1, 5)));
        } else {
            write_file(dir / "dev/null", "");
        }
        auto in_that_root = [&]() -> std::string {
            if (chroot(dir.path.c_str()) != 0 || chdir("/") != 0)
                return "cannot change the root folder";
            close(2);
            if (!open_standard_streams())
                return "refused";
            struct stat st;
            if (fstat(2, &st) != 0 || !S_ISDIR(st.st_mode))
                return "standard error not on the root folder";
            return write(2, "x", 1) == -1 && errno == EBADF
                       ? ""
                       : "a write to standard error did not fail as on a closed one";
        };
        EXPECT_EQ("", in_child(in_that_root));
        if (!device) {
            EXPECT_EQ("", read_file(dir / "dev/null"));
        }
    }
}
#endif

}  // namespace
