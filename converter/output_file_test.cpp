#include "output_file.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

// These tests run twice: as they are, where the file system gives unnamed
// temporaries, and with the fault shim refusing O_TMPFILE, so that the named
// temporary is used (see CMakeLists.txt).

namespace {

// The kind of temporary this run must see, or OUTPUT_NONE where either may
// be (a file system without unnamed temporaries).
output_kind expected_temporary()
{
    const char *fault = getenv("TORVIK_FAULT");
    if (fault != nullptr && strstr(fault, "no-tmpfile") != nullptr)
        return OUTPUT_NAMED;
    return OUTPUT_NONE;
}

// Opens name, writes bytes and returns what open_output said.
int open_and_write(const std::string &name, const std::string &bytes, output_file *out)
{
    int opened = open_output(name.c_str(), out);
    if (opened)
        fwrite(bytes.data(), 1, bytes.size(), out->file);
    return opened;
}

mode_t mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(OutputFile, NothingChangesUntilTheCommit)
{
    scoped_temp_dir dir;
    write_file(dir / "old.png", "previous");
    chmod((dir / "old.png").c_str(), 0640);
    for (const char *name : {"new.png", "old.png"}) {
        SCOPED_TRACE(name);
        const std::vector<std::string> before = entries(dir.path);
        output_file out;
        ASSERT_EQ(1, open_and_write(dir / name, "written", &out));
        ASSERT_TRUE(out.kind == OUTPUT_UNNAMED || out.kind == OUTPUT_NAMED);
        if (expected_temporary() != OUTPUT_NONE) {
            ASSERT_EQ(expected_temporary(), out.kind) << "the shim was not preloaded";
        }
        fflush(out.file);
        std::vector<std::string> seen = entries(dir.path);
        if (out.kind == OUTPUT_NAMED) {
            // The one new name is the temporary's.
            ASSERT_EQ(before.size() + 1, seen.size());
            EXPECT_EQ(".torvik-", seen[0].substr(0, 8));
            EXPECT_EQ(dir / seen[0], out.temp);
            seen.erase(seen.begin());
        }
        EXPECT_EQ(before, seen);
        EXPECT_EQ("previous", read_file(dir / "old.png"));

        ASSERT_EQ(1, commit_output(&out));
        EXPECT_EQ("written", read_file(dir / name));
    }
    EXPECT_EQ((std::vector<std::string>{"new.png", "old.png"}), entries(dir.path));
    EXPECT_EQ(0640u, mode_of(dir / "old.png"));
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(0666u & ~mask, mode_of(dir / "new.png"));
}

TEST(OutputFile, AbandonedOutputLeavesTheFolderAsItWas)
{
    scoped_temp_dir dir;
    write_file(dir / "old.png", "previous");
    for (const char *name : {"old.png", "new.png"}) {
        {
            output_file out;
            ASSERT_EQ(1, open_and_write(dir / name, "half", &out));
        }  // abandoned here
        EXPECT_EQ(std::vector<std::string>{"old.png"}, entries(dir.path)) << name;
        EXPECT_EQ("previous", read_file(dir / "old.png"));
    }
}

TEST(OutputFile, SymbolicLinksAreWrittenThrough)
{
    scoped_temp_dir dir;
    mkdir((dir / "sub").c_str(), 0755);
    write_file(dir / "sub/live.png", "previous");
    ASSERT_EQ(0, symlink("sub/live.png", (dir / "live.png").c_str()));
    ASSERT_EQ(0, symlink("sub/missing.png", (dir / "dangling.png").c_str()));
    ASSERT_EQ(0, symlink((dir / "dangling.png").c_str(), (dir / "chain.png").c_str()));
    const struct {
        const char *name, *lands_in;
    } cases[] = {
        {"live.png", "sub/live.png"},
        {"dangling.png", "sub/missing.png"},
        {"chain.png", "sub/missing.png"},  // absolute, then relative
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        output_file out;
        ASSERT_EQ(1, open_and_write(dir / c.name, c.name, &out));
        ASSERT_EQ(1, commit_output(&out));
        EXPECT_EQ(c.name, read_file(dir / c.lands_in));
        struct stat st;
        ASSERT_EQ(0, lstat((dir / c.name).c_str(), &st));
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    EXPECT_EQ((std::vector<std::string>{"live.png", "missing.png"}), entries(dir / "sub"));
}

TEST(OutputFile, RefusesWhatAPlainOpenRefusesAndChangesNothing)
{
    scoped_temp_dir dir;
    ASSERT_EQ(0, symlink("loop-b.png", (dir / "loop-a.png").c_str()));
    ASSERT_EQ(0, symlink("loop-a.png", (dir / "loop-b.png").c_str()));
    ASSERT_EQ(0, symlink("nowhere/x.png", (dir / "lost.png").c_str()));
    const struct {
        std::string name;
        int error;
    } cases[] = {
        {dir / "loop-a.png", ELOOP},
        {dir / "lost.png", ENOENT},
        {dir / "nowhere/x.png", ENOENT},
        {dir / (std::string(256, 'a')), ENAMETOOLONG},
    };
    for (const auto &c : cases) {
        output_file out;
        errno = 0;
        EXPECT_EQ(0, open_output(c.name.c_str(), &out)) << c.name;
        EXPECT_EQ(c.error, errno) << c.name;
        EXPECT_EQ(nullptr, out.file);
    }
    EXPECT_EQ((std::vector<std::string>{"loop-a.png", "loop-b.png", "lost.png"}), entries(dir.path));
}

TEST(OutputFile, LongestNameIsWritten)
{
    scoped_temp_dir dir;
    const std::string name = std::string(251, 'a') + ".png";
    output_file out;
    ASSERT_EQ(1, open_and_write(dir / name, "long", &out));
    ASSERT_EQ(1, commit_output(&out));
    EXPECT_EQ(std::vector<std::string>{name}, entries(dir.path));
}

TEST(OutputFile, DevicesAreWrittenDirectly)
{
    output_file out;
    ASSERT_EQ(1, open_and_write("/dev/null", "gone", &out));
    EXPECT_EQ(OUTPUT_DIRECT, out.kind);
    EXPECT_EQ(1, commit_output(&out));

    output_file full;
    ASSERT_EQ(1, open_and_write("/dev/full", "lost", &full));
    std::string err = capture(stderr, [&] { EXPECT_EQ(0, commit_output(&full)); });
    EXPECT_EQ("\nCannot write output file!: No space left on device\n", err);
}

TEST(OutputFile, ExistingFileInAFolderWithoutRoomForATemporaryIsWrittenInPlace)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root may write any folder; the end-to-end tests run this as nobody";
    scoped_temp_dir dir;
    mkdir((dir / "sealed").c_str(), 0755);
    write_file(dir / "sealed/out.png", "previous contents");
    chmod((dir / "sealed").c_str(), 0555);
    output_file out;
    ASSERT_EQ(1, open_and_write(dir / "sealed/out.png", "new", &out));
    EXPECT_EQ(OUTPUT_IN_PLACE, out.kind);
    ASSERT_EQ(1, commit_output(&out));
    EXPECT_EQ("new", read_file(dir / "sealed/out.png"));

    output_file none;
    EXPECT_EQ(0, open_output((dir / "sealed/new.png").c_str(), &none));
    EXPECT_EQ(std::vector<std::string>{"out.png"}, entries(dir / "sealed"));
}

}  // namespace
