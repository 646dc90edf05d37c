#include "temporary.h"

#include "cleanup_signals.h"
#include "system_call_faults.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The faults of a test, given up at its end whatever happens.
struct faults_for_this_test {
    explicit faults_for_this_test(const std::string &rules) { EXPECT_TRUE(set_faults(rules)); }
    ~faults_for_this_test() { set_faults(""); }
};

int open_folder(const std::string &path)
{
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// What is in the file open as fd, from its start.
std::string contents(int fd)
{
    std::string bytes(4096, '\0');
    ssize_t n = pread(fd, &bytes[0], bytes.size(), 0);
    bytes.resize(n > 0 ? (size_t)n : 0);
    return bytes;
}

// A temporary is unnamed where the file system allows, else named
// ".torvik-" and six letters or digits and removed by remove_named; never
// named in an append-only folder.
TEST(Temporary, IsUnnamedWhereItCanBeElseNamedAndRemoved)
{
    scoped_temp_dir dir;
    int folder = open_folder(dir.path);
    ASSERT_GE(folder, 0);
    temporary_name name;
    int fd = open_temporary(folder, name, 0600, false);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(name[0] == '\0' ? std::vector<std::string>{} : std::vector<std::string>{name},
              entries(dir.path));
    close(fd);
    remove_named(folder, name);
    EXPECT_EQ(std::vector<std::string>{}, entries(dir.path));

    // Named, it is armed for the clean-up, which its removal gives up: a
    // handler of the program's own comes back.
    struct sigaction own = {}, seen = {}, before;
    own.sa_handler = [](int) {};
    sigemptyset(&own.sa_mask);
    ASSERT_EQ(0, sigaction(SIGTERM, &own, &before));
    {
        faults_for_this_test faults("openat#1=EOPNOTSUPP");
        fd = open_temporary(folder, name, 0600, false);
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ("openat#1=EOPNOTSUPP", faults_fired());
    }
    ASSERT_EQ(0, sigaction(SIGTERM, nullptr, &seen));
    EXPECT_NE(own.sa_handler, seen.sa_handler) << "not armed";
    const std::string named = name;
    ASSERT_EQ(14u, named.size());
    EXPECT_EQ(".torvik-", named.substr(0, 8));
    EXPECT_EQ(std::string::npos, named.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                         "abcdefghijklmnopqrstuvwxyz0123456789",
                                                         8));
    EXPECT_EQ(std::vector<std::string>{named}, entries(dir.path));
    EXPECT_EQ(0600u, mode_of(dir / named));
    close(fd);
    remove_named(folder, name);
    EXPECT_STREQ("", name);
    ASSERT_EQ(0, sigaction(SIGTERM, &before, &seen));
    EXPECT_EQ(own.sa_handler, seen.sa_handler);
    EXPECT_EQ(std::vector<std::string>{}, entries(dir.path));

    {
        faults_for_this_test faults("openat#1=EOPNOTSUPP");
        errno = 0;
        EXPECT_EQ(-1, open_temporary(folder, name, 0600, true));
        EXPECT_EQ(EOPNOTSUPP, errno);
        EXPECT_STREQ("", name);
    }
    EXPECT_EQ(std::vector<std::string>{}, entries(dir.path));
    close(folder);
}

// An unnamed temporary named at random takes the next name where one is
// taken, and fails with the error of any other refusal, leaving no name.
TEST(Temporary, NamedAtRandomPastANameTaken)
{
    scoped_temp_dir dir;
    int folder = open_folder(dir.path);
    ASSERT_GE(folder, 0);
    temporary_name name;
    int fd = open_temporary(folder, name, 0600, false);
    ASSERT_GE(fd, 0);
    if (name[0] != '\0')
        GTEST_SKIP() << "no unnamed temporaries here";
    ASSERT_EQ(6, write(fd, "image\n", 6));
    {
        faults_for_this_test faults("linkat#1=EIO");
        signals_held held;
        errno = 0;
        EXPECT_EQ(0, name_at_random(folder, fd, name));
        EXPECT_EQ(EIO, errno);
        EXPECT_STREQ("", name);
    }
    {
        faults_for_this_test faults("linkat#1=EEXIST");
        signals_held held;
        ASSERT_EQ(1, name_at_random(folder, fd, name));
        EXPECT_EQ("linkat#1=EEXIST", faults_fired());
    }
    ASSERT_EQ(std::vector<std::string>{std::string(name)}, entries(dir.path));
    EXPECT_EQ("image\n", read_file(dir / name));
    close(fd);
    remove_named(folder, name);
    EXPECT_EQ(std::vector<std::string>{}, entries(dir.path));
    close(folder);
}

// A temporary made 0600 takes what the existing output carries: owner and
// group, extended attributes and the mode, all read back; where the file
// system refuses a part of it, it is 0600 again and says so.
TEST(Temporary, ExtendedAttributesAndTheModeAreCarried)
{
    scoped_temp_dir dir;
    write_file(dir / "out.png", "previous");
    chmod((dir / "out.png").c_str(), 0604);
    if (setxattr((dir / "out.png").c_str(), "user.origin", "survey", 6, 0) != 0)
        GTEST_SKIP() << "no user.* attributes here: " << strerror(errno);
    int folder = open_folder(dir.path);
    int from = open((dir / "out.png").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(from, 0);
    struct stat st;
    ASSERT_EQ(0, fstat(from, &st));
    inode_flags flags;
    ASSERT_EQ(1, read_inode_flags(from, &flags));
    std::string carried;
    ASSERT_EQ(1, describe_carried(from, &carried));

    for (const char *rules : {"", "fchmod=EPERM", "fsetxattr#1=ENOTSUP"}) {
        SCOPED_TRACE(*rules != '\0' ? rules : "nothing refused");
        temporary_name name;
        int fd = open_temporary(folder, name, 0600, false);
        ASSERT_GE(fd, 0);
        int given;
        {
            faults_for_this_test faults(rules);
            given = give_attributes(from, fd, st, flags);
            EXPECT_EQ(rules, faults_fired());
        }
        struct stat now;
        ASSERT_EQ(0, fstat(fd, &now));
        std::string carried_now;
        ASSERT_EQ(1, describe_carried(fd, &carried_now));
        if (*rules == '\0') {
            EXPECT_EQ(1, given);
            EXPECT_EQ(0604u, now.st_mode & 07777);
            EXPECT_EQ(carried, carried_now);
        } else {
            EXPECT_EQ(0, given);
            EXPECT_EQ(0600u, now.st_mode & 07777);
        }
        close(fd);
        remove_named(folder, name);
    }
    // What is carried changes with an attribute's value.
    ASSERT_EQ(0, fsetxattr(from, "user.origin", "lidar", 5, 0));
    std::string changed;
    ASSERT_EQ(1, describe_carried(from, &changed));
    EXPECT_NE(carried, changed);
    close(from);
    close(folder);
    EXPECT_EQ(std::vector<std::string>{"out.png"}, entries(dir.path));
}

// The image is staged in TMPDIR, unnamed where it can be, else named only
// for as long as it takes to remove the name; a TMPDIR that is not there
// says so.
TEST(Temporary, StagedInTheFolderForTemporaryFiles)
{
    scoped_temp_dir dir;
    const char *tmp = getenv("TMPDIR");
    const std::string kept = tmp != nullptr ? tmp : "";
    setenv("TMPDIR", dir.path.c_str(), 1);
    for (const char *rules : {"", "open#1=EOPNOTSUPP"}) {
        SCOPED_TRACE(*rules != '\0' ? rules : "unnamed");
        faults_for_this_test faults(rules);
        int fd = open_staging();
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(rules, faults_fired());
        ASSERT_EQ(5, write(fd, "image", 5));
        EXPECT_EQ("image", contents(fd));
        EXPECT_EQ(std::vector<std::string>{}, entries(dir.path));
        close(fd);
    }
    setenv("TMPDIR", (dir / "missing").c_str(), 1);
    errno = 0;
    EXPECT_EQ(-1, open_staging());
    EXPECT_TRUE(cannot_here(errno)) << strerror(errno);
    if (tmp != nullptr)
        setenv("TMPDIR", kept.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

}  // namespace
