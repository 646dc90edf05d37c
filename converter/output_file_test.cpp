#include "output_file.h"
#include "platform.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

// These tests run three times: as they are, where the file system gives
// unnamed temporaries, and with the faults module (linked in, with rules
// from TORVIK_FAULTS) refusing O_TMPFILE or hiding /proc, so that the
// named temporary is used (see CMakeLists.txt).

namespace {

// Whether this run must see named temporaries: where the rules refuse
// O_TMPFILE, or hide /proc, without which an unnamed one cannot be named
// (so a run under them shows that they took effect). Elsewhere either may
// be (a file system without unnamed ones).
bool named_expected()
{
    const char *faults = getenv("TORVIK_FAULTS");
    return faults != nullptr && *faults != '\0';
}

// Opens name, writes bytes and returns what open_output said.
int open_and_write(const std::string &name, const std::string &bytes, output_file *out)
{
    int opened = open_output(name.c_str(), out);
    if (opened)
        fwrite(bytes.data(), 1, bytes.size(), out->file);
    return opened;
}

// Opens name, writes bytes and commits: 1 when written, 0 when the open was
// refused (errno in *error), -1 when the commit failed.
int write_output(const std::string &name, const std::string &bytes, int *error = nullptr)
{
    output_file out;
    errno = 0;
    if (!open_and_write(name, bytes, &out)) {
        if (error != nullptr)
            *error = errno;
        return 0;
    }
    return commit_output(&out) ? 1 : -1;
}

ino_t inode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// How many descriptors the process has open.
size_t open_descriptors()
{
    return entries("/proc/self/fd").size();
}

TEST(OutputFile, NothingChangesUntilTheCommit)
{
    const size_t descriptors = open_descriptors();
    scoped_temp_dir dir;
    write_file(dir / "old.png", "previous");
    chmod((dir / "old.png").c_str(), 0640);
    for (const char *name : {"new.png", "old.png"}) {
        SCOPED_TRACE(name);
        const std::vector<std::string> before = entries(dir.path);
        output_file out;
        ASSERT_EQ(1, open_and_write(dir / name, "written", &out));
        ASSERT_EQ(name == std::string("new.png") ? OUTPUT_LINKED : OUTPUT_RENAMED, out.way);
        if (named_expected()) {
            ASSERT_NE('\0', out.temp[0]) << "the faults were not set";
        }
        fflush(out.file);
        std::vector<std::string> seen = entries(dir.path);
        if (out.temp[0] != '\0') {
            // The one new name is the temporary's.
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(".torvik-", seen[0].substr(0, 8));
            EXPECT_EQ(14u, seen[0].size());
            EXPECT_EQ(seen[0], out.temp);
            seen.erase(seen.begin());
        }
        // A new output's name is not made before the commit.
        EXPECT_EQ(before, seen);
        EXPECT_EQ("previous", read_file(dir / "old.png"));

        ASSERT_EQ(1, commit_output(&out));
        EXPECT_EQ("written", read_file(dir / name));
    }
    EXPECT_EQ((std::vector<std::string>{"new.png", "old.png"}), entries(dir.path));
    EXPECT_EQ(descriptors, open_descriptors()) << "the commit closes what it opened";
    EXPECT_EQ(0640u, mode_of(dir / "old.png"));
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(0666u & ~mask, mode_of(dir / "new.png"));

    // A named temporary's name is ".torvik-" and six letters or digits.
    for (int i = 0; i < 64; i++) {
        output_file out;
        ASSERT_EQ(1, open_output((dir / "old.png").c_str(), &out));
        if (out.temp[0] == '\0')
            break;
        const std::string temp = out.temp;
        ASSERT_EQ(14u, temp.size()) << temp;
        EXPECT_EQ(".torvik-", temp.substr(0, 8));
        EXPECT_EQ(std::string::npos, temp.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                            "abcdefghijklmnopqrstuvwxyz0123456789",
                                                            8))
            << temp;
    }
    EXPECT_EQ((std::vector<std::string>{"new.png", "old.png"}), entries(dir.path));
}

// An empty output that is there is an existing output, not one the open
// made, whatever a call before left in errno: it keeps its mode.
TEST(OutputFile, AnExistingEmptyOutputKeepsWhatItCarries)
{
    scoped_temp_dir dir;
    write_file(dir / "empty.png", "");
    chmod((dir / "empty.png").c_str(), 0604);
    output_file out;
    errno = ENOENT;
    ASSERT_EQ(1, open_and_write(dir / "empty.png", "written", &out));
    ASSERT_EQ(1, commit_output(&out));
    EXPECT_EQ("written", read_file(dir / "empty.png"));
    EXPECT_EQ(0604u, mode_of(dir / "empty.png"));
}

// A new output gets the mode of a plain create: 0666 less the umask (here
// one that no fixed mode such as 0644 or 0600 matches).
TEST(OutputFile, ANewOutputGetsTheModeOfAPlainCreate)
{
    scoped_temp_dir dir;
    mode_t mask = umask(027);
    int written = write_output(dir / "new.png", "new");
    umask(mask);
    ASSERT_EQ(1, written);
    EXPECT_EQ(0640u, mode_of(dir / "new.png"));
}

// The files descriptors 0 to 2 are open on, as "device:inode".
std::string standard_files()
{
    std::string files;
    for (int fd = 0; fd <= 2; fd++) {
        struct stat st;
        files += fstat(fd, &st) == 0 ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " "
                                     : "closed ";
    }
    return files;
}

// A process whose standard streams are closed (as under cron, or "<&- >&-
// 2>&-"), guarded as the program's main guards them before anything is
// opened (open_standard_streams): none of the output layer's files becomes
// one of them, so that nothing printed can reach them, and everything else
// is as before.
TEST(OutputFile, WithoutStandardStreamsEverythingIsAsBefore)
{
    // All three closed, and standard error alone ("2>&-").
    for (const std::vector<int> &closed : {std::vector<int>{0, 1, 2}, std::vector<int>{2}}) {
        SCOPED_TRACE("closed: " + std::to_string(closed.size()) + " of the three");
        scoped_temp_dir dir;
        write_file(dir / "old.png", "previous contents");
        chmod((dir / "old.png").c_str(), 0640);
        ASSERT_EQ(0, link((dir / "old.png").c_str(), (dir / "other.png").c_str()));
        const std::string failed = in_child([&] {
            for (int fd : closed)
                close(fd);
            if (!open_standard_streams())
                return std::string("the standard streams not reopened");
            const std::string standard = standard_files();
            const size_t descriptors = open_descriptors();
            std::string failed;
            for (const char *name : {"new.png", "old.png", "new.png"}) {
                const std::string at = std::string(" (") + name + ")";
                output_file out;
                if (open_and_write(dir / name, name, &out) != 1)
                    failed += "not opened" + at + "; ";
                if (out.staged || out.way == OUTPUT_IN_PLACE)
                    failed += "not written beside the output" + at + "; ";
                if (standard_files() != standard)
                    failed += "a standard descriptor changed" + at + "; ";
                if (commit_output(&out) != 1)
                    failed += "not committed" + at + "; ";
                if (open_descriptors() != descriptors)
                    failed += "a descriptor kept by the commit" + at + "; ";
            }
            output_file out;
            if (open_and_write(dir / "abandoned.png", "half", &out) != 1)
                failed += "not opened (abandoned.png); ";
            if (standard_files() != standard)
                failed += "a standard descriptor changed (abandoned.png); ";
            abandon_output(&out);
            if (open_descriptors() != descriptors)
                failed += "a descriptor kept by the abandon; ";
            return failed;
        });
        EXPECT_EQ("", failed);
        EXPECT_EQ((std::vector<std::string>{"new.png", "old.png", "other.png"}), entries(dir.path));
        EXPECT_EQ("new.png", read_file(dir / "new.png"));
        EXPECT_EQ("old.png", read_file(dir / "other.png")) << "every name of the output is updated";
        EXPECT_EQ(0640u, mode_of(dir / "old.png"));
    }
}

// With the descriptors a run may have running out at every step (a user's
// "ulimit -n"), a run either writes the output or fails before anything
// has changed: an existing output stays as it was, a new one is not made,
// and nothing is left beside them.
TEST(OutputFile, RunningOutOfDescriptorsChangesNothing)
{
    scoped_temp_dir dir;
    int failures = 0, successes = 0;
    for (rlim_t extra = 0; extra <= 6; extra++) {
        for (const char *name : {"old.png", "new.png"}) {
            SCOPED_TRACE(std::string(name) + ", descriptors beyond those open: " +
                         std::to_string(extra));
            write_file(dir / "old.png", "previous");
            unlink((dir / "new.png").c_str());
            const std::string committed = "committed", gave_up = "failed, holding nothing";
            const std::string said = in_child([&]() -> std::string {
                // extra descriptors left free below the limit (the
                // listing's own, which open_descriptors() counts, is closed
                // again).
                struct rlimit limit = {open_descriptors() - 1 + extra, open_descriptors() - 1 + extra};
                if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                    return std::string("cannot limit the descriptors: ") + strerror(errno);
                // A failed open sets EMFILE; a failed commit has printed why
                // and given up everything it held.
                output_file out;
                errno = 0;
                if (!open_and_write(dir / name, "written", &out))
                    return errno == EMFILE ? gave_up
                                           : std::string("the open failed with ") + strerror(errno);
                if (commit_output(&out))
                    return committed;
                bool released = out.way == OUTPUT_NONE && out.file == nullptr && out.target < 0 &&
                                out.folder < 0 && out.temp_fd < 0 && out.temp[0] == '\0';
                return released ? gave_up : "a failed commit held on to something";
            });
            ASSERT_TRUE(said == committed || said == gave_up) << said;
            successes += said == committed;
            failures += said == gave_up;
            bool made = std::string(name) == "new.png";
            EXPECT_EQ(said == committed && !made ? "written" : "previous",
                      read_file(dir / "old.png"));
            if (made && said == committed) {
                EXPECT_EQ("written", read_file(dir / "new.png"));
            }
            const std::vector<std::string> left =
                made && said == committed ? std::vector<std::string>{"new.png", "old.png"}
                                          : std::vector<std::string>{"old.png"};
            EXPECT_EQ(left, entries(dir.path));
        }
    }
    EXPECT_GT(failures, 0);
    EXPECT_GT(successes, 0);
}

// A new output's name is made only by the commit, linking the whole file
// in: nothing under it, not even for a moment, before.
TEST(OutputFile, ANewOutputsNameIsMadeOnlyByTheCommit)
{
    scoped_temp_dir dir;
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_LE(0, watch);
    ASSERT_LE(0, inotify_add_watch(watch, dir.path.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO));
    // The names that events in dir have named since the last call.
    auto named = [&] {
        std::vector<std::string> names;
        alignas(struct inotify_event) char buffer[4096];
        for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
            for (char *p = buffer; p < buffer + n;) {
                auto *event = reinterpret_cast<struct inotify_event *>(p);
                if (event->len > 0 && strncmp(event->name, ".torvik-", 8) != 0)
                    names.push_back(event->name);
                p += sizeof *event + event->len;
            }
        }
        return names;
    };
    output_file out;
    ASSERT_EQ(1, open_and_write(dir / "new.png", "written", &out));
    fflush(out.file);
    EXPECT_EQ(std::vector<std::string>{}, named());
    ASSERT_EQ(1, commit_output(&out));
    EXPECT_EQ(std::vector<std::string>{"new.png"}, named());
    EXPECT_EQ("written", read_file(dir / "new.png"));
    close(watch);
}

// A new output's name made by another writer meanwhile: the last to commit
// replaces it, as two plain writes in turn would, by a rename: the other's
// file is never written into (it may be another user's, or a link).
TEST(OutputFile, ANameMadeMeanwhileIsReplaced)
{
    scoped_temp_dir dir;
    output_file out;
    ASSERT_EQ(1, open_and_write(dir / "new.png", "ours", &out));
    write_file(dir / "new.png", "another writer's, longer than ours");
    int theirs = open((dir / "new.png").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_LE(0, theirs);
    ASSERT_EQ(1, commit_output(&out));
    EXPECT_EQ("ours", read_file(dir / "new.png"));
    char kept[64] = "";
    EXPECT_EQ(34, pread(theirs, kept, sizeof kept, 0));
    EXPECT_STREQ("another writer's, longer than ours", kept) << "their file was written into";
    close(theirs);
    EXPECT_EQ(std::vector<std::string>{"new.png"}, entries(dir.path));
}

// The output's name moved to another file meanwhile: the file that was
// opened is written, and the name left to the other.
TEST(OutputFile, TheFileOpenedIsWrittenThoughItsNameMoved)
{
    scoped_temp_dir dir;
    write_file(dir / "old.png", "previous");
    output_file out;
    ASSERT_EQ(1, open_and_write(dir / "old.png", "ours", &out));
    ASSERT_EQ(0, rename((dir / "old.png").c_str(), (dir / "moved.png").c_str()));
    write_file(dir / "old.png", "another's");
    ASSERT_EQ(1, commit_output(&out));
    EXPECT_EQ("ours", read_file(dir / "moved.png"));
    EXPECT_EQ("another's", read_file(dir / "old.png"));
    EXPECT_EQ((std::vector<std::string>{"moved.png", "old.png"}), entries(dir.path));
}

TEST(OutputFile, AbandonedOutputLeavesTheFolderAsItWas)
{
    scoped_temp_dir dir;
    write_file(dir / "old.png", "previous");
    ASSERT_EQ(0, symlink("old.png", (dir / "link.png").c_str()));
    const size_t descriptors = open_descriptors();
    for (const char *name : {"old.png", "new.png", "link.png"}) {
        {
            output_file out;
            ASSERT_EQ(1, open_and_write(dir / name, "half", &out));
        }  // abandoned here
        EXPECT_EQ(descriptors, open_descriptors()) << name;
        EXPECT_EQ((std::vector<std::string>{"link.png", "old.png"}), entries(dir.path)) << name;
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
    ASSERT_EQ(0, symlink("sub/../sub/live.png", (dir / "dotdot.png").c_str()));
    const struct {
        const char *name, *lands_in;
    } cases[] = {
        {"live.png", "sub/live.png"},
        {"dangling.png", "sub/missing.png"},
        {"chain.png", "sub/missing.png"},  // absolute, then relative
        {"dotdot.png", "sub/live.png"},
    };
    const size_t descriptors = open_descriptors();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(1, write_output(dir / c.name, c.name));
        EXPECT_EQ(descriptors, open_descriptors()) << "the commit closes what it opened";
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
    write_file(dir / "file", "");
    const struct {
        std::string name;
        int error;
    } cases[] = {
        {dir / "loop-a.png", ELOOP},
        {dir / "lost.png", ENOENT},
        {dir / "nowhere/x.png", ENOENT},
        {dir / (std::string(256, 'a')), ENAMETOOLONG},
        {dir / "file/x.png", ENOTDIR},
        {dir.path + "/", EISDIR},
    };
    for (const auto &c : cases) {
        int error = 0;
        EXPECT_EQ(0, write_output(c.name, "x", &error)) << c.name;
        EXPECT_EQ(c.error, error) << c.name;
    }
    EXPECT_EQ((std::vector<std::string>{"file", "loop-a.png", "loop-b.png", "lost.png"}),
              entries(dir.path));
    EXPECT_EQ("", read_file(dir / "file"));
}

// In dir, which anyone may write, a folder "sealed" that nobody but root may
// write, holding an output out.png that anyone may.
void sealed_output(const scoped_temp_dir &dir)
{
    chmod(dir.path.c_str(), 0777);
    mkdir((dir / "sealed").c_str(), 0755);
    write_file(dir / "sealed/out.png", "previous contents, longer than the new");
    chmod((dir / "sealed/out.png").c_str(), 0666);
    chmod((dir / "sealed").c_str(), 0555);
}

// As nobody: a read-only output, a folder nobody may write (an existing
// output there is written, no new one made) and a plain open's refusal.
TEST(OutputFile, AnUnprivilegedUserWritesWhatAPlainOpenWouldAndNothingElse)
{
    scoped_temp_dir dir;
    sealed_output(dir);
    write_file(dir / "locked.png", "keep me");
    chmod((dir / "locked.png").c_str(), 0444);

    // What a write of name said: "written", or the error of its refusal.
    auto writing = [&](const std::string &name) {
        return in_child(
            [&] {
                int error = 0;
                return write_output(dir / name, "new", &error) == 0 ? strerror(error) : "written";
            },
            true);
    };
    EXPECT_EQ(strerror(EACCES), writing("locked.png"));
    EXPECT_EQ("keep me", read_file(dir / "locked.png"));
    EXPECT_EQ(strerror(EACCES), writing("sealed/new.png"));
    // Staged elsewhere and copied in: the old bytes beyond the new end go,
    // the staging file leaves no name behind, and no signal stays blocked.
    mkdir((dir / "tmp").c_str(), 0755);
    chmod((dir / "tmp").c_str(), 0777);
    auto staged = [&]() -> std::string {
        setenv("TMPDIR", (dir / "tmp").c_str(), 1);
        sigset_t before, after;
        sigprocmask(SIG_BLOCK, nullptr, &before);
        output_file out;
        if (!open_and_write(dir / "sealed/out.png", "new", &out))
            return "not opened";
        if (!out.staged || out.way != OUTPUT_COPIED)
            return "not staged: way " + std::to_string(out.way);
        if (!commit_output(&out))
            return "not committed";
        sigprocmask(SIG_BLOCK, nullptr, &after);
        for (int sig = 1; sig < NSIG; sig++) {
            if (sigismember(&before, sig) != sigismember(&after, sig))
                return std::string("a signal's mask changed: ") + strsignal(sig);
        }
        return "";
    };
    EXPECT_EQ("", in_child(staged, true));
    EXPECT_EQ(std::vector<std::string>{}, entries(dir / "tmp"));
    EXPECT_EQ("new", read_file(dir / "sealed/out.png"));
    EXPECT_EQ(std::vector<std::string>{"out.png"}, entries(dir / "sealed"));
    EXPECT_EQ(0666u, mode_of(dir / "sealed/out.png"));
}

TEST(OutputFile, WhereNoTemporaryCanBeMadeTheOutputIsWrittenInPlace)
{
    scoped_temp_dir dir;
    sealed_output(dir);
    // No folder for tmpfile() either.
    auto in_place = [&]() -> std::string {
        setenv("TMPDIR", (dir / "sealed").c_str(), 1);
        output_file out;
        if (!open_and_write(dir / "sealed/out.png", "new", &out))
            return "not opened";
        if (out.way != OUTPUT_IN_PLACE)
            return "not written in place: way " + std::to_string(out.way);
        if (!commit_output(&out))
            return "not committed";
        return out.way == OUTPUT_NONE && out.target < 0 ? "" : "not all closed";
    };
    EXPECT_EQ("", in_child(in_place, true));
    EXPECT_EQ("new", read_file(dir / "sealed/out.png"));
    EXPECT_EQ(std::vector<std::string>{"out.png"}, entries(dir / "sealed"));
}

TEST(OutputFile, HardLinkedOutputIsUpdatedUnderEveryName)
{
    scoped_temp_dir dir;
    write_file(dir / "out.png", "previous contents");
    ASSERT_EQ(0, link((dir / "out.png").c_str(), (dir / "other.png").c_str()));
    const ino_t inode = inode_of(dir / "out.png");
    for (const std::string &bytes : {std::string("short"), std::string(200000, 'x')}) {
        output_file out;
        ASSERT_EQ(1, open_and_write(dir / "out.png", bytes, &out));
        ASSERT_EQ(1, commit_output(&out));
        // The commit has removed its temporary and closed what it opened.
        EXPECT_EQ((std::vector<std::string>{"other.png", "out.png"}), entries(dir.path));
        EXPECT_EQ(OUTPUT_NONE, out.way);
        EXPECT_EQ(-1, out.target);
        EXPECT_EQ(bytes, read_file(dir / "other.png"));
        EXPECT_EQ(inode, inode_of(dir / "out.png"));
    }
    EXPECT_EQ((std::vector<std::string>{"other.png", "out.png"}), entries(dir.path));
}

// A folder path of 4,085 bytes: the output's own path fits in PATH_MAX, a
// temporary's full path would not.
TEST(OutputFile, LongestNamesAndPathsAreWritten)
{
    scoped_temp_dir dir;
    const std::string name = std::string(251, 'a') + ".png";
    ASSERT_EQ(1, write_output(dir / name, "long"));
    EXPECT_EQ(std::vector<std::string>{name}, entries(dir.path));

    std::string folder = dir.path;
    while (folder.size() < 4085) {
        size_t part = std::min<size_t>(200, 4085 - folder.size() - 1);
        folder += "/" + std::string(part, 'd');
        ASSERT_EQ(0, mkdir(folder.c_str(), 0755)) << folder.size();
    }
    ASSERT_EQ(4085u, folder.size());
    write_file(folder + "/old.png", "previous");
    for (const char *base : {"/new.png", "/old.png"}) {
        ASSERT_EQ(1, write_output(folder + base, base)) << base;
        EXPECT_EQ(base, read_file(folder + base));
    }
    EXPECT_EQ((std::vector<std::string>{"new.png", "old.png"}), entries(folder));
}

TEST(OutputFile, DevicesAreWrittenDirectly)
{
    scoped_temp_dir dir;
    // Nodes of their own as root, else links to the system's: either is
    // what the writes must leave as they found it.
    const std::string null = device_node(dir, "null", 3), full_node = device_node(dir, "full", 7);
    auto type_of = [](const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
    };
    const mode_t null_type = type_of(null), full_type = type_of(full_node);
    const size_t descriptors = open_descriptors();
    output_file out;
    ASSERT_EQ(1, open_and_write(null, "gone", &out));
    EXPECT_EQ(OUTPUT_DIRECT, out.way);
    EXPECT_EQ(1, commit_output(&out));

    output_file full;
    ASSERT_EQ(1, open_and_write(full_node, "lost", &full));
    std::string err = capture(stderr, [&] { EXPECT_EQ(0, commit_output(&full)); });
    EXPECT_EQ("\nCannot write output file!: No space left on device\n", err);
    EXPECT_EQ(descriptors, open_descriptors()) << "a failed commit closes what it opened";
    EXPECT_EQ(null_type, type_of(null)) << "null was replaced";
    EXPECT_EQ(full_type, type_of(full_node)) << "full was replaced";
}

}  // namespace
