// A shared sticky folder (/tmp, /var/tmp, /dev/shm, a group's project folder)
// as another local user would attack it: a file, a FIFO or a device planted at
// the output's name. torvik must be refused exactly where a plain write by
// the same user in the same place is, under each of the kernel's settings
// (fs.protected_regular, fs.protected_fifos), and otherwise leave what the
// plain write leaves. The settings are the whole machine's: these tests set
// them around each run, so ctest runs them alone (RUN_SERIAL), and they need
// root.
#include "e2e_harness.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

const std::string four = float_bytes({0.0f, 0.25f, 0.5f, 1.0f});

// What torvik prints on standard error up to the open of the output.
const std::string loaded = "\nin.raw opened for reading\n\nAssuming image is square with side 2\n" +
                           loading_progress({0, 25, 50, 75}) + "\rLoading image DONE";

// The attacker: another ordinary user, who owns what is planted.
const uid_t attacker = 1;
const uid_t nobody = 65534;

enum planted_kind { PLANTED_FILE, PLANTED_FIFO, PLANTED_DEVICE };

const char *kind_name(planted_kind kind)
{
    return kind == PLANTED_FILE ? "file" : kind == PLANTED_FIFO ? "FIFO" : "device";
}

// Plants at path what the attacker would: his own file (mode 0666, with
// bytes in it), FIFO or null device.
void plant(planted_kind kind, const std::string &path)
{
    if (kind == PLANTED_FILE)
        write_file(path, "the attacker's");
    else if (kind == PLANTED_FIFO)
        ASSERT_EQ(0, mkfifo(path.c_str(), 0666));
    else
        ASSERT_EQ(0, mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)));
    ASSERT_EQ(0, chown(path.c_str(), attacker, attacker));
    ASSERT_EQ(0, chmod(path.c_str(), 0666));
}

// What a user sees of the planted thing: its type, owner, group and mode,
// and a file's bytes.
std::string state_of(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "missing";
    std::string state = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                        std::to_string(st.st_gid);
    if (S_ISREG(st.st_mode))
        state += " " + read_file(path);
    return state;
}

// A plain write of bytes to path (open with O_CREAT | O_TRUNC, write,
// close), in a child, as root or as nobody: "", or what failed ("cannot
// open: " and the error of a refused open).
std::string plain_write(const std::string &path, const std::string &bytes, bool as_nobody)
{
    return in_child(
        [&]() -> std::string {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd < 0)
                return std::string("cannot open: ") + strerror(errno);
            bool written = write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
            return close(fd) == 0 && written ? "" : std::string("cannot write: ") + strerror(errno);
        },
        as_nobody);
}

// What has come through the FIFO open for reading as fd so far.
std::string drained(int fd)
{
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, (size_t)n);
    return bytes;
}

// For each victim (root, and nobody dropped in a child), each folder (world-
// writable sticky, as /tmp; group-writable sticky, as a project's), each
// thing planted and each setting: torvik and a plain write meet the same
// thing, and are refused alike; a refused torvik says so as any refused open
// does, and leaves the thing as it was; one let through leaves what the
// plain write leaves (the file theirs, with the new bytes; the FIFO's reader
// given them). The settings go 0, 1 and 2 for each kind while the other
// kind's setting goes the other way, so that a write judged by the wrong
// one shows.
TEST(StickyFolder, TorvikIsRefusedExactlyWhereAPlainWriteIs)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to set fs.protected_regular and fs.protected_fifos and to "
                        "plant another user's files";
    scoped_temp_dir dir;
    chmod(dir.path.c_str(), 0755);
    write_file(dir / "in.raw", four);
    chmod((dir / "in.raw").c_str(), 0644);
    // The PNG torvik writes (its title is the name given), for the plain
    // write to write the same bytes.
    std::string png;
    {
        scoped_temp_dir reference;
        write_file(reference / "in.raw", four);
        mkdir((reference / "s").c_str(), 0755);
        ASSERT_EQ(0, run_torvik({"in.raw", "s/out.png"}, reference.path, {}).status);
        png = read_file(reference / "s/out.png");
    }

    const struct {
        const char *what;
        mode_t mode;
        gid_t group;
    } folders[] = {
        {"world-writable sticky", 01777, 0},
        {"group-writable sticky", 01770, nobody},
    };
    const struct {
        const char *regular, *fifos;
    } settings[] = {{"0", "2"}, {"1", "1"}, {"2", "0"}};
    int refused = 0, let_through = 0;
    for (bool as_nobody : {false, true}) {
        for (const auto &folder : folders) {
            for (planted_kind kind : {PLANTED_FILE, PLANTED_FIFO, PLANTED_DEVICE}) {
                for (const auto &setting : settings) {
                    const std::string where = std::string(as_nobody ? "nobody" : "root") + ", " +
                                              folder.what + ", " + kind_name(kind) +
                                              ", protected_regular=" + setting.regular +
                                              ", protected_fifos=" + setting.fifos;
                    SCOPED_TRACE(where);
                    const std::string s = dir / "s";
                    ASSERT_EQ(0, mkdir(s.c_str(), 0700));
                    ASSERT_EQ(0, chown(s.c_str(), 0, folder.group));
                    ASSERT_EQ(0, chmod(s.c_str(), folder.mode));
                    plant(kind, s + "/out.png");
                    plant(kind, s + "/plain.png");
                    // A reader on each FIFO, so that no writer waits for one.
                    int readers[2] = {-1, -1};
                    if (kind == PLANTED_FIFO) {
                        readers[0] = open((s + "/out.png").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                        readers[1] = open((s + "/plain.png").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                        ASSERT_LE(0, readers[0]);
                        ASSERT_LE(0, readers[1]);
                    }
                    run_result r;
                    std::string plain;
                    {
                        kernel_setting regular("/proc/sys/fs/protected_regular", setting.regular);
                        kernel_setting fifos("/proc/sys/fs/protected_fifos", setting.fifos);
                        ASSERT_TRUE(regular.ok) << regular.why;
                        ASSERT_TRUE(fifos.ok) << fifos.why;
                        run_options options;
                        options.as_nobody = as_nobody;
                        r = run_torvik({"in.raw", "s/out.png"}, dir.path, options);
                        plain = plain_write(s + "/plain.png", png, as_nobody);
                    }
                    // The rule the kernel applies (fs/namei.c, may_create_in_sticky),
                    // which shows that the settings took.
                    const char *own = kind == PLANTED_FILE ? setting.regular : setting.fifos;
                    const bool rule = folder.mode & 0002 ? kind == PLANTED_DEVICE || own[0] != '0'
                                                         : kind != PLANTED_DEVICE && own[0] == '2';
                    EXPECT_EQ(rule ? "cannot open: " + std::string(strerror(EACCES)) : "", plain)
                        << "the plain write";
                    if (!plain.empty()) {
                        refused++;
                        EXPECT_EQ(11, r.status);
                        EXPECT_EQ(loaded + "\nCannot open output file s/out.png\n\nCannot write PNG!\n",
                                  r.err);
                    } else {
                        let_through++;
                        EXPECT_EQ(0, r.status);
                        EXPECT_EQ(loaded + "\ns/out.png opened for writing\nWriting PNG file ..."
                                           "\rWriting PNG file DONE\n\nEverything went OK!\n\n",
                                  r.err);
                    }
                    EXPECT_EQ(state_of(s + "/plain.png"), state_of(s + "/out.png"));
                    if (kind == PLANTED_FIFO) {
                        EXPECT_TRUE(drained(readers[1]) == drained(readers[0]))
                            << "the FIFO's reader got other bytes than from the plain write";
                        close(readers[0]);
                        close(readers[1]);
                    }
                    std::vector<std::string> names = {"out.png", "plain.png"};
                    EXPECT_EQ(names, entries(s));
                    unlink((s + "/out.png").c_str());
                    unlink((s + "/plain.png").c_str());
                    rmdir(s.c_str());
                }
            }
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(let_through, 0);
}

}  // namespace
