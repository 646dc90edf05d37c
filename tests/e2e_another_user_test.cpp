// Another local user: what a second user who shares the output's folder
// can do to a run (make a name at the output's place during it, open
// every new name in the folder), beside what a plain write would let them.
// The other user is the racer (tests/racer.cpp); these need root.
#include "e2e_harness.h"
#include "e2e_rows.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Ends a child that could not become the racer, saying what failed and why
// on its standard output, where the racer would say "ready".
[[noreturn]] void cannot_start(const char *what, int error)
{
    dprintf(1, "%s: %s\n", what, strerror(error));
    _exit(127);
}

// The racer (tests/racer.cpp), started as the user uid with the groups
// given, its standard input and output on pipes; ready once it watches.
struct racer {
    pid_t pid = -1;
    int input = -1;
    FILE *output = nullptr;
    racer(const std::vector<std::string> &args, uid_t uid, const std::vector<gid_t> &groups)
    {
        // A copy that any user may run, whatever the build folder's mode.
        static const scoped_temp_dir programs;
        static const std::string copy = [] {
            chmod(programs.path.c_str(), 0755);
            write_file(programs / "racer", read_file(TORVIK_RACER));
            chmod((programs / "racer").c_str(), 0755);
            return programs / "racer";
        }();
        std::vector<std::string> words;
        if (emulator() != nullptr)
            words = emulator_for_nobody(emulator());
        words.push_back(copy);
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        int to[2], from[2];
        if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0)
            return;
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(to[0], 0);
            dup2(from[1], 1);
            if (setgroups(groups.size(), groups.data()) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
                cannot_start("cannot become the racer's user", errno);
            execvp(argv[0], argv.data());
            cannot_start("cannot run the racer", errno);
        }
        close(to[0]);
        close(from[1]);
        input = to[1];
        output = fdopen(from[0], "r");
    }
    // The first line it said: "ready\n" once it watches, else what failed.
    std::string first_line()
    {
        char line[256] = "";
        if (output == nullptr)
            return "no pipes to the racer";
        return fgets(line, sizeof line, output) != nullptr ? line : "(nothing)";
    }
    // Tells it to end, and returns all it said after "ready".
    std::string finish()
    {
        close(input);
        input = -1;
        std::string said = output != nullptr ? read_stream(output) : "";
        output = nullptr;
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        pid = -1;
        return said;
    }
    ~racer()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            finish();
        }
    }
    racer(const racer &) = delete;
    racer &operator=(const racer &) = delete;
};

// The bytes that the racer's lines say it read ("NAME read N"), in all.
size_t bytes_read(const std::string &said)
{
    size_t total = 0;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.rfind(" read ");
        if (at != std::string::npos)
            total += std::stoul(line.substr(at + 6));
    }
    return total;
}

// A name made at a new output's place during the run, by another user
// watching the folder (the racer: a file, a FIFO or a symbolic link to a
// file of the victim's), many times over, by root and by nobody, in a
// world-writable sticky folder (as /tmp) and in a project folder that the
// group may write (where no link protection applies). A plain write made its
// file at the start and is never given the other's; neither is torvik: the
// name made meanwhile is replaced by a rename (which follows no link and
// opens no FIFO) where the kernel lets the victim replace it, and where it
// does not (another's entry in a sticky folder), the run fails with status
// 11, the other's name left as it is. Once the image was copied into the
// other's file, written through the link, or the run waited for ever for
// the FIFO's reader.
TEST(AnotherUser, ANameMadeDuringTheRunNeverReceivesTheImage)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run torvik and the racer as two other users";
    const int runs = slowed() ? 2 : 20;
    const uid_t attacker = 1, nobody = 65534;
    const struct {
        const char *what;
        mode_t mode;
        bool sticky;
    } folders[] = {{"world-writable sticky folder", 01777, true},
                   {"project folder", 02770, false}};
    for (bool as_nobody : {false, true}) {
        for (const auto &folder : folders) {
            for (const char *kind : {"file", "fifo", "link"}) {
                int made = 0, replaced = 0, refused = 0, given = 0, written = 0, hung = 0;
                for (int i = 0; i < runs; i++) {
                    SCOPED_TRACE(std::string(as_nobody ? "nobody" : "root") + ", " + folder.what +
                                 ", " + kind + ", run " + std::to_string(i));
                    scoped_temp_dir dir;
                    chmod(dir.path.c_str(), 0755);
                    write_file(dir / "in.raw", noise(256 * 256));
                    chmod((dir / "in.raw").c_str(), 0644);
                    const uid_t victim = as_nobody ? nobody : 0;
                    mkdir((dir / "victim").c_str(), 0755);
                    write_file(dir / "victim/important.txt", "important");
                    ASSERT_EQ(0, chown((dir / "victim/important.txt").c_str(), victim, victim));
                    ASSERT_EQ(0, mkdir((dir / "s").c_str(), 0700));
                    ASSERT_EQ(0, chown((dir / "s").c_str(), 0, nobody));
                    ASSERT_EQ(0, chmod((dir / "s").c_str(), folder.mode));
                    racer r({"make", kind, dir / "s/out.png", dir / "victim/important.txt"},
                            attacker, {nobody});
                    ASSERT_EQ("ready\n", r.first_line());
                    run_options options;
                    options.as_nobody = as_nobody;
                    run_result run = run_torvik({"in.raw", "s/out.png"}, dir.path, options);
                    const std::string said = r.finish();
                    const bool racer_made = said.compare(0, 5, "made\n") == 0;
                    made += racer_made;
                    given += bytes_read(said) > 0;
                    written += read_file(dir / "victim/important.txt") != "important";
                    hung += run.status == -1 && run.signal == 0;
                    // Nothing of the image reached the other's file or FIFO, nor
                    // the link's target.
                    EXPECT_EQ(0u, bytes_read(said)) << said;
                    EXPECT_EQ("important", read_file(dir / "victim/important.txt"));
                    struct stat st;
                    ASSERT_EQ(0, lstat((dir / "s/out.png").c_str(), &st));
                    if (racer_made && folder.sticky && as_nobody) {
                        refused++;
                        EXPECT_EQ(11, run.status) << run.err;
                        EXPECT_NE(std::string::npos,
                                  run.err.find("\nWriting PNG file ...\nCannot replace output "
                                               "file!: Operation not permitted\n\nCannot write "
                                               "PNG!\n"))
                            << run.err;
                        EXPECT_EQ(attacker, st.st_uid) << "the other's name was replaced";
                    } else {
                        replaced += racer_made;
                        EXPECT_EQ(0, run.status) << run.err;
                        EXPECT_EQ(victim, st.st_uid);
                        if (S_ISREG(st.st_mode))  // a FIFO's open would wait
                            expect_png(dir / "s/out.png", 256, 256, {});
                        else
                            ADD_FAILURE() << "not replaced";
                    }
                    EXPECT_EQ(std::vector<std::string>{"out.png"}, entries(dir / "s"));
                }
                EXPECT_GT(made, 0) << "the racer never made the name in time";
                printf("%s, %s, %s: the name made during the run %d of %d times; replaced by "
                       "the new output %d, the run refused %d; the image reached the other %d "
                       "times, the link's target %d, the run hung %d\n",
                       as_nobody ? "nobody" : "root", folder.what, kind, made, runs, replaced,
                       refused, given, written, hung);
            }
        }
    }
}

// A named temporary (here where no unnamed one can be made: a seccomp filter
// refuses O_TMPFILE, as FUSE, NFS or a container's profile may) that will
// stand in for an existing output, watched by another user of the folder's
// group, or one the folder's default ACL names, who opens every new name in
// it at once: he gets nothing the output would not give him, neither read
// nor write, many times over. Once the temporary had the old output's mode
// but the creator's group, and no ACL, from its creation until long after:
// the other read the finished image, or could write into it.
TEST(AnotherUser, ATemporaryGivesNoOneWhatTheOutputWouldNot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run torvik and the racer as two other users";
    if (!can_refuse_tmpfile())
        GTEST_SKIP() << "no seccomp filter under an emulator";
    const int runs = slowed() ? 2 : 20;
    const uid_t attacker = 1, nobody = 65534;
    const gid_t project = 4242, secret = 4343;
    const struct {
        const char *what;
        mode_t mode, mask;
        const char *default_acl;
    } cases[] = {
        {"an output of mode 0640, umask 022", 0640, 022, nullptr},
        {"an output of mode 0660, umask 002", 0660, 002, nullptr},
        {"a folder whose default ACL names the other", 0640, 022, "u:1:rw"},
    };
    for (const auto &c : cases) {
        int tried = 0, given = 0, writable = 0;
        for (int i = 0; i < runs; i++) {
            SCOPED_TRACE(std::string(c.what) + ", run " + std::to_string(i));
            scoped_temp_dir dir;
            chmod(dir.path.c_str(), 0755);
            write_file(dir / "in.raw", noise(256 * 256));
            chmod((dir / "in.raw").c_str(), 0644);
            // The victim's folder, which the project's group may write.
            ASSERT_EQ(0, mkdir((dir / "s").c_str(), 0700));
            ASSERT_EQ(0, chown((dir / "s").c_str(), nobody, project));
            ASSERT_EQ(0, chmod((dir / "s").c_str(), 02770));
            if (c.default_acl != nullptr && !shell(std::string("setfacl -d -m ") + c.default_acl +
                                                   " " + dir / "s"))
                return;
            // The victim's output, in a group the other is not in.
            write_file(dir / "s/out.png", "previous");
            ASSERT_EQ(0, chown((dir / "s/out.png").c_str(), nobody, secret));
            ASSERT_EQ(0, chmod((dir / "s/out.png").c_str(), c.mode));
            shell("setfacl -b " + dir / "s/out.png");
            racer r({"open-all", dir / "s"}, attacker, {project});
            ASSERT_EQ("ready\n", r.first_line());
            run_options options;
            options.as_nobody = true;
            options.groups = {secret};
            options.no_tmpfile = true;
            mode_t mask = umask(c.mask);
            run_result run = run_torvik({"in.raw", "s/out.png"}, dir.path, options);
            umask(mask);
            const std::string said = r.finish();
            EXPECT_EQ(0, run.status) << run.err;
            expect_png(dir / "s/out.png", 256, 256, {});
            struct stat st;
            ASSERT_EQ(0, stat((dir / "s/out.png").c_str(), &st));
            EXPECT_EQ(nobody, st.st_uid);
            EXPECT_EQ(secret, st.st_gid);
            EXPECT_EQ(c.mode, st.st_mode & 07777);
            EXPECT_EQ("", acl_of(dir / "s/out.png"));
            EXPECT_EQ(std::vector<std::string>{"out.png"}, entries(dir / "s"));
            // What the other got of the names he saw.
            tried += std::regex_search(said, std::regex("\\.torvik-"));
            given += bytes_read(said) > 0;
            writable += said.find(" wrote\n") != std::string::npos;
            EXPECT_EQ(0u, bytes_read(said)) << said;
            EXPECT_EQ(std::string::npos, said.find(" wrote\n")) << said;
        }
        EXPECT_GT(tried, 0) << "the other never saw the temporary";
        printf("%s: the other opened the temporary or tried to in %d of %d runs; read the image "
               "in %d, could write in %d\n",
               c.what, tried, runs, given, writable);
    }
}

}  // namespace
