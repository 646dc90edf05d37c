// Runs the built torvik as a user or a script would: exact standard output,
// standard error and exit status, and what it leaves on disk.
#include "e2e_harness.h"
#include "test_support.h"
#include "version.h"

#include <gtest/gtest.h>

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

const std::string banner =
    "\nImage converter from 32-bit RAW float to 16-bit grayscale PNG\n"
    "\tversion " TORVIK_VERSION ", (c) " TORVIK_RELEASE_YEAR " the torvik developers\n";

const std::string usage =
    "\ntorvik <infile> <outfile> [options]\n\n"
    "Short   Long     Parameter     Type\n"
    "------  -------  ------------  ------\n"
    "(none)  help     (not needed)  (none)\n"
    "-v      verbose  (not needed)  (none)\n"
    "-V      version  (not needed)  (none)\n"
    "-h      height   (required)    %u\n"
    "-w      width    (required)    %u\n";

const std::string width_warning = "\nWARNING : Width not specified. Assuming the image is square.";
const std::string height_warning = "\nWARNING : Height not specified. Assuming the image is square.";
const std::string mismatch = "\nERROR: Height and width do not match file size";

std::string opened(const std::string &name)
{
    return "\n" + name + " opened for reading\n";
}

// The progress lines showing the given percentages, and their end.
std::string progress(std::initializer_list<int> percents)
{
    return loading_progress(percents) + "\rLoading image DONE";
}

std::string written(const std::string &name)
{
    return "\n" + name + " opened for writing\nWriting PNG file ...\rWriting PNG file DONE\n";
}

const std::string ok = "\nEverything went OK!\n\n";

// What a run prints up to the end of loading the four-element input four.
std::string loaded_four(const std::string &name)
{
    return opened(name) + "\nAssuming image is square with side 2\n" + progress({0, 25, 50, 75});
}

// A file of the given length that reads as zeros, without using the disk.
void sparse_file(const std::string &path, off_t length)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, length));
    close(fd);
}

void expect_png(const std::string &path, uint32_t width, uint32_t height,
                const std::vector<uint16_t> &samples)
{
    png_file png = read_png(path);
    ASSERT_EQ("", png.error) << path;
    EXPECT_EQ(width, png.width);
    EXPECT_EQ(height, png.height);
    if (!samples.empty()) {
        EXPECT_EQ(samples, png.samples);
    }
}

using folder_step = std::function<void(const scoped_temp_dir &)>;

// A row: what the run is, its folder, its arguments, the status and streams
// it ends with, and what check finds in the folder afterwards. The fields
// past check are set, by name, by the builders below.
struct e2e_case {
    const char *what;
    folder_step setup;
    std::vector<std::string> args;
    int status;
    std::string out, err;
    folder_step check;
    bool nobody = false;       // run as nobody when the tests run as root
    rlim_t address_space = 0;  // as address_limit in run_options
    rlim_t file_size = 0;      // as file_size_limit in run_options
    // Faults made by the preloaded shim, as TORVIK_FAULT: "fsync",
    // "fclose", "no-tmpfile" (the named-temporary path), joined by "+".
    // Each must fire (the shim records it), or the row fails.
    std::string faults = "";
    // A signal sent once "Writing PNG file ..." is on standard error: the
    // run must end by it, and err is then what was printed up to it.
    int sent_signal = 0;
    // A signal the run ends by without being sent one (from the shim or a
    // limit); the folder is checked by check alone.
    int ending_signal = 0;

    e2e_case as_nobody() const
    {
        e2e_case c = *this;
        c.nobody = true;
        return c;
    }
    e2e_case address_limit(rlim_t bytes) const
    {
        e2e_case c = *this;
        c.address_space = bytes;
        return c;
    }
    e2e_case file_size_limit(rlim_t bytes) const
    {
        e2e_case c = *this;
        c.file_size = bytes;
        return c;
    }
    e2e_case fault(const std::string &names) const
    {
        e2e_case c = *this;
        c.faults = names;
        return c;
    }
    e2e_case interrupted_by(int sig) const
    {
        e2e_case c = *this;
        c.sent_signal = sig;
        return c;
    }
    // Ends by sig: no status, and standard output empty, its banner still
    // waiting in the buffer of a file.
    e2e_case killed_by(int sig) const
    {
        e2e_case c = *this;
        c.status = -1;
        c.out = "";
        c.ending_signal = sig;
        return c;
    }
};

e2e_case row(const char *what, folder_step setup, std::vector<std::string> args, int status,
             std::string out, std::string err, folder_step check)
{
    return {what,           std::move(setup), std::move(args), status,
            std::move(out), std::move(err),   std::move(check)};
}

auto input(const std::string &bytes, const std::string &name = "in.raw")
{
    return [=](const scoped_temp_dir &dir) { write_file(dir / name, bytes); };
}

auto nothing = [](const scoped_temp_dir &) {};

// The folder holds exactly these names afterwards.
auto leaves(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return [=](const scoped_temp_dir &dir) { EXPECT_EQ(names, entries(dir.path)); };
}

const std::string four = float_bytes({0.0f, 0.25f, 0.5f, 1.0f});
const std::string nine = float_bytes(std::vector<float>(9, 0.5f));

std::vector<e2e_case> cases()
{
    std::vector<float> sixteen(16, 0.5f);
    sixteen[7] = 1.5f;
    return {
        {"square input", input(four), {"in.raw"}, 0, banner,
         loaded_four("in.raw") +
             written("in.png") + ok,
         [](const scoped_temp_dir &dir) {
             expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535});
             leaves({"in.raw", "in.png"})(dir);
         }},
        {"height only", input(nine), {"-h3", "in.raw"}, 0, banner,
         width_warning + opened("in.raw") + progress({0, 11, 22, 33, 44, 55, 66, 77, 88}) +
             written("in.png") + ok,
         [](const scoped_temp_dir &dir) { expect_png(dir / "in.png", 3, 3, {}); }},
        {"width only, output named", input(nine), {"in.raw", "--width=3", "out.png"}, 0, banner,
         height_warning + opened("in.raw") + progress({0, 11, 22, 33, 44, 55, 66, 77, 88}) +
             written("out.png") + ok,
         leaves({"in.raw", "out.png"})},
        {"verbose range and overflow warning", input(float_bytes(sixteen)), {"-v", "in.raw"}, 0,
         banner + "\nAltitude range (0.50000000, 1.50000000)\n",
         opened("in.raw") + "\nAssuming image is square with side 4\n" +
             "\rLoading image 0%\rLoading image 6%\rLoading image 12%\rLoading image 18%"
             "\rLoading image 25%\rLoading image 31%\rLoading image 37%\rLoading image 43%"
             "\nWARNING : number 7 Float overflow  : 1.500000\n" +
             progress({50, 56, 62, 68, 75, 81, 87, 93}) + written("in.png") + ok,
         [](const scoped_temp_dir &dir) {
             png_file png = read_png(dir / "in.png");
             ASSERT_EQ(16u, png.samples.size());
             EXPECT_EQ(65535, png.samples[7]);
             EXPECT_EQ(32768, png.samples[6]);
         }},
        {"trailing bytes ignored", input(four + "xyz"), {"in.raw"}, 0, banner,
         loaded_four("in.raw") +
             written("in.png") + ok,
         nothing},
        {"three positional arguments", input(four, "a.raw"), {"a.raw", "b.png", "more.raw"}, 0,
         banner,
         loaded_four("a.raw") +
             written("b.png") + ok,
         leaves({"a.raw", "b.png"})},
        {"existing output replaced", [](const scoped_temp_dir &dir) {
             write_file(dir / "in.raw", four);
             write_file(dir / "in.png", "stale");
         },
         {"in.raw"}, 0, banner,
         loaded_four("in.raw") +
             written("in.png") + ok,
         [](const scoped_temp_dir &dir) { expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535}); }},
        {"extension in a folder name", [](const scoped_temp_dir &dir) {
             mkdir((dir / "d.x").c_str(), 0755);
             write_file(dir / "d.x/a", four);
         },
         {"d.x/a"}, 0, banner,
         loaded_four("d.x/a") +
             written("d.x/a.png") + ok,
         [](const scoped_temp_dir &dir) {
             expect_png(dir / "d.x/a.png", 2, 2, {});
             EXPECT_FALSE(file_exists(dir / "d.png"));
         }},
        // The input is opened as a plain fopen would, through a link; the
        // output is named after the link.
        {"input through a symbolic link",
         [](const scoped_temp_dir &dir) {
             mkdir((dir / "data").c_str(), 0755);
             write_file(dir / "data/heights.r32", four);
             ASSERT_EQ(0, symlink("data/heights.r32", (dir / "in.raw").c_str()));
         },
         {"in.raw"}, 0, banner, loaded_four("in.raw") + written("in.png") + ok,
         [](const scoped_temp_dir &dir) {
             expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535});
             EXPECT_EQ(four, read_file(dir / "data/heights.r32"));
             leaves({"data", "in.png", "in.raw"})(dir);
         }},
        {"dot only before the folder separator", input(four, "ab"), {"./ab"}, 0, banner,
         loaded_four("./ab") +
             written("./ab.png") + ok,
         leaves({"ab", "ab.png"})},
        // The PNG is written before the input is closed.
        row("failing close of the input", input(four), {"in.raw"}, 12, banner,
            loaded_four("in.raw") + written("in.png") + "\nError closing input file!\n",
            [](const scoped_temp_dir &dir) { expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535}); })
            .fault("fclose-input"),

        // Command-line ends.
        {"no argument", nothing, {}, 2, banner + usage, "", nothing},
        {"options only", nothing, {"-v", "-h4"}, 2, banner + usage, "", nothing},
        {"help wins over a file", input(four), {"--help", "in.raw"}, 2, banner + usage, "",
         leaves({"in.raw"})},
        {"long option misspelt in its last letter", input(four), {"--verbosX", "in.raw"}, 2,
         banner + usage, "\nERROR in command line : Unknown option in switch N:1 '--verbosX'",
         leaves({"in.raw"})},
        {"parse failure", input(four), {"in.raw", "-x", "-V"}, 2, banner + usage,
         "\nERROR in command line : Unknown option in switch N:2 '-x'", leaves({"in.raw"})},
        {"parameter from the next argument", input(four), {"-h", "2", "in.raw"}, 2, banner + usage,
         "\nERROR in command line : Parameter required in switch N:1 '-h'", nothing},

        // Option values, judged before the input is opened.
        {"height 1", nothing, {"-h1", "none.raw"}, 3, banner,
         "\nERROR in command line : height must be greater than 1", nothing},
        {"height 0 and width 0", nothing, {"-h0", "-w0", "none.raw"}, 3, banner,
         "\nERROR in command line : height must be greater than 1", nothing},
        {"height 2^31 reads as negative", nothing, {"-h2147483648", "none.raw"}, 3, banner,
         "\nERROR in command line : height must be greater than 1", nothing},
        {"width 0", nothing, {"-h2", "-w0", "none.raw"}, 4, banner,
         "\nERROR in command line : width must be greater than 1", nothing},
        {"width 1", nothing, {"-w1", "none.raw"}, 4, banner,
         "\nERROR in command line : width must be greater than 1", nothing},
        {"width 2^32 - 1 reads as negative", nothing, {"-h2", "-w4294967295", "none.raw"}, 4, banner,
         "\nERROR in command line : width must be greater than 1", nothing},

        // Dimensions against the size.
        {"not square", input(float_bytes({0.1f, 0.2f, 0.3f})), {"in.raw"}, 6, banner,
         opened("in.raw") + "\nERROR : Image is not square! Specify height and width\n",
         leaves({"in.raw"})},
        {"empty input", input(""), {"in.raw"}, 8, banner,
         opened("in.raw") + "\nAssuming image is square with side 0\n" +
             "\nERROR : Cannot allocate memory for the image!\n",
         leaves({"in.raw"})},
        {"input shorter than an element", input("abc"), {"in.raw"}, 8, banner,
         opened("in.raw") + "\nAssuming image is square with side 0\n" +
             "\nERROR : Cannot allocate memory for the image!\n",
         nothing},
        {"empty input with a height", input(""), {"-h4", "in.raw"}, 7, banner,
         width_warning + opened("in.raw") + mismatch + "\n       Possibly image is square with side 0\n",
         nothing},
        {"mismatch with square hint", input(four), {"-h4", "in.raw"}, 7, banner,
         width_warning + opened("in.raw") + mismatch + "\n       Possibly image is square with side 2\n",
         leaves({"in.raw"})},
        {"mismatch without hint", input(four + float_bytes({0.5f})), {"-h2", "in.raw"}, 7, banner,
         width_warning + opened("in.raw") + mismatch, nothing},
        {"product of 2^32 does not wrap", input(""), {"-h65536", "-w65536", "in.raw"}, 7, banner,
         opened("in.raw") + mismatch + "\n       Possibly image is square with side 0\n", nothing},
        {"product beyond 2^32 does not wrap", input(four), {"-h65536", "-w65537", "in.raw"}, 7,
         banner, opened("in.raw") + mismatch + "\n       Possibly image is square with side 2\n",
         nothing},
        {"4 GiB + 16 bytes is 2^30 + 4 elements",
         [](const scoped_temp_dir &dir) { sparse_file(dir / "big.raw", (off_t(1) << 32) + 16); },
         {"big.raw"}, 6, banner,
         opened("big.raw") + "\nERROR : Image is not square! Specify height and width\n",
         leaves({"big.raw"})},
        {"a square of 4 GiB and more: side and hint",
         [](const scoped_temp_dir &dir) { sparse_file(dir / "big.raw", off_t(32800) * 32800 * 4); },
         {"-h2", "-w2", "big.raw"}, 7, banner,
         opened("big.raw") + mismatch + "\n       Possibly image is square with side 32800\n",
         nothing},
        {"4 GiB + 16 bytes is not 16 bytes",
         [](const scoped_temp_dir &dir) { sparse_file(dir / "big.raw", (off_t(1) << 32) + 16); },
         {"-h2", "-w2", "big.raw"}, 7, banner, opened("big.raw") + mismatch, nothing},
    };
}

// Where the symbolic link at path points.
std::string link_of(const std::string &path)
{
    char to[4096];
    ssize_t n = readlink(path.c_str(), to, sizeof to);
    return n < 0 ? "(not a link)" : std::string(to, (size_t)n);
}

// A name of 255 bytes, the longest a file system takes, ending with suffix.
std::string long_name(const std::string &suffix)
{
    return std::string(255 - suffix.size(), 'a') + suffix;
}

// The input, and d.png a link to sub/missing.png, in a folder sub if named.
auto dangling(const std::string &folder)
{
    return [=](const scoped_temp_dir &dir) {
        write_file(dir / "in.raw", four);
        if (!folder.empty())
            mkdir((dir / folder).c_str(), 0755);
        ASSERT_EQ(0, symlink("sub/missing.png", (dir / "d.png").c_str()));
    };
}

// The input, and an existing output out.png in folder with the given mode,
// both made by whoever runs the tests, out.png writable by anyone.
auto shared_output(const std::string &folder, mode_t mode)
{
    return [=](const scoped_temp_dir &dir) {
        chmod(dir.path.c_str(), 0777);
        write_file(dir / "in.raw", four);
        mkdir((dir / folder).c_str(), 0700);
        write_file(dir / (folder + "/out.png"), "previous");
        chmod((dir / (folder + "/out.png")).c_str(), 0666);
        chmod((dir / folder).c_str(), mode);
    };
}

// out.png in folder is now the PNG, with its owner and mode, and alone there.
auto written_in(const std::string &folder)
{
    return [=](const scoped_temp_dir &dir) {
        const std::string out = dir / (folder + "/out.png");
        expect_png(out, 2, 2, {0, 16384, 32768, 65535});
        struct stat st;
        ASSERT_EQ(0, stat(out.c_str(), &st));
        EXPECT_EQ(geteuid(), st.st_uid);
        EXPECT_EQ(0666u, st.st_mode & 07777);
        EXPECT_EQ(std::vector<std::string>{"out.png"}, entries(dir / folder));
        leaves({"in.raw", folder})(dir);
    };
}

// The input in.raw and an existing output in.png.
auto with_output(const std::string &bytes)
{
    return [=](const scoped_temp_dir &dir) {
        write_file(dir / "in.raw", bytes);
        write_file(dir / "in.png", "previous");
    };
}

auto kept_output = [](const scoped_temp_dir &dir) {
    EXPECT_EQ("previous", read_file(dir / "in.png"));
    leaves({"in.png", "in.raw"})(dir);
};

// What the writer prints when the finished file cannot be written or closed.
std::string cannot_finish(const std::string &name, const std::string &what)
{
    return "\n" + name + " opened for writing\nWriting PNG file ...\nCannot " + what +
           " output file!: Input/output error\n\nCannot write PNG!\n";
}

// The progress lines of loading count elements, and their end.
std::string loading(int64_t count)
{
    return loading_progress_of(count) + "\rLoading image DONE";
}

// 2048 x 2048 values of noise, whose encode takes long enough to be
// interrupted.
const std::string &big_input()
{
    static const std::string bytes = [] {
        std::vector<float> values(2048 * 2048);
        uint32_t x = 2026;
        for (float &v : values) {
            x = x * 1664525u + 1013904223u;
            v = (float)(x >> 8) / 16777216.0f;
        }
        return float_bytes(values);
    }();
    return bytes;
}

// What a case's setup asks to be undone once the case is over (a mount, a
// kernel setting), last first. run_case holds an undone_at_end.
std::vector<std::function<void()>> &pending_undo()
{
    static std::vector<std::function<void()>> undo;
    return undo;
}

void at_end(std::function<void()> f)
{
    pending_undo().push_back(std::move(f));
}

struct undone_at_end {
    undone_at_end() = default;
    undone_at_end(const undone_at_end &) = delete;
    undone_at_end &operator=(const undone_at_end &) = delete;
    ~undone_at_end()
    {
        std::vector<std::function<void()>> &undo = pending_undo();
        while (!undo.empty()) {
            std::function<void()> f = undo.back();
            undo.pop_back();
            f();
        }
    }
};

// Marks the case skipped, saying why; returns false for the caller to stop.
bool skip(const std::string &why)
{
    [&] { GTEST_SKIP() << why; }();
    return false;
}

// True when the tests run as root; else marks the case skipped, saying
// what of its set-up needs root, and returns false for the caller to stop.
bool as_root(const std::string &what)
{
    return geteuid() == 0 || skip("needs root to " + what);
}

// Mounts a tmpfs at path with the given options, unmounted at the case's end.
bool mount_tmpfs(const std::string &path, const std::string &options)
{
    mkdir(path.c_str(), 0755);
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return skip("cannot mount a tmpfs here: " + std::string(strerror(errno)));
    at_end([=] { umount2(path.c_str(), MNT_DETACH); });
    return true;
}

// Binds the file from over the file at path, undone at the case's end.
bool bind_file(const std::string &from, const std::string &path)
{
    if (mount(from.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return skip("cannot bind-mount a file here: " + std::string(strerror(errno)));
    at_end([=] { umount2(path.c_str(), MNT_DETACH); });
    return true;
}

// Runs command (a FUSE file system's, which mounts at path), unmounted at
// the case's end.
bool mount_fuse(const std::string &command, const std::string &path)
{
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        return skip("no /dev/fuse, so no FUSE file system to try");
    mkdir(path.c_str(), 0755);
    if (system((command + " >/dev/null 2>&1").c_str()) != 0)
        return skip("cannot mount with: " + command);
    at_end([=] { umount2(path.c_str(), MNT_DETACH); });
    return true;
}

// Runs a shell command of the setup (setfacl, mkfs.fat); skips when it fails.
bool shell(const std::string &command)
{
    if (system((command + " >/dev/null 2>&1").c_str()) != 0)
        return skip("the command failed (is its package installed?): " + command);
    return true;
}

// fs.protected_symlinks set to 1 for the case and restored at its end. The
// setting is the machine's: cases that change it, in this and other test
// processes, take turns by a lock on it.
bool protect_symlinks()
{
    const char *setting = "/proc/sys/fs/protected_symlinks";
    int fd = open(setting, O_RDWR | O_CLOEXEC);
    char old[8] = "";
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || pread(fd, old, sizeof old - 1, 0) <= 0 ||
        pwrite(fd, "1\n", 2, 0) != 2) {
        int error = errno;
        if (fd >= 0)
            close(fd);
        return skip(std::string("cannot set ") + setting + ": " + strerror(error));
    }
    const std::string before = old;
    at_end([=] {
        if (pwrite(fd, before.data(), before.size(), 0) != (ssize_t)before.size())
            ADD_FAILURE() << "could not restore " << setting << " to " << before;
        close(fd);
    });
    return true;
}

// The raw ACL of path ("" for none).
std::string acl_of(const std::string &path)
{
    char value[256];
    ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", value, sizeof value);
    return n < 0 ? "" : std::string(value, (size_t)n);
}

// count values of noise: an image that does not compress.
std::string noise(size_t count)
{
    std::vector<float> values(count);
    uint32_t x = 17;
    for (float &v : values) {
        x = x * 1664525u + 1013904223u;
        v = (float)(x >> 8) / 16777216.0f;
    }
    return float_bytes(values);
}

// A folder path of 4,085 bytes, relative to the case's folder: with
// "/out.png" as long as a name may be, while the full path of a temporary
// beside it is not.
const std::string &deep_folder()
{
    static const std::string path = [] {
        std::string p(200, 'd');
        while (p.size() < 4085)
            p += "/" + std::string(std::min<size_t>(200, 4085 - p.size() - 1), 'd');
        return p;
    }();
    return path;
}

// Makes (or with make false, opens) deep_folder() in dir one part at a time;
// returns its descriptor, or -1.
int open_deep_folder(const scoped_temp_dir &dir, bool make)
{
    int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::istringstream parts(deep_folder());
    for (std::string part; fd >= 0 && std::getline(parts, part, '/');) {
        if (make)
            mkdirat(fd, part.c_str(), 0755);
        int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    return fd;
}

// Where a case's files are seen through an open folder.
std::string through(int fd, const std::string &name = "")
{
    return "/proc/self/fd/" + std::to_string(fd) + (name.empty() ? "" : "/" + name);
}

// A row of safe_write_rows: the banner on standard output, the rest by name.
e2e_case safe_write_row(const char *what, folder_step setup, std::vector<std::string> args,
                        int status, std::string err, folder_step check)
{
    return row(what, std::move(setup), std::move(args), status, banner, std::move(err),
               std::move(check));
}

// The safe write: what a plain write would do, on file systems and mounts
// of every kind, and nothing lost when the disk fills or the process ends.
std::vector<e2e_case> safe_write_rows()
{
    const std::string png = written("in.png") + ok;
    const std::string failed = "\n\nCannot write PNG!\n";
    auto png_alone = [](const std::string &folder) {
        return [=](const scoped_temp_dir &dir) {
            expect_png(dir / (folder + "/out.png"), 2, 2, {0, 16384, 32768, 65535});
            EXPECT_EQ(std::vector<std::string>{"out.png"}, entries(dir / folder));
        };
    };
    auto new_png = [](const scoped_temp_dir &dir) {
        expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535});
        leaves({"in.png", "in.raw"})(dir);
    };

    // A sticky 1 MiB disk holding root's 100 kB out.png, open to all; nobody
    // converts a 590 x 590 map (a PNG of about 700 kB), which cannot be
    // renamed over root's file and does not fit beside it.
    const std::string previous(100000, 'p');
    auto full_sticky_disk = [=](const scoped_temp_dir &dir) {
        chmod(dir.path.c_str(), 0777);
        write_file(dir / "n590.raw", noise(590 * 590));
        chmod((dir / "n590.raw").c_str(), 0644);
        if (!mount_tmpfs(dir / "disk", "size=1m,mode=1777"))
            return;
        write_file(dir / "disk/out.png", previous);
        chmod((dir / "disk/out.png").c_str(), 0666);
    };
    auto disk_as_it_was = [=](const scoped_temp_dir &dir) {
        EXPECT_TRUE(previous == read_file(dir / "disk/out.png")) << "the old output was damaged";
        EXPECT_EQ(std::vector<std::string>{"out.png"}, entries(dir / "disk"));
        leaves({"disk", "n590.raw"})(dir);
    };
    const std::string no_room = opened("n590.raw") + "\nAssuming image is square with side 590\n" +
                                loading(590 * 590) +
                                "\ndisk/out.png opened for writing\nWriting PNG file ..."
                                "\nCannot write output file!: No space left on device" +
                                failed;

    // S/out.png, made by nobody in the sticky folder S, points at root's file.
    auto planted_link = [](const scoped_temp_dir &dir) {
        if (!as_root("plant a link of nobody's (lchown)"))
            return;
        write_file(dir / "s4.raw", four);
        mkdir((dir / "victim").c_str(), 0755);
        write_file(dir / "victim/important.txt", "important");
        mkdir((dir / "S").c_str(), 0755);
        chmod((dir / "S").c_str(), 01777);
        ASSERT_EQ(0, symlink("../victim/important.txt", (dir / "S/out.png").c_str()));
        ASSERT_EQ(0, lchown((dir / "S/out.png").c_str(), 65534, 65534));
        protect_symlinks();
    };

    // A FAT file system (no modes, no owners, no links), through FUSE.
    auto fat = [](bool existing) {
        return [=](const scoped_temp_dir &dir) {
            write_file(dir / "in.raw", four);
            if (!shell("mkfs.fat -C " + dir / "fat.img" + " 1024") ||
                !mount_fuse("fusefat -o rw+ " + dir / "fat.img" + " " + dir / "fat", dir / "fat"))
                return;
            if (existing)
                write_file(dir / "fat/out.png", "previous");
        };
    };
    // A FUSE file system without unnamed temporaries: bindfs of a folder.
    auto bound_folder = [](const scoped_temp_dir &dir) {
        write_file(dir / "in.raw", four);
        mkdir((dir / "real").c_str(), 0755);
        write_file(dir / "real/out.png", "previous");
        mount_fuse("bindfs " + dir / "real" + " " + dir / "seen", dir / "seen");
    };

    // box/out.png is host.png, bound over it as a container's volume is.
    auto bound_file = [](const scoped_temp_dir &dir) {
        write_file(dir / "in.raw", four);
        write_file(dir / "host.png", "previous");
        mkdir((dir / "box").c_str(), 0755);
        write_file(dir / "box/out.png", "");
        bind_file(dir / "host.png", dir / "box/out.png");
    };

    const char *acl = "u:nobody:rwx,g::r--,m::rwx";
    auto with_acl = [=](const scoped_temp_dir &dir) {
        write_file(dir / "in.raw", four);
        write_file(dir / "in.png", "previous");
        chmod((dir / "in.png").c_str(), 0640);
        if (shell("setfacl -m " + std::string(acl) + " " + dir / "in.png"))
            shell("setfattr -n user.origin -v survey " + dir / "in.png");
    };
    // in.png carries user.origin and security.torvik.
    auto with_attributes = [](const scoped_temp_dir &dir) {
        write_file(dir / "in.raw", four);
        write_file(dir / "in.png", "previous");
        struct stat st;
        ASSERT_EQ(0, stat((dir / "in.png").c_str(), &st));
        write_file(dir / "inode", std::to_string(st.st_ino));
        if (setxattr((dir / "in.png").c_str(), "user.origin", "survey", 6, 0) != 0 ||
            setxattr((dir / "in.png").c_str(), "user.empty", "", 0, 0) != 0 ||
            setxattr((dir / "in.png").c_str(), "security.torvik", "x", 1, 0) != 0)
            skip("no user.* and security.* attributes here: " + std::string(strerror(errno)));
    };
    // Whether the new in.png has user.origin and security.torvik, and is
    // the old inode, copied into.
    auto attributes_kept = [=](bool user, bool security, bool copied_in) {
        return [=](const scoped_temp_dir &dir) {
            expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535});
            char value[16];
            EXPECT_EQ(user, getxattr((dir / "in.png").c_str(), "user.origin", value, sizeof value) == 6);
            EXPECT_EQ(security, getxattr((dir / "in.png").c_str(), "security.torvik", value,
                                         sizeof value) == 1);
            EXPECT_EQ(user, getxattr((dir / "in.png").c_str(), "user.empty", value, sizeof value) == 0);
            struct stat st;
            ASSERT_EQ(0, stat((dir / "in.png").c_str(), &st));
            EXPECT_EQ(copied_in, read_file(dir / "inode") == std::to_string(st.st_ino));
            leaves({"in.png", "in.raw", "inode"})(dir);
        };
    };
    // in.png of the owner and group given, its inode noted.
    auto owned_by = [](uid_t uid, gid_t gid) {
        return [=](const scoped_temp_dir &dir) {
            if (!as_root("give the output another owner or group (chown)"))
                return;
            write_file(dir / "in.raw", four);
            write_file(dir / "in.png", "previous");
            ASSERT_EQ(0, chown((dir / "in.png").c_str(), uid, gid));
            struct stat st;
            ASSERT_EQ(0, stat((dir / "in.png").c_str(), &st));
            write_file(dir / "inode", std::to_string(st.st_ino));
        };
    };
    // in.png is the new PNG, of that owner and group, replaced by a rename
    // or (where renamed is false) copied into.
    auto owner_kept = [=](uid_t uid, gid_t gid, bool renamed) {
        return [=](const scoped_temp_dir &dir) {
            expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535});
            struct stat st;
            ASSERT_EQ(0, stat((dir / "in.png").c_str(), &st));
            EXPECT_EQ(uid, st.st_uid);
            EXPECT_EQ(gid, st.st_gid);
            EXPECT_EQ(renamed, read_file(dir / "inode") != std::to_string(st.st_ino))
                << (renamed ? "copied into, not replaced by a rename" : "replaced by a rename");
            leaves({"in.png", "in.raw", "inode"})(dir);
        };
    };
    auto default_acl = [](const scoped_temp_dir &dir) {
        chmod(dir.path.c_str(), 0777);
        write_file(dir / "in.raw", four);
        chmod((dir / "in.raw").c_str(), 0644);
        mkdir((dir / "shared").c_str(), 0755);
        shell("setfacl -d -m u:nobody:rw " + dir / "shared");
    };

    auto long_path = [](bool existing) {
        return [=](const scoped_temp_dir &dir) {
            write_file(dir / "in.raw", four);
            int fd = open_deep_folder(dir, true);
            ASSERT_GE(fd, 0);
            if (existing)
                write_file(through(fd, "out.png"), "previous");
            close(fd);
        };
    };
    auto long_path_written = [](const scoped_temp_dir &dir) {
        int fd = open_deep_folder(dir, false);
        ASSERT_GE(fd, 0);
        expect_png(through(fd, "out.png"), 2, 2, {0, 16384, 32768, 65535});
        EXPECT_EQ(std::vector<std::string>{"out.png"}, entries(through(fd)));
        close(fd);
        leaves({"in.raw", deep_folder().substr(0, 200)})(dir);
    };

    // link.png points at sub/out.png, which exists if asked.
    auto linked_output = [](bool existing) {
        return [=](const scoped_temp_dir &dir) {
            write_file(dir / "in.raw", four);
            mkdir((dir / "sub").c_str(), 0755);
            if (existing)
                write_file(dir / "sub/out.png", std::string(100000, 'p'));
            ASSERT_EQ(0, symlink("sub/out.png", (dir / "link.png").c_str()));
        };
    };
    auto linked_output_written = [=](const scoped_temp_dir &dir) {
        png_alone("sub")(dir);
        EXPECT_EQ("sub/out.png", link_of(dir / "link.png"));
        leaves({"in.raw", "link.png", "sub"})(dir);
    };

    // in.png as with_output makes it, its inode noted, to tell whether the
    // new one was renamed over it (another inode) or copied into it.
    auto with_noted_output = [](const scoped_temp_dir &dir) {
        with_output(four)(dir);
        struct stat st;
        ASSERT_EQ(0, stat((dir / "in.png").c_str(), &st));
        write_file(dir / "inode", std::to_string(st.st_ino));
    };
    auto renamed_over = [](const scoped_temp_dir &dir) {
        expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535});
        struct stat st;
        ASSERT_EQ(0, stat((dir / "in.png").c_str(), &st));
        EXPECT_NE(read_file(dir / "inode"), std::to_string(st.st_ino))
            << "copied into, not replaced by a rename";
        leaves({"in.png", "in.raw", "inode"})(dir);
    };

    // n.png, a hard link of other.png, and n.raw, a 200 x 200 map of noise
    // (a PNG of 80 kB: more than one read and write of the copy in).
    const std::string n200_written = opened("n.raw") + "\nAssuming image is square with side 200\n" +
                                     loading(200 * 200) + written("n.png") + ok;
    auto hard_linked_n200 = [](const scoped_temp_dir &dir) {
        write_file(dir / "n.raw", noise(200 * 200));
        write_file(dir / "n.png", "previous");
        ASSERT_EQ(0, link((dir / "n.png").c_str(), (dir / "other.png").c_str()));
    };
    // n.png is byte for byte what a run without the fault writes, under
    // both its names.
    auto as_an_undisturbed_run = [](const scoped_temp_dir &dir) {
        scoped_temp_dir undisturbed;
        write_file(undisturbed / "n.raw", noise(200 * 200));
        ASSERT_EQ(0, run_torvik({"n.raw"}, undisturbed.path).status);
        const std::string png = read_file(undisturbed / "n.png");
        expect_png(dir / "n.png", 200, 200, read_png(undisturbed / "n.png").samples);
        EXPECT_TRUE(png == read_file(dir / "n.png")) << "not the PNG of a run without the fault";
        EXPECT_TRUE(png == read_file(dir / "other.png")) << "the other name differs";
        leaves({"n.png", "n.raw", "other.png"})(dir);
    };

    auto hard_linked = [](const scoped_temp_dir &dir) {
        write_file(dir / "in.raw", four);
        write_file(dir / "in.png", "previous");
        ASSERT_EQ(0, link((dir / "in.png").c_str(), (dir / "other.png").c_str()));
    };

    return {
        // Room is reserved before a byte of the old output is overwritten,
        // or where it cannot be, the part beyond its end is written first.
        safe_write_row("full disk, sticky folder: the old output stays", full_sticky_disk,
                       {"n590.raw", "disk/out.png"}, 11, no_room, disk_as_it_was)
            .as_nobody(),
        // (As root, with the rename refused by the shim: a preloaded library
        // in a folder that nobody may read would not load.)
        safe_write_row("full disk where room cannot be reserved: the old output stays",
                       full_sticky_disk, {"n590.raw", "disk/out.png"}, 11, no_room, disk_as_it_was)
            .fault("rename-busy+no-fallocate"),
        safe_write_row("no room to copy in", with_output(four), {"in.raw"}, 11,
                       loaded_four("in.raw") +
                           "\nin.png opened for writing"
                           "\nWriting PNG file ...\nCannot write output file!: No space "
                           "left on device" +
                           failed,
                       kept_output)
            .fault("rename-busy+full-disk"),
        safe_write_row("copied in where room cannot be reserved", with_output(four), {"in.raw"}, 0,
                       loaded_four("in.raw") + png, new_png)
            .fault("rename-busy+no-fallocate"),

        // Without /proc the folder of a file reached through a link is not
        // known: an existing one is copied into, a new one written in place.
        safe_write_row("no /proc: existing output through a link", linked_output(true),
                       {"in.raw", "link.png"}, 0, loaded_four("in.raw") + written("link.png") + ok,
                       linked_output_written)
            .fault("no-proc"),
        safe_write_row("no /proc: new output through a link", linked_output(false),
                       {"in.raw", "link.png"}, 0, loaded_four("in.raw") + written("link.png") + ok,
                       linked_output_written)
            .fault("no-proc"),
        safe_write_row("no /proc: existing output by its own name", with_output(four), {"in.raw"},
                       0, loaded_four("in.raw") + png, new_png)
            .fault("no-proc"),
        safe_write_row(
            "no /proc: existing output in a folder by its own name",
            [](const scoped_temp_dir &dir) {
                write_file(dir / "in.raw", four);
                mkdir((dir / "sub").c_str(), 0755);
                write_file(dir / "sub/out.png", "previous");
                struct stat st;
                ASSERT_EQ(0, stat((dir / "sub/out.png").c_str(), &st));
                write_file(dir / "inode", std::to_string(st.st_ino));
            },
            {"in.raw", "sub/out.png"}, 0, loaded_four("in.raw") + written("sub/out.png") + ok,
            [=](const scoped_temp_dir &dir) {
                png_alone("sub")(dir);
                struct stat st;
                ASSERT_EQ(0, stat((dir / "sub/out.png").c_str(), &st));
                EXPECT_NE(read_file(dir / "inode"), std::to_string(st.st_ino))
                    << "replaced by a rename, not copied into";
                leaves({"in.raw", "inode", "sub"})(dir);
            })
            .fault("no-proc"),
        // A shorter image copied into a longer output where room cannot be
        // reserved: nothing of the old bytes stays.
        safe_write_row(
            "copied into a longer output",
            [](const scoped_temp_dir &dir) {
                write_file(dir / "in.raw", four);
                write_file(dir / "in.png", std::string(100000, 'p'));
            },
            {"in.raw"}, 0, loaded_four("in.raw") + png, new_png)
            .fault("rename-busy+no-fallocate"),

        // The kernel follows the links, with its protections.
        safe_write_row(
            "link planted in a sticky folder, protected_symlinks=1", planted_link,
            {"s4.raw", "S/out.png"}, 11,
            loaded_four("s4.raw") + "\nCannot open output file S/out.png\n\nCannot write PNG!\n",
            [](const scoped_temp_dir &dir) {
                EXPECT_EQ("important", read_file(dir / "victim/important.txt"));
                EXPECT_EQ("../victim/important.txt", link_of(dir / "S/out.png"));
                EXPECT_EQ(std::vector<std::string>{"out.png"}, entries(dir / "S"));
                EXPECT_EQ(std::vector<std::string>{"important.txt"}, entries(dir / "victim"));
                leaves({"S", "s4.raw", "victim"})(dir);
            }),

        // File systems without modes, or without unnamed temporaries.
        safe_write_row("new output on FAT", fat(false), {"in.raw", "fat/out.png"}, 0,
                       loaded_four("in.raw") + written("fat/out.png") + ok, png_alone("fat")),
        safe_write_row("existing output on FAT", fat(true), {"in.raw", "fat/out.png"}, 0,
                       loaded_four("in.raw") + written("fat/out.png") + ok, png_alone("fat")),
        safe_write_row("existing output where modes are refused", with_output(four), {"in.raw"}, 0,
                       loaded_four("in.raw") + png, new_png)
            .fault("no-modes+no-tmpfile"),
        safe_write_row("existing output on a FUSE file system without unnamed temporaries",
                       bound_folder, {"in.raw", "seen/out.png"}, 0,
                       loaded_four("in.raw") + written("seen/out.png") + ok,
                       [=](const scoped_temp_dir &dir) {
                           png_alone("seen")(dir);
                           png_alone("real")(dir);
                       }),

        // A bind-mounted file is copied into.
        safe_write_row("bind-mounted output file", bound_file, {"in.raw", "box/out.png"}, 0,
                       loaded_four("in.raw") + written("box/out.png") + ok,
                       [=](const scoped_temp_dir &dir) {
                           png_alone("box")(dir);
                           expect_png(dir / "host.png", 2, 2, {0, 16384, 32768, 65535});
                           leaves({"box", "host.png", "in.raw"})(dir);
                       }),
        safe_write_row("rename refused as over a bind-mounted file", with_output(four), {"in.raw"},
                       0, loaded_four("in.raw") + png, new_png)
            .fault("rename-busy+no-tmpfile"),
        safe_write_row("rename refused as the kernel may refuse to replace a name",
                       with_noted_output, {"in.raw"}, 0, loaded_four("in.raw") + png,
                       [](const scoped_temp_dir &dir) {
                           expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535});
                           struct stat st;
                           ASSERT_EQ(0, stat((dir / "in.png").c_str(), &st));
                           EXPECT_EQ(read_file(dir / "inode"), std::to_string(st.st_ino))
                               << "replaced by a rename, not copied into";
                           leaves({"in.png", "in.raw", "inode"})(dir);
                       })
            .fault("rename-refused"),
        // The output's name gone between torvik's look and its open: the
        // open makes the file, which is told by its identity (not the file
        // the look saw) and stands for a new output: a run that fails
        // leaves none.
        safe_write_row("an output gone between the look and the open", with_output(four),
                       {"in.raw"}, 0, loaded_four("in.raw") + png, new_png)
            .fault("name-gone"),
        safe_write_row("an output gone between the look and the open, and a failing write",
                       with_output(four), {"in.raw"}, 11,
                       loaded_four("in.raw") + cannot_finish("in.png", "write"),
                       leaves({"in.raw"}))
            .fault("name-gone+fsync"),
        // Any other failure of the rename is not a refusal: nothing is copied in.
        safe_write_row("failing rename of an existing output", with_output(four), {"in.raw"}, 11,
                       loaded_four("in.raw") +
                           "\nin.png opened for writing"
                           "\nWriting PNG file ...\nCannot replace output file!: "
                           "Input/output error" +
                           failed,
                       kept_output)
            .fault("rename-failing"),
        safe_write_row("rename of a new output refused", input(four), {"in.raw"}, 11,
                       loaded_four("in.raw") +
                           "\nin.png opened for writing"
                           "\nWriting PNG file ...\nCannot replace output file!: Device or "
                           "resource busy" +
                           failed,
                       leaves({"in.raw"}))
            .fault("rename-busy+no-tmpfile"),

        // What the old file carried, the new one carries; a new one gets
        // what a plain create gives.
        safe_write_row("existing output's ACL and attributes", with_acl, {"in.raw"}, 0,
                       loaded_four("in.raw") + png,
                       [=](const scoped_temp_dir &dir) {
                           new_png(dir);
                           write_file(dir / "plain", "");
                           chmod((dir / "plain").c_str(), 0640);
                           shell("setfacl -m " + std::string(acl) + " " + dir / "plain");
                           EXPECT_NE("", acl_of(dir / "plain"));
                           EXPECT_EQ(acl_of(dir / "plain"), acl_of(dir / "in.png"));
                           EXPECT_EQ(mode_of(dir / "plain"), mode_of(dir / "in.png"));
                           char value[16] = "";
                           EXPECT_EQ(6, getxattr((dir / "in.png").c_str(), "user.origin", value,
                                                 sizeof value));
                           EXPECT_STREQ("survey", value);
                       }),
        // Attributes the temporary cannot take are kept by copying the image
        // into the output, which keeps them in its own inode, as a plain write
        // does: a file system without attributes has none to keep. Once those
        // that the file system or the user could not set were passed over, as
        // cp does: the output lost them (security.* for an ordinary user).
        safe_write_row("existing output's attributes", with_attributes, {"in.raw"}, 0,
                       loaded_four("in.raw") + png, attributes_kept(true, true, false)),
        safe_write_row("attributes where the file system has none", with_attributes, {"in.raw"}, 0,
                       loaded_four("in.raw") + png, attributes_kept(false, false, false))
            .fault("xattr-unsupported"),
        safe_write_row("attributes the temporary's file system has not", with_attributes,
                       {"in.raw"}, 0, loaded_four("in.raw") + png,
                       attributes_kept(true, true, true))
            .fault("xattr-set-unsupported"),
        safe_write_row("attributes that cannot be listed", with_attributes, {"in.raw"}, 0,
                       loaded_four("in.raw") + png, attributes_kept(true, true, true))
            .fault("xattr-list-failing"),
        // A mode that cannot be given, however it fails, is kept by copying in.
        safe_write_row("mode refused", with_attributes, {"in.raw"}, 0, loaded_four("in.raw") + png,
                       attributes_kept(true, true, true))
            .fault("modes-refused"),
        safe_write_row("mode unsupported", with_attributes, {"in.raw"}, 0,
                       loaded_four("in.raw") + png, attributes_kept(true, true, true))
            .fault("modes-unsupported"),
        safe_write_row("mode failing", with_attributes, {"in.raw"}, 0, loaded_four("in.raw") + png,
                       attributes_kept(true, true, true))
            .fault("modes-failing"),
        // Inode flags and fsxattr: where the file system has no such call,
        // none to keep; where reading them fails, kept by copying in.
        safe_write_row("inode flags where the file system has none", with_attributes, {"in.raw"},
                       0, loaded_four("in.raw") + png, attributes_kept(true, true, false))
            .fault("flags-unsupported"),
        safe_write_row("inode flags that cannot be read", with_attributes, {"in.raw"}, 0,
                       loaded_four("in.raw") + png, attributes_kept(true, true, true))
            .fault("flags-failing"),
        safe_write_row("attributes refused", with_attributes, {"in.raw"}, 0,
                       loaded_four("in.raw") + png, attributes_kept(true, true, true))
            .fault("xattr-refused"),
        safe_write_row("security attributes the user may not set", with_attributes, {"in.raw"}, 0,
                       loaded_four("in.raw") + png, attributes_kept(true, true, true))
            .fault("security-xattr-refused"),
        safe_write_row("security attributes failing", with_attributes, {"in.raw"}, 0,
                       loaded_four("in.raw") + png, attributes_kept(true, true, true))
            .fault("security-xattr-failing"),
        // A new output where no temporary can be made beside it is written
        // in place, and removed again when that fails.
        safe_write_row("new output where no temporary can be made", input(four), {"in.raw"}, 0,
                       loaded_four("in.raw") + png, new_png)
            .fault("no-tmpfile+no-named-temporary"),
        safe_write_row("new output written in place failing", input(four), {"in.raw"}, 11,
                       loaded_four("in.raw") + cannot_finish("in.png", "write"), leaves({"in.raw"}))
            .fault("no-tmpfile+no-named-temporary+fsync"),
        safe_write_row("new output written in place failing to close", input(four), {"in.raw"}, 11,
                       loaded_four("in.raw") + cannot_finish("in.png", "close"), leaves({"in.raw"}))
            .fault("no-tmpfile+no-named-temporary+fclose"),
        // Owner and group: kept by root, and the group by a user of it.
        safe_write_row("existing output of another owner", owned_by(65534, 0), {"in.raw"}, 0,
                       loaded_four("in.raw") + png, owner_kept(65534, 0, true)),
        safe_write_row("existing output of another group", owned_by(0, 65534), {"in.raw"}, 0,
                       loaded_four("in.raw") + png, owner_kept(0, 65534, true)),
        safe_write_row(
            "existing output of the user's group in a setgid folder",
            [](const scoped_temp_dir &dir) {
                if (!as_root("give the output nobody's group (chown) and run as nobody"))
                    return;
                chmod(dir.path.c_str(), 0777);
                write_file(dir / "in.raw", four);
                chmod((dir / "in.raw").c_str(), 0644);
                write_file(dir / "in.png", "previous");
                ASSERT_EQ(0, chown((dir / "in.png").c_str(), 0, 65534));
                chmod((dir / "in.png").c_str(), 0666);
                struct stat st;
                ASSERT_EQ(0, stat((dir / "in.png").c_str(), &st));
                write_file(dir / "inode", std::to_string(st.st_ino));
                chmod(dir.path.c_str(), 02777);
            },
            // The temporary cannot take root as its owner: the image is
            // copied in, and root keeps the file, as after a plain write.
            {"in.raw"}, 0, loaded_four("in.raw") + png, owner_kept(0, 65534, false))
            .as_nobody(),
        safe_write_row("a failing close after copying in", with_output(four), {"in.raw"}, 11,
                       loaded_four("in.raw") + cannot_finish("in.png", "close"), new_png)
            .fault("rename-busy+failing-close"),
        safe_write_row("an existing output whose temporary cannot be named", with_output(four),
                       {"in.raw"}, 11, loaded_four("in.raw") + cannot_finish("in.png", "write"),
                       kept_output)
            .fault("failing-link"),
        // A temporary's name that another run took first: the next is tried.
        safe_write_row("an unnamed temporary's name taken", with_noted_output, {"in.raw"}, 0,
                       loaded_four("in.raw") + png, renamed_over)
            .fault("name-taken"),
        safe_write_row("a named temporary's name taken", with_noted_output, {"in.raw"}, 0,
                       loaded_four("in.raw") + png, renamed_over)
            .fault("no-tmpfile+name-taken"),
        safe_write_row("a new output that cannot be linked in", input(four), {"in.raw"}, 11,
                       loaded_four("in.raw") + cannot_finish("in.png", "write"), leaves({"in.raw"}))
            .fault("failing-link"),
        safe_write_row("a failing write of a new output through a link", linked_output(false),
                       {"in.raw", "link.png"}, 11,
                       loaded_four("in.raw") + cannot_finish("link.png", "write"),
                       [](const scoped_temp_dir &dir) {
                           EXPECT_EQ(std::vector<std::string>{}, entries(dir / "sub"));
                           leaves({"in.raw", "link.png", "sub"})(dir);
                       })
            .fault("fsync"),
        safe_write_row("a read of nothing while copying in", with_output(four), {"in.raw"}, 11,
                       loaded_four("in.raw") +
                           "\nin.png opened for writing"
                           "\nWriting PNG file ...\nCannot write output file!: "
                           "Input/output error" +
                           failed,
                       kept_output)
            .fault("rename-busy+empty-read"),
        safe_write_row("a failing read while copying in", with_output(four), {"in.raw"}, 11,
                       loaded_four("in.raw") +
                           "\nin.png opened for writing"
                           "\nWriting PNG file ...\nCannot write output file!: "
                           "Input/output error" +
                           failed,
                       kept_output)
            .fault("rename-busy+failing-read"),
        safe_write_row(
            "new output in a folder with a default ACL", default_acl, {"in.raw", "shared/out.png"},
            0, loaded_four("in.raw") + written("shared/out.png") + ok,
            [=](const scoped_temp_dir &dir) {
                png_alone("shared")(dir);
                leaves({"in.raw", "shared"})(dir);
                // The reference: a plain create in the same folder.
                int plain = open((dir / "shared/plain").c_str(), O_WRONLY | O_CREAT, 0666);
                ASSERT_GE(plain, 0);
                close(plain);
                EXPECT_NE("", acl_of(dir / "shared/plain"));
                EXPECT_EQ(acl_of(dir / "shared/plain"), acl_of(dir / "shared/out.png"));
                EXPECT_EQ(mode_of(dir / "shared/plain"), mode_of(dir / "shared/out.png"));
                unlink((dir / "shared/plain").c_str());
                // Which lets nobody write it next.
                run_options nobody;
                nobody.as_nobody = true;
                run_result r = run_torvik({"in.raw", "shared/out.png"}, dir.path, nobody);
                EXPECT_EQ(0, r.status) << r.err;
                png_alone("shared")(dir);
            }),

        // Paths as long as a plain open takes.
        safe_write_row("new output in a folder of 4,085 bytes", long_path(false),
                       {"in.raw", deep_folder() + "/out.png"}, 0,
                       loaded_four("in.raw") + written(deep_folder() + "/out.png") + ok,
                       long_path_written),
        safe_write_row("existing output in a folder of 4,085 bytes", long_path(true),
                       {"in.raw", deep_folder() + "/out.png"}, 0,
                       loaded_four("in.raw") + written(deep_folder() + "/out.png") + ok,
                       long_path_written),

        // SIGKILL at the last moments: a new output has no temporary
        // name at all; an existing one can be left a complete temporary,
        // as the manual says.
        safe_write_row("SIGKILL as a new output is linked in", input(four), {"in.raw"}, -1,
                       loaded_four("in.raw") + "\nin.png opened for writing\nWriting PNG file ...",
                       leaves({"in.raw"}))
            .fault("kill-at-link")
            .killed_by(SIGKILL),
        safe_write_row("SIGKILL between naming and renaming", with_output(four), {"in.raw"}, -1,
                       loaded_four("in.raw") + "\nin.png opened for writing\nWriting PNG file ...",
                       [](const scoped_temp_dir &dir) {
                           EXPECT_EQ("previous", read_file(dir / "in.png"));
                           std::vector<std::string> names = entries(dir.path);
                           ASSERT_EQ(3u, names.size());
                           EXPECT_EQ(".torvik-", names[0].substr(0, 8));
                           expect_png(dir / names[0], 2, 2, {0, 16384, 32768, 65535});
                       })
            .fault("kill-at-rename")
            .killed_by(SIGKILL),

        // A signal while a name is made waits until the clean-up is armed:
        // the temporary goes; once the output is replaced, it ends the run
        // with nothing left over.
        safe_write_row("SIGHUP as the named temporary is made", with_output(four), {"in.raw"}, -1,
                       loaded_four("in.raw"), kept_output)
            .fault("no-tmpfile+hangup-at-create")
            .killed_by(SIGHUP),
        safe_write_row("SIGHUP as the finished temporary is named", with_output(four), {"in.raw"},
                       -1,
                       loaded_four("in.raw") + "\nin.png opened for writing"
                                               "\nWriting PNG file ...",
                       new_png)
            .fault("hangup-at-link")
            .killed_by(SIGHUP),
        // Where the rename is refused, the named temporary stays armed while
        // it is copied in: the signal, held from the naming, removes it.
        safe_write_row("SIGHUP as a temporary that cannot be renamed is named", with_output(four),
                       {"in.raw"}, -1,
                       loaded_four("in.raw") + "\nin.png opened for writing"
                                               "\nWriting PNG file ...",
                       kept_output)
            .fault("rename-busy+hangup-at-link")
            .killed_by(SIGHUP),
        // The folder's sync fails after the rename: the new output is there,
        // and the run says that it may not last.
        safe_write_row("failing sync of the folder", with_output(four), {"in.raw"}, 11,
                       loaded_four("in.raw") +
                           "\nin.png opened for writing"
                           "\nWriting PNG file ...\nCannot write output file!: "
                           "Input/output error" +
                           failed,
                       new_png)
            .fault("folder-fsync"),

        // Every name of the output sees the new image.
        safe_write_row("hard-linked output", hard_linked, {"in.raw"}, 0,
                       loaded_four("in.raw") + png,
                       [](const scoped_temp_dir &dir) {
                           expect_png(dir / "other.png", 2, 2, {0, 16384, 32768, 65535});
                           struct stat a, b;
                           ASSERT_EQ(0, stat((dir / "in.png").c_str(), &a));
                           ASSERT_EQ(0, stat((dir / "other.png").c_str(), &b));
                           EXPECT_EQ(a.st_ino, b.st_ino);
                           leaves({"in.png", "in.raw", "other.png"})(dir);
                       }),

        // A write cut short goes on where it stopped.
        safe_write_row("short writes into a hard-linked output", hard_linked_n200, {"n.raw"}, 0,
                       n200_written, as_an_undisturbed_run)
            .fault("short-write"),
        safe_write_row("short writes into a hard-linked output where room cannot be reserved",
                       hard_linked_n200, {"n.raw"}, 0, n200_written, as_an_undisturbed_run)
            .fault("short-write+no-fallocate"),

        // Nothing is allocated while the clean-up signals are blocked.
        safe_write_row("no memory while the signals are blocked", with_output(four), {"in.raw"}, 0,
                       loaded_four("in.raw") + png, new_png)
            .fault("no-tmpfile+no-memory-while-blocked"),

        // Run as nobody, torvik keeps none of root's groups.
        safe_write_row(
            "output only root's group may write",
            [](const scoped_temp_dir &dir) {
                if (!as_root("give the output root's group (chown) and run as nobody"))
                    return;
                chmod(dir.path.c_str(), 0777);
                write_file(dir / "in.raw", four);
                chmod((dir / "in.raw").c_str(), 0644);
                write_file(dir / "g.png", "keep me");
                ASSERT_EQ(0, chown((dir / "g.png").c_str(), 0, 0));
                chmod((dir / "g.png").c_str(), 0660);
            },
            {"in.raw", "g.png"}, 11,
            loaded_four("in.raw") + "\nCannot open output file g.png\n\nCannot write PNG!\n",
            [](const scoped_temp_dir &dir) {
                EXPECT_EQ("keep me", read_file(dir / "g.png"));
                leaves({"g.png", "in.raw"})(dir);
            })
            .as_nobody(),
    };
}

// Faults and obstacles: each row names what a run meets, and checks the
// status and every message; a run that fails leaves no partial output and
// an existing output as it was, one that succeeds the output it should.
std::vector<e2e_case> faults()
{
    // A read-only file, a read-only folder and an input nobody may read.
    auto locked = [](const scoped_temp_dir &dir) {
        chmod(dir.path.c_str(), 0777);
        write_file(dir / "in.raw", four);
        chmod((dir / "in.raw").c_str(), 0644);
        write_file(dir / "locked.png", "keep me");
        chmod((dir / "locked.png").c_str(), 0444);
        mkdir((dir / "sealed").c_str(), 0555);
        chmod((dir / "sealed").c_str(), 0555);
        write_file(dir / "secret.raw", four);
        chmod((dir / "secret.raw").c_str(), 0200);
    };
    auto left_locked = [](const scoped_temp_dir &dir) {
        EXPECT_EQ("keep me", read_file(dir / "locked.png"));
        EXPECT_EQ(std::vector<std::string>{}, entries(dir / "sealed"));
        leaves({"in.raw", "locked.png", "sealed", "secret.raw"})(dir);
    };
    const rlim_t one_gib = rlim_t(1) << 30;
    std::vector<e2e_case> rows = {
        // The input.
        {"missing input", nothing, {"none.raw"}, 5, banner, "\nCannot open input file none.raw\n",
         leaves({})},
        {"input is a folder", [](const scoped_temp_dir &dir) { mkdir((dir / "tiles").c_str(), 0755); },
         {"tiles"}, 5, banner, "\nERROR : Cannot measure input file tiles: it is a directory\n",
         leaves({"tiles"})},
        {"input is a FIFO", [](const scoped_temp_dir &dir) { mkfifo((dir / "pipe").c_str(), 0644); },
         {"pipe", "out.png"}, 5, banner,
         "\nERROR : Cannot measure input file pipe: it is not a regular file\n", leaves({"pipe"})},
        {"input is a character device", nothing, {"/dev/zero", "out.png"}, 5, banner,
         "\nERROR : Cannot measure input file /dev/zero: it is not a regular file\n", leaves({})},

        row("input nobody may read", locked, {"secret.raw", "out.png"}, 5, banner,
            "\nCannot open input file secret.raw\n", left_locked)
            .as_nobody(),
        row("input too large for the memory allowed",
            [](const scoped_temp_dir &dir) {
                sparse_file(dir / "huge.raw", off_t(64) << 30);  // 2^34 elements, side 131072
                write_file(dir / "huge.png", "previous");
            },
            {"huge.raw"}, 8, banner,
            opened("huge.raw") + "\nAssuming image is square with side 131072\n" +
                "\nERROR : Cannot allocate memory for the image!\n",
            [](const scoped_temp_dir &dir) {
                EXPECT_EQ("previous", read_file(dir / "huge.png"));
                leaves({"huge.png", "huge.raw"})(dir);
            })
            .address_limit(one_gib),
        // 2^31 elements and more: a buffer that a 32-bit size_t cannot
        // hold is refused before anything is read; elsewhere malloc refuses
        // it under the limit.
        row("input too large for a 32-bit size_t",
            [](const scoped_temp_dir &dir) { sparse_file(dir / "wide.raw", off_t(46341) * 46341 * 4); },
            {"wide.raw"}, 8, banner,
            opened("wide.raw") + "\nAssuming image is square with side 46341\n" +
                "\nERROR : Cannot allocate memory for the image!\n",
            leaves({"wide.raw"}))
            .address_limit(sizeof(size_t) == 4 ? 0 : one_gib),
        // 1.6 * 10^9 elements: a size every size_t holds, 3.2 GB of samples.
        row("input that size_t holds and the memory allowed does not",
            [](const scoped_temp_dir &dir) { sparse_file(dir / "tall.raw", off_t(40000) * 40000 * 4); },
            {"tall.raw"}, 8, banner,
            opened("tall.raw") + "\nAssuming image is square with side 40000\n" +
                "\nERROR : Cannot allocate memory for the image!\n",
            leaves({"tall.raw"}))
            .address_limit(one_gib),
        {"height 2^31 - 1 is a height", input(four), {"-h2147483647", "in.raw"}, 7, banner,
         width_warning + opened("in.raw") + mismatch +
             "\n       Possibly image is square with side 2\n",
         leaves({"in.raw"})},
        {"width 2^31 reads as negative", input(four), {"-h2", "-w2147483648", "in.raw"}, 4, banner,
         "\nERROR in command line : width must be greater than 1", leaves({"in.raw"})},
        {"product beyond 2^62 does not wrap", input(four), {"-h2147483647", "-w2147483647", "in.raw"},
         7, banner, opened("in.raw") + mismatch + "\n       Possibly image is square with side 2\n",
         leaves({"in.raw"})},
        // The output.
        {"output is the input by its derived name", input(four, "x.png"), {"x.png"}, 11, banner,
         opened("x.png") + "\nERROR : Output file x.png is the input file, refusing to overwrite it\n",
         [](const scoped_temp_dir &dir) { EXPECT_EQ(four, read_file(dir / "x.png")); }},
        {"output is the input by another name", input(four, "a.raw"), {"a.raw", "./a.raw"}, 11, banner,
         opened("a.raw") + "\nERROR : Output file ./a.raw is the input file, refusing to overwrite it\n",
         [](const scoped_temp_dir &dir) { EXPECT_EQ(four, read_file(dir / "a.raw")); }},
        {"output is a hard link to the input",
         [](const scoped_temp_dir &dir) {
             write_file(dir / "a.raw", four);
             ASSERT_EQ(0, link((dir / "a.raw").c_str(), (dir / "b.png").c_str()));
         },
         {"a.raw", "b.png"}, 11, banner,
         opened("a.raw") + "\nERROR : Output file b.png is the input file, refusing to overwrite it\n",
         [](const scoped_temp_dir &dir) { EXPECT_EQ(four, read_file(dir / "a.raw")); }},
        {"output in a missing folder", input(four), {"in.raw", "nowhere/out.png"}, 11, banner,
         loaded_four("in.raw") +
             "\nCannot open output file nowhere/out.png\n\nCannot write PNG!\n",
         leaves({"in.raw"})},
        // The range is printed once the PNG is written: never for a run that
        // failed to write it.
        {"verbose, output in a missing folder", input(four), {"-v", "in.raw", "nowhere/out.png"},
         11, banner,
         loaded_four("in.raw") +
             "\nCannot open output file nowhere/out.png\n\nCannot write PNG!\n",
         leaves({"in.raw"})},
        // The device is a node of the test's own (see device_node).
        {"output to a full device",
         [](const scoped_temp_dir &dir) {
             write_file(dir / "in.raw", four);
             device_node(dir, "full", 7);
         },
         {"in.raw", "full"}, 11, banner,
         loaded_four("in.raw") +
             "\nfull opened for writing\nWriting PNG file ..."
             "\nCannot write output file!: No space left on device\n\nCannot write PNG!\n",
         [](const scoped_temp_dir &dir) {
             struct stat st;
             ASSERT_EQ(0, stat((dir / "full").c_str(), &st));
             EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device was replaced";
             leaves({"full", "in.raw"})(dir);
         }},
        row("existing read-only output", locked, {"in.raw", "locked.png"}, 11, banner,
            loaded_four("in.raw") + "\nCannot open output file locked.png\n\nCannot write PNG!\n",
            left_locked)
            .as_nobody(),
        row("output in a read-only folder", locked, {"in.raw", "sealed/out.png"}, 11, banner,
            loaded_four("in.raw") + "\nCannot open output file sealed/out.png\n\nCannot write PNG!\n",
            left_locked)
            .as_nobody(),
        {"output is a symbolic link to the input",
         [](const scoped_temp_dir &dir) {
             write_file(dir / "a.r32", four);
             ASSERT_EQ(0, symlink("a.r32", (dir / "link.png").c_str()));
         },
         {"a.r32", "link.png"}, 11, banner,
         opened("a.r32") +
             "\nERROR : Output file link.png is the input file, refusing to overwrite it\n",
         [](const scoped_temp_dir &dir) {
             EXPECT_EQ(four, read_file(dir / "a.r32"));
             EXPECT_EQ("a.r32", link_of(dir / "link.png"));
             leaves({"a.r32", "link.png"})(dir);
         }},

        // The safe write takes whatever a plain write would.
        {"output name of 255 bytes", input(four), {"in.raw", long_name(".png")}, 0, banner,
         loaded_four("in.raw") + written(long_name(".png")) + ok,
         leaves({"in.raw", long_name(".png")})},
        {"derived output name of 255 bytes", input(four, long_name(".r32")), {long_name(".r32")}, 0,
         banner, loaded_four(long_name(".r32")) + written(long_name(".png")) + ok,
         leaves({long_name(".r32"), long_name(".png")})},
        {"dangling link as output", dangling("sub"), {"in.raw", "d.png"}, 0, banner,
         loaded_four("in.raw") + written("d.png") + ok,
         [](const scoped_temp_dir &dir) {
             EXPECT_EQ("sub/missing.png", link_of(dir / "d.png"));
             expect_png(dir / "sub/missing.png", 2, 2, {0, 16384, 32768, 65535});
             EXPECT_EQ(std::vector<std::string>{"missing.png"}, entries(dir / "sub"));
             leaves({"d.png", "in.raw", "sub"})(dir);
         }},
        {"link into a missing folder as output", dangling(""), {"in.raw", "d.png"}, 11, banner,
         loaded_four("in.raw") + "\nCannot open output file d.png\n\nCannot write PNG!\n",
         [](const scoped_temp_dir &dir) {
             EXPECT_EQ("sub/missing.png", link_of(dir / "d.png"));
             leaves({"d.png", "in.raw"})(dir);
         }},
        {"loop of links as output",
         [](const scoped_temp_dir &dir) {
             write_file(dir / "in.raw", four);
             ASSERT_EQ(0, symlink("b.png", (dir / "a.png").c_str()));
             ASSERT_EQ(0, symlink("a.png", (dir / "b.png").c_str()));
         },
         {"in.raw", "a.png"}, 11, banner,
         loaded_four("in.raw") + "\nCannot open output file a.png\n\nCannot write PNG!\n",
         [](const scoped_temp_dir &dir) {
             EXPECT_EQ("b.png", link_of(dir / "a.png"));
             EXPECT_EQ("a.png", link_of(dir / "b.png"));
             leaves({"a.png", "b.png", "in.raw"})(dir);
         }},
        row("existing output in a folder nobody may write", shared_output("sealed", 0555),
            {"in.raw", "sealed/out.png"}, 0, banner,
            loaded_four("in.raw") + written("sealed/out.png") + ok, written_in("sealed"))
            .as_nobody(),
        row("existing output of another user in a sticky folder", shared_output("sticky", 01777),
            {"in.raw", "sticky/out.png"}, 0, banner,
            loaded_four("in.raw") + written("sticky/out.png") + ok, written_in("sticky"))
            .as_nobody(),

    };
    // A failing disk (or a quota that bites late) at the end of the write,
    // on both kinds of temporary.
    const struct {
        const char *what, *call, *fault;
    } finishes[] = {
        {"failing fsync of the unnamed temporary", "write", "fsync"},
        {"failing fsync of the named temporary", "write", "no-tmpfile+fsync"},
        {"failing close of the unnamed temporary", "close", "fclose"},
        {"failing close of the named temporary", "close", "no-tmpfile+fclose"},
    };
    for (const auto &f : finishes) {
        rows.push_back(row(f.what, with_output(four), {"in.raw"}, 11, banner,
                           loaded_four("in.raw") + cannot_finish("in.png", f.call), kept_output)
                           .fault(f.fault));
    }
    // Interrupted while writing: the folder is left exactly as it was, on
    // both kinds of temporary; killed outright, on the unnamed one.
    const struct {
        const char *what;
        int sig;
        const char *fault;
    } interruptions[] = {
        {"SIGINT while writing", SIGINT, ""},
        {"SIGTERM while writing", SIGTERM, ""},
        {"SIGHUP while writing", SIGHUP, ""},
        {"SIGPIPE while writing", SIGPIPE, ""},
        {"SIGKILL while writing", SIGKILL, ""},
        {"SIGINT while writing a named temporary", SIGINT, "no-tmpfile"},
        {"SIGTERM while writing a named temporary", SIGTERM, "no-tmpfile"},
        {"SIGHUP while writing a named temporary", SIGHUP, "no-tmpfile"},
        {"SIGPIPE while writing a named temporary", SIGPIPE, "no-tmpfile"},
        // Every other signal that ends a process, core dumps included.
        {"SIGQUIT while writing a named temporary", SIGQUIT, "no-tmpfile"},
        {"SIGUSR1 while writing a named temporary", SIGUSR1, "no-tmpfile"},
        {"SIGUSR2 while writing a named temporary", SIGUSR2, "no-tmpfile"},
        {"SIGALRM while writing a named temporary", SIGALRM, "no-tmpfile"},
        {"SIGXCPU while writing a named temporary", SIGXCPU, "no-tmpfile"},
        {"SIGXFSZ while writing a named temporary", SIGXFSZ, "no-tmpfile"},
        {"SIGVTALRM while writing a named temporary", SIGVTALRM, "no-tmpfile"},
        {"SIGPROF while writing a named temporary", SIGPROF, "no-tmpfile"},
        {"SIGABRT while writing a named temporary", SIGABRT, "no-tmpfile"},
        {"SIGSEGV while writing a named temporary", SIGSEGV, "no-tmpfile"},
        {"a real-time signal while writing a named temporary", SIGRTMIN + 1, "no-tmpfile"},
    };
    for (const auto &i : interruptions) {
        rows.push_back(row(i.what,
                           [](const scoped_temp_dir &dir) {
                               write_file(dir / "big.raw", big_input());
                               write_file(dir / "big.png", "previous");
                           },
                           // Standard output is a file: its banner still waits in the buffer.
                           {"big.raw"}, -1, "",
                           opened("big.raw") + "\nAssuming image is square with side 2048\n" +
                               loading(2048 * 2048) + "\nbig.png opened for writing\nWriting PNG file ...",
                           [](const scoped_temp_dir &dir) {
                               EXPECT_EQ("previous", read_file(dir / "big.png"));
                           })
                           .fault(i.fault)
                           .interrupted_by(i.sig));
    }
    // A file-size limit ends the run by SIGXFSZ as the temporary outgrows it.
    e2e_case limited = rows.back().interrupted_by(0).killed_by(SIGXFSZ).file_size_limit(1024000);
    limited.what = "file-size limit while writing a named temporary";
    limited.check = [](const scoped_temp_dir &dir) {
        EXPECT_EQ("previous", read_file(dir / "big.png"));
        leaves({"big.png", "big.raw"})(dir);
    };
    rows.push_back(limited);
    for (e2e_case &c : safe_write_rows())
        rows.push_back(c);
    return rows;
}

void PrintTo(const e2e_case &c, std::ostream *os)
{
    *os << c.what;
}

class EndToEnd : public ::testing::TestWithParam<e2e_case> {};

void run_case(const e2e_case &c)
{
    if (c.address_space != 0 && !can_limit_address_space())
        GTEST_SKIP() << "no address-space limit under a sanitizer or a wrapper";
    scoped_temp_dir dir;
    undone_at_end undo;  // before dir goes: mounts and settings the setup made
    c.setup(dir);
    if (::testing::Test::IsSkipped())
        return;  // the setup said why
    run_options options;
    options.as_nobody = c.nobody;
    options.address_limit = c.address_space;
    options.file_size_limit = c.file_size;
    // Where the shim records each fault that acted: a row that names a
    // fault holds nothing of it unless it fired.
    FILE *fired = nullptr;
    if (!c.faults.empty()) {
        fired = tmpfile();
        ASSERT_NE(nullptr, fired);
        options.env = {"LD_PRELOAD=" TORVIK_FAULT_SHIM, "TORVIK_FAULT=" + c.faults,
                       "TORVIK_FAULT_LOG=" + std::to_string(fileno(fired))};
#ifdef TORVIK_SANITIZED
        // The shim comes before the sanitizer's runtime in the library list.
        options.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
#endif
    }
    const std::vector<std::string> before = entries(dir.path);
    run_result r = c.sent_signal != 0
                       ? interrupt_torvik(c.args, dir.path, options, "Writing PNG file ...",
                                          c.sent_signal)
                       : run_torvik(c.args, dir.path, options);
    if ((c.sent_signal != 0 || c.ending_signal != 0) && wrapper() != nullptr) {
        // valgrind reports what a process that a signal ended still held:
        // everything, by definition.
        r.err = std::regex_replace(r.err, std::regex("==[0-9]+==[^\n]*\n"), "");
    }
    if ((c.sent_signal != 0 || c.ending_signal != 0) && emulator() != nullptr) {
        // qemu-user says so when a signal that dumps core ends the program.
        r.err = std::regex_replace(r.err, std::regex("qemu: uncaught target signal [^\n]*\n"), "");
    }
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.sent_signal != 0 ? c.sent_signal : c.ending_signal, r.signal);
    if (c.sent_signal != 0) {
        EXPECT_EQ(before, entries(dir.path)) << "an interrupted run leaves the folder as it was";
    }
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
    if (fired != nullptr) {
        EXPECT_EQ(std::vector<std::string>{}, faults_not_fired(c.faults, read_stream(fired)))
            << "faults named that never fired";
    }
    c.check(dir);
}

std::string case_name(const ::testing::TestParamInfo<e2e_case> &info)
{
    std::string name;
    for (const char *p = info.param.what; *p; p++)
        name += isalnum((unsigned char)*p) ? *p : '_';
    return name;
}

TEST_P(EndToEnd, PrintsExitsAndLeavesFiles)
{
    run_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Runs, EndToEnd, ::testing::ValuesIn(cases()), case_name);

// The rows of faults() that end with status 0 (succeeding) or not.
std::vector<e2e_case> faults_ending(bool succeeding)
{
    std::vector<e2e_case> rows;
    for (const e2e_case &c : faults()) {
        if ((c.status == 0) == succeeding)
            rows.push_back(c);
    }
    return rows;
}

class Fault : public EndToEnd {};

TEST_P(Fault, EndsWithItsStatusAndLosesNothing)
{
    run_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Runs, Fault, ::testing::ValuesIn(faults_ending(false)), case_name);

// What a run meets and gets past: the output is written as a plain write
// would write it, and keeps what the old one carried.
class Obstacle : public EndToEnd {};

TEST_P(Obstacle, IsOvercomeAndTheOutputWritten)
{
    run_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Runs, Obstacle, ::testing::ValuesIn(faults_ending(true)), case_name);

// The README's picture is the example as torvik converts it now, sample for
// sample (its compressed bytes depend on zlib, the image does not).
TEST(EndToEnd, ReadmePictureIsTheExampleAsConvertedNow)
{
    scoped_temp_dir dir;
    const std::string source = TORVIK_SOURCE_DIR;
    run_result r = run_torvik({source + "/examples/terrain.r32", "terrain.png"}, dir.path);
    ASSERT_EQ(0, r.status) << r.err;
    const png_file made = read_png(dir / "terrain.png");
    const png_file shown = read_png(source + "/docs/terrain.png");
    ASSERT_EQ("", made.error);
    ASSERT_EQ("", shown.error);
    EXPECT_EQ(256u, shown.width);
    EXPECT_EQ(made.width, shown.width);
    EXPECT_EQ(made.height, shown.height);
    EXPECT_EQ(made.bit_depth, shown.bit_depth);
    EXPECT_EQ(made.color_type, shown.color_type);
    ASSERT_EQ(made.samples.size(), shown.samples.size());
    size_t differ = 0;
    for (size_t i = 0; i < made.samples.size(); i++)
        differ += made.samples[i] != shown.samples[i];
    EXPECT_EQ(0u, differ) << "samples of docs/terrain.png differ from a fresh conversion; "
                             "make it again with the README's first command";
}

TEST(EndToEnd, LibpngRefusalIsReportedInFullAndKeepsTheExistingOutput)
{
    scoped_temp_dir dir;
    sparse_file(dir / "wide.raw", 2 * 1000001 * 4);
    write_file(dir / "wide.png", "previous");
    run_result r = run_torvik({"-w1000001", "-h2", "wide.raw"}, dir.path);
    EXPECT_EQ(11, r.status);
    EXPECT_EQ(banner, r.out);
    EXPECT_EQ("previous", read_file(dir / "wide.png"));
    EXPECT_EQ((std::vector<std::string>{"wide.png", "wide.raw"}), entries(dir.path));
    const std::string head = opened("wide.raw");
    EXPECT_EQ(head, r.err.substr(0, head.size()));
    const std::string tail =
        "\rLoading image DONE\nwide.png opened for writing\nWriting PNG file ..."
        "libpng warning: Image width exceeds user limit in IHDR\n"
        "libpng error: Invalid IHDR data\n\nError in pnglib!: ";
    EXPECT_NE(std::string::npos, r.err.find(tail)) << r.err.substr(r.err.size() - 300);
    const std::string last = "\n\nCannot write PNG!\n";
    EXPECT_EQ(last, r.err.substr(r.err.size() - last.size()));
}

TEST(EndToEnd, ConsoleShowsTheEncodeProgressAndOtherStreamsTheOldBytes)
{
    scoped_temp_dir console, piped;
    std::vector<float> values(2 * 300);
    for (size_t i = 0; i < values.size(); i++)
        values[i] = (float)i / 600;
    const std::vector<std::string> args = {"-h300", "-w2", "in.raw", "out.png"};
    const std::string head = "\nin.raw opened for reading\n" + loading(600) +
                             "\nout.png opened for writing\nWriting PNG file ...";

    write_file(console / "in.raw", float_bytes(values));
    run_result r = console_torvik(args, console.path);
    EXPECT_EQ(0, r.status);
    std::string encode;
    for (int percent = 0; percent < 100; percent++) {
        std::string shown = std::to_string(percent) + "%";
        encode += "\rWriting PNG file " + shown + std::string(3 - shown.size(), ' ');
    }
    EXPECT_EQ(banner + head + encode + "\rWriting PNG file DONE\n" + ok, r.out);

    // Into a pipe (and a file), every byte is as it always was.
    write_file(piped / "in.raw", float_bytes(values));
    run_result p = interrupt_torvik(args, piped.path, {}, "", 0);
    EXPECT_EQ(0, p.status);
    EXPECT_EQ(banner, p.out);
    EXPECT_EQ(head + "\rWriting PNG file DONE\n" + ok, p.err);
    EXPECT_EQ(read_file(console / "out.png"), read_file(piped / "out.png"));
    expect_png(piped / "out.png", 2, 300, {});

    // The progress goes by standard error: it shows when that stream alone is
    // on the console, and not when standard output alone is.
    run_result e = console_torvik(args, console.path, only_err_on_console);
    EXPECT_EQ(0, e.status);
    EXPECT_EQ(banner, e.out);
    EXPECT_EQ(head + encode + "\rWriting PNG file DONE\n" + ok, e.err);
    run_result o = console_torvik(args, console.path, only_out_on_console);
    EXPECT_EQ(0, o.status);
    EXPECT_EQ(banner, o.out);
    EXPECT_EQ(head + "\rWriting PNG file DONE\n" + ok, o.err);
}

// On a console, where both streams go out as written, the altitude range
// shows between the written PNG and the end of the run.
TEST(EndToEnd, VerboseRangeShowsOnceThePngIsWritten)
{
    scoped_temp_dir dir;
    write_file(dir / "in.raw", four);
    run_result r = console_torvik({"-v", "in.raw"}, dir.path);
    EXPECT_EQ(0, r.status);
    const std::string end =
        "\rWriting PNG file DONE\n\nAltitude range (0.00000000, 1.00000000)\n" + ok;
    ASSERT_LE(end.size(), r.out.size()) << r.out;
    EXPECT_EQ(end, r.out.substr(r.out.size() - end.size()));
    EXPECT_EQ(0u, r.out.find(banner + loaded_four("in.raw") + "\nin.png opened for writing"))
        << r.out;
}

TEST(EndToEnd, ConvertsWithStandardInputClosed)
{
    // The input is then opened as descriptor 0, which is as good as any.
    scoped_temp_dir dir;
    write_file(dir / "in.raw", four);
    FILE *out = tmpfile(), *err = tmpfile();
    if (slowed())
        wrapped_folder();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        close(0);
        become_torvik({"in.raw"}, dir.path, {});
    }
    run_result r;
    wait_for(pid, &r);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(banner, read_stream(out));
    EXPECT_EQ(loaded_four("in.raw") + written("in.png") + ok, read_stream(err));
    expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535});
}

// A FIFO at the output's name with no reader: the open waits for one, as a
// plain write's does, and Ctrl-C (SIGINT) ends the wait, the FIFO left.
TEST(EndToEnd, AFIFOWithoutAReaderIsWaitedForAndCtrlCEndsTheWait)
{
    scoped_temp_dir dir;
    write_file(dir / "in.raw", four);
    ASSERT_EQ(0, mkfifo((dir / "out.png").c_str(), 0644));
    int err[2];
    ASSERT_EQ(0, pipe(err));
    FILE *out = tmpfile();
    pid_t pid = start_torvik({"in.raw", "out.png"}, dir.path, {}, fileno(out), err[1]);
    close(err[1]);
    run_result r;
    char buffer[4096];
    while (r.err.find("\rLoading image DONE") == std::string::npos) {
        ssize_t n = read(err[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        r.err.append(buffer, (size_t)n);
    }
    // Time to reach the open, and wait there.
    usleep(slowed() ? 2000000 : 300000);
    EXPECT_EQ(0, waitpid(pid, nullptr, WNOHANG)) << "it did not wait for a reader";
    kill(pid, SIGINT);
    wait_for(pid, &r);  // killed after a while if the signal waits
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;)
        r.err.append(buffer, (size_t)n);
    close(err[0]);
    if (wrapper() != nullptr)  // what valgrind says of a process that a signal ended
        r.err = std::regex_replace(r.err, std::regex("==[0-9]+==[^\n]*\n"), "");
    EXPECT_EQ(SIGINT, r.signal);
    EXPECT_EQ(loaded_four("in.raw"), r.err);
    EXPECT_EQ((std::vector<std::string>{"in.raw", "out.png"}), entries(dir.path));
    struct stat st;
    ASSERT_EQ(0, lstat((dir / "out.png").c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    fclose(out);
}


// A loop device over a file, detached when this goes out of scope; device is
// empty and why says why when none could be set up.
struct loop_device {
    std::string device, why;
    explicit loop_device(const std::string &file)
    {
        if (geteuid() != 0) {
            why = "setting up a loop device needs root";
            return;
        }
        bool ok;
        std::string said = run_shell("losetup --find --show '" + file + "'", &ok);
        (ok ? device : why) = said;
    }
    ~loop_device()
    {
        bool ok;
        if (!device.empty()) {
            EXPECT_EQ("", run_shell("losetup --detach " + device, &ok));
        }
    }
};

TEST(EndToEnd, BlockDeviceConvertsAsTheFileUnderIt)
{
    scoped_temp_dir from_file, from_device;
    std::vector<float> values(16 * 16);  // 1024 bytes: whole sectors of the device
    for (size_t i = 0; i < values.size(); i++)
        values[i] = (float)i / 255;
    write_file(from_file / "in.raw", float_bytes(values));
    loop_device loop(from_file / "in.raw");
    if (loop.device.empty())
        GTEST_SKIP() << "no loop device: " << loop.why;

    run_result f = run_torvik({"in.raw", "out.png"}, from_file.path);
    EXPECT_EQ(0, f.status);
    const std::string after_open =
        "\nAssuming image is square with side 16\n" + loading(256) + written("out.png") + ok;
    EXPECT_EQ(opened("in.raw") + after_open, f.err);
    run_result d = run_torvik({loop.device, "out.png"}, from_device.path);
    EXPECT_EQ(0, d.status);
    EXPECT_EQ(banner, d.out);
    EXPECT_EQ(opened(loop.device) + after_open, d.err);
    expect_png(from_device / "out.png", 16, 16, {});
    EXPECT_EQ(read_file(from_file / "out.png"), read_file(from_device / "out.png"));
}

// A fresh ext2 file system of 1 MiB in the image name.img, mounted on the
// folder name, both in dir; unmounted when this goes out of scope. folder is
// empty and why says why when it could not be mounted.
struct mounted_ext2 {
    std::string folder, why;
    mounted_ext2(const scoped_temp_dir &dir, const std::string &name)
    {
        if (geteuid() != 0) {
            why = "mounting a file system needs root";
            return;
        }
        const std::string image = dir / (name + ".img"), mount_point = dir / name;
        bool ok;
        std::string said = run_shell("truncate -s 1M '" + image + "' && mkfs.ext2 -q -F '" +
                                         image + "' && mkdir '" + mount_point + "' && mount -o loop '" +
                                         image + "' '" + mount_point + "'",
                                     &ok);
        (ok ? folder : why) = ok ? mount_point : said;
    }
    ~mounted_ext2()
    {
        bool ok;
        if (!folder.empty()) {
            EXPECT_EQ("", run_shell("umount '" + folder + "'", &ok));
        }
    }
};

TEST(EndToEnd, OutputOnAnotherFileSystemWithTheInputsInodeNumberIsWritten)
{
    scoped_temp_dir dir;
    mounted_ext2 a(dir, "a"), b(dir, "b");
    if (a.folder.empty() || b.folder.empty())
        GTEST_SKIP() << "no ext2 file system: " << (a.folder.empty() ? a.why : b.why);
    // The first file made on each is the same inode of its file system.
    write_file(dir / "a/in.raw", four);
    write_file(dir / "b/out.png", "previous");
    struct stat in, out;
    ASSERT_EQ(0, stat((dir / "a/in.raw").c_str(), &in));
    ASSERT_EQ(0, stat((dir / "b/out.png").c_str(), &out));
    ASSERT_EQ(in.st_ino, out.st_ino);
    ASSERT_NE(in.st_dev, out.st_dev);

    run_result r = run_torvik({"a/in.raw", "b/out.png"}, dir.path);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(banner, r.out);
    EXPECT_EQ(loaded_four("a/in.raw") + written("b/out.png") + ok, r.err);
    expect_png(dir / "b/out.png", 2, 2, {0, 16384, 32768, 65535});
    EXPECT_EQ(four, read_file(dir / "a/in.raw"));
}

TEST(EndToEnd, VersionReportWinsAndEndsWithTwelve)
{
    scoped_temp_dir dir;
    char libpng_number[32];
    snprintf(libpng_number, sizeof libpng_number, "%lu",
             (unsigned long)png_access_version_number());
    const std::string report_tail = std::string("\nLibraries used:\n") +
                                    "\ncmdline version " TORVIK_VERSION ", (c) "
                                    TORVIK_RELEASE_YEAR " the torvik developers\n"
                                    "$Id: cmdline.cpp " TORVIK_VERSION " " TORVIK_RELEASE_DATE " $\n"
                                    "\nzlib version " ZLIB_VERSION "\n" +
                                    png_get_copyright(nullptr) + " library (" + libpng_number +
                                    "):" + png_get_header_version(nullptr);
    const std::regex compiled("\nCompiled on [A-Z][a-z]{2} [ 0-9]\\d \\d{4} at \\d\\d:\\d\\d:\\d\\d "
                              "with [^\n]+\n");
    const struct {
        std::vector<std::string> args;
        std::string err;
    } runs[] = {
        {{"-V"}, ""},
        {{"--version", "in.raw", "out.png", "-h3"}, ""},
        {{"--help", "-V"}, ""},
        {{"-V", "-x"}, "\nERROR in command line : Unknown option in switch N:2 '-x'"},
    };
    for (const auto &run : runs) {
        run_result r = run_torvik(run.args, dir.path);
        EXPECT_EQ(12, r.status);
        EXPECT_EQ(run.err, r.err);
        const std::string head =
            banner + "\nrevision:\n$Id: torvik.cpp " TORVIK_VERSION " " TORVIK_RELEASE_DATE " $" +
            "\ncommit " TORVIK_COMMIT;
        ASSERT_EQ(head, r.out.substr(0, head.size()));
        std::string rest = r.out.substr(head.size());
        std::smatch m;
        ASSERT_TRUE(std::regex_search(rest, m, compiled)) << rest;
        EXPECT_EQ(0, m.position(0));
        EXPECT_EQ(report_tail, rest.substr((size_t)m.length(0)));
    }
    EXPECT_FALSE(file_exists(dir / "out.png"));
}

// ---- A plain write's effects and no more: what the safe write must not do
// that fopen(name, "wb") would not (standard streams closed, descriptors,
// inodes or memory running out, an append-only folder, another user's file).

// Runs torvik as run_torvik does, but with the standard streams in closed
// closed, as a daemon or a script ("<&- 2>&-") may start it; the others go
// into files.
run_result run_with_closed(const std::vector<std::string> &args, const std::string &cwd,
                           std::initializer_list<int> closed, const run_options &options = {})
{
    FILE *out = tmpfile(), *err = tmpfile();
    if (slowed())
        wrapped_folder();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int input = open("/dev/null", O_RDONLY);
        dup2(input, 0);
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        // As a user's shell starts it: nothing open but the streams.
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
        for (int fd : closed)
            close(fd);
        become_torvik(args, cwd, options);
    }
    run_result r;
    wait_for(pid, &r);
    r.out = read_stream(out);  // and closed
    r.err = read_stream(err);
    return r;
}

// What the open streams of a run with the others closed must hold.
void expect_streams(const run_result &r, std::initializer_list<int> closed,
                    const std::string &out, const std::string &err)
{
    auto is_closed = [&](int fd) { return std::find(closed.begin(), closed.end(), fd) != closed.end(); };
    EXPECT_EQ(is_closed(1) ? "" : out, r.out);
    EXPECT_EQ(is_closed(2) ? "" : err, r.err);
}

// With standard error closed, the output's descriptor was once 2, and every
// message went into the output: a run stopped by a file-size limit left the
// existing output starting with "\nbig.png opened for writing". Now no file
// of the output's is a standard stream: it stays as it was.
TEST(PlainWrite, ClosedStandardStreamsNeverReachTheOutput)
{
    if (wrapper() != nullptr)
        GTEST_SKIP() << "valgrind reports on standard error and needs it open";
    const std::initializer_list<int> sets[] = {{2}, {0, 2}, {1, 2}, {0, 1, 2}, {1}, {0, 1}};
    for (std::initializer_list<int> closed : sets) {
        std::string which;
        for (int fd : closed)
            which += " " + std::to_string(fd);
        SCOPED_TRACE("closed:" + which);
        scoped_temp_dir dir;
        write_file(dir / "in.raw", four);
        write_file(dir / "in.png", "previous");
        run_result r = run_with_closed({"in.raw"}, dir.path, closed);
        EXPECT_EQ(0, r.status);
        expect_streams(r, closed, banner, loaded_four("in.raw") + written("in.png") + ok);
        expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535});
        EXPECT_EQ((std::vector<std::string>{"in.png", "in.raw"}), entries(dir.path));

        write_file(dir / "big.raw", big_input());
        write_file(dir / "big.png", "previous");
        run_options limited;
        limited.file_size_limit = 1024000;
        r = run_with_closed({"big.raw"}, dir.path, closed, limited);
        EXPECT_EQ(SIGXFSZ, r.signal);
        EXPECT_EQ("previous", read_file(dir / "big.png"));
        EXPECT_EQ((std::vector<std::string>{"big.png", "big.raw", "in.png", "in.raw"}),
                  entries(dir.path));
    }
}

// A user's "ulimit -n", low enough to run out on the output side, with the
// standard streams open and with two of them closed: the run writes the
// output, or ends with status 11 before anything has changed. Once an
// existing output was truncated and left empty, and a new one left empty.
TEST(PlainWrite, RunningOutOfDescriptorsChangesNothing)
{
    if (slowed())
        GTEST_SKIP() << "a wrapper or an emulator needs descriptors of its own under the limit";
    int failed = 0, succeeded = 0;
    for (std::initializer_list<int> closed : {std::initializer_list<int>{}, {0, 2}}) {
        for (rlim_t limit = 4; limit <= 10; limit++) {
            for (const char *output : {"in.png", "new.png"}) {
                SCOPED_TRACE(std::string(output) + ", ulimit -n " + std::to_string(limit) +
                             (closed.size() != 0 ? ", input and error closed" : ""));
                scoped_temp_dir dir;
                chmod(dir.path.c_str(), 0777);
                write_file(dir / "in.raw", four);
                write_file(dir / "in.png", "previous");
                run_options options;
                options.as_nobody = true;
                options.descriptor_limit = limit;
                run_result r = run_with_closed({"in.raw", output}, dir.path, closed, options);
                const bool is_new = std::string(output) == "new.png";
                if (r.status == 0) {
                    succeeded++;
                    expect_streams(r, closed, banner, loaded_four("in.raw") + written(output) + ok);
                    expect_png(dir / output, 2, 2, {0, 16384, 32768, 65535});
                } else {
                    failed++;
                    EXPECT_EQ(11, r.status);
                    const std::string end = "\n\nCannot write PNG!\n";
                    if (closed.size() == 0) {
                        ASSERT_LE(end.size(), r.err.size());
                        EXPECT_EQ(end, r.err.substr(r.err.size() - end.size())) << r.err;
                    }
                    EXPECT_EQ("previous", read_file(dir / "in.png"));
                }
                const std::vector<std::string> left =
                    is_new && r.status == 0 ? std::vector<std::string>{"in.png", "in.raw", "new.png"}
                                            : std::vector<std::string>{"in.png", "in.raw"};
                EXPECT_EQ(left, entries(dir.path));
            }
        }
    }
    EXPECT_GT(failed, 0) << "no limit was low enough to matter";
    EXPECT_GT(succeeded, 0) << "no limit was high enough to succeed";
}

// A 160 kB tmpfs whose inodes are all used, holding a 64 kB output, and
// TMPDIR the same: no temporary can be made, and the new image (131 kB)
// does not fit where the old one is. Once the old output was truncated and
// a piece of PNG left; now the run ends before anything has changed, with
// the message an open that fails gives.
TEST(PlainWrite, NoInodeForATemporaryKeepsTheOldOutput)
{
    if (wrapper() != nullptr)
        GTEST_SKIP() << "valgrind makes files of its own in TMPDIR, which has no inode left";
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs with few inodes needs root";
    scoped_temp_dir dir;
    undone_at_end undo;
    if (!mount_tmpfs(dir / "t", "size=160k,nr_inodes=8,mode=0777"))
        return;
    write_file(dir / "in.raw", noise(256 * 256));
    const std::string old(65536, 'o');
    write_file(dir / "t/out.png", old);
    int made = 0;
    for (;; made++) {
        int fd = open((dir / ("t/f" + std::to_string(made))).c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0) {
            ASSERT_EQ(ENOSPC, errno);
            break;
        }
        close(fd);
    }
    run_options options;
    options.env = {"TMPDIR=" + dir / "t"};
    run_result r = run_torvik({"in.raw", "t/out.png"}, dir.path, options);
    EXPECT_EQ(11, r.status);
    EXPECT_EQ(banner, r.out);
    EXPECT_EQ(opened("in.raw") + "\nAssuming image is square with side 256\n" + loading(256 * 256) +
                  "\nCannot open output file t/out.png\n\nCannot write PNG!\n",
              r.err);
    EXPECT_TRUE(old == read_file(dir / "t/out.png")) << "the old output changed";
    EXPECT_EQ((size_t)made + 1, entries(dir / "t").size()) << "a file was left";
}

// Sets or clears the append-only attribute (chattr +a) of a folder.
bool set_append_only(const std::string &folder, bool on)
{
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                (flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL,
                 ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (fd >= 0)
        close(fd);
    return done;
}

// An append-only folder on ext2, where a plain write works: there no name
// can be removed or replaced, so no temporary may be given one. An existing
// output is copied into (the same inode), a new one linked in; with unnamed
// temporaries and without them, nothing is left beside them. Once a
// complete temporary stayed beside a replaced output, and a new output
// failed, leaving an empty file and a temporary.
TEST(PlainWrite, AnAppendOnlyFolderKeepsNoTemporary)
{
    scoped_temp_dir dir;
    mounted_ext2 disk(dir, "disk");
    if (disk.folder.empty())
        GTEST_SKIP() << "no ext2 file system: " << disk.why;
    write_file(dir / "in.raw", four);
    for (const char *fault : {"", "no-tmpfile"}) {
        SCOPED_TRACE(*fault != '\0' ? fault : "unnamed temporaries");
        const std::string folder = dir / ("disk/" + std::string(*fault != '\0' ? "named" : "unnamed"));
        ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
        write_file(folder + "/old.png", "previous");
        struct stat before, after;
        ASSERT_EQ(0, stat((folder + "/old.png").c_str(), &before));
        if (!set_append_only(folder, true))
            GTEST_SKIP() << "cannot make a folder append-only here: " << strerror(errno);
        run_options options;
        options.env = {"TMPDIR=" + dir.path};
        if (*fault != '\0')
            options.env = {"TMPDIR=" + dir.path, "LD_PRELOAD=" TORVIK_FAULT_SHIM,
                           "TORVIK_FAULT=" + std::string(fault)};
#ifdef TORVIK_SANITIZED
        if (*fault != '\0')
            options.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
#endif
        for (const char *name : {"old.png", "new.png"}) {
            const std::string output = folder.substr(dir.path.size() + 1) + "/" + name;
            run_result r = run_torvik({"in.raw", output}, dir.path, options);
            EXPECT_EQ(0, r.status) << name;
            EXPECT_EQ(banner, r.out);
            EXPECT_EQ(loaded_four("in.raw") + written(output) + ok, r.err);
            expect_png(folder + "/" + name, 2, 2, {0, 16384, 32768, 65535});
        }
        EXPECT_EQ((std::vector<std::string>{"new.png", "old.png"}), entries(folder));
        ASSERT_EQ(0, stat((folder + "/old.png").c_str(), &after));
        EXPECT_EQ(before.st_ino, after.st_ino) << "the old output was not copied into";
        if (*fault == '\0') {
            // A new output's name made during the run: there it can neither
            // be replaced nor a temporary's name be removed, so the run fails
            // and leaves it.
            write_file(dir / "n.raw", noise(256 * 256));
            const std::string output = folder.substr(dir.path.size() + 1) + "/made.png";
            run_result r = run_torvik_during({"n.raw", output}, dir.path, options,
                                             "Writing PNG file ...",
                                             [&](pid_t) { write_file(folder + "/made.png", "another's"); });
            EXPECT_EQ(11, r.status);
            const std::string end = "\nCannot replace output file!: File exists\n\nCannot write PNG!\n";
            EXPECT_EQ(end, r.err.substr(r.err.size() - std::min(r.err.size(), end.size())));
            EXPECT_EQ("another's", read_file(folder + "/made.png"));
            EXPECT_EQ((std::vector<std::string>{"made.png", "new.png", "old.png"}), entries(folder));
            unlink((dir / "n.raw").c_str());
        }
        EXPECT_TRUE(set_append_only(folder, false));
    }
    EXPECT_EQ((std::vector<std::string>{"disk", "disk.img", "in.raw"}), entries(dir.path));
}

// Runs body in a child as nobody (uid and gid 65534, no other group) and
// returns whether it returned true.
bool as_nobody(const std::function<bool()> &body)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file of another user (uid 1) in nobody's group, writable by the group,
// with the given mode and a user.* and a security.* attribute.
void others_file(const std::string &path, mode_t mode)
{
    write_file(path, "previous");
    ASSERT_EQ(0, chown(path.c_str(), 1, 65534));
    ASSERT_EQ(0, chmod(path.c_str(), mode));
    if (setxattr(path.c_str(), "user.origin", "survey", 6, 0) != 0 ||
        setxattr(path.c_str(), "security.torvik", "x", 1, 0) != 0)
        skip("no user.* and security.* attributes here: " + std::string(strerror(errno)));
}

// A file's owner, group, mode (set-ID bits too) and extended attributes.
std::string state_of(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "missing";
    std::ostringstream state;
    state << "owner " << st.st_uid << ", group " << st.st_gid << ", mode " << std::oct
          << (st.st_mode & 07777) << ", attributes:";
    char names[1024];
    ssize_t n = listxattr(path.c_str(), names, sizeof names);
    std::vector<std::string> attributes;
    for (ssize_t at = 0; at < n; at += (ssize_t)strlen(names + at) + 1)
        attributes.push_back(names + at);
    std::sort(attributes.begin(), attributes.end());
    for (const std::string &a : attributes)
        state << " " << a;
    return state.str();
}

// Rows: what a plain write would leave, and nothing else.
std::vector<e2e_case> plain_write_rows()
{
    std::vector<e2e_case> rows;
    // Another user's file that nobody may write through the group: a plain
    // write (open with O_TRUNC, write) by nobody in the same place keeps the
    // file, its owner, group and attributes, and the kernel decides the
    // set-ID bits. Once the output became nobody's, lost its security.*
    // attribute and kept set-ID bits a write clears.
    const struct {
        const char *what;
        mode_t mode;
    } modes[] = {
        {"another user's file written by its group", 0664},
        {"another user's file written by its group, set-group-ID", 02664},
        {"another user's file written by its group, set-group-ID and group-executable", 02674},
        {"another user's file written by its group, set-user-ID and set-group-ID", 06774},
    };
    for (const auto &m : modes) {
        const mode_t mode = m.mode;
        rows.push_back(
            row(m.what,
                [=](const scoped_temp_dir &dir) {
                    if (!as_root("give the output another owner (chown) and run as nobody"))
                        return;
                    chmod(dir.path.c_str(), 0777);
                    write_file(dir / "in.raw", four);
                    chmod((dir / "in.raw").c_str(), 0644);
                    others_file(dir / "in.png", mode);
                    struct stat st;
                    ASSERT_EQ(0, stat((dir / "in.png").c_str(), &st));
                    write_file(dir / "inode", std::to_string(st.st_ino));
                },
                {"in.raw"}, 0, banner, loaded_four("in.raw") + written("in.png") + ok,
                [=](const scoped_temp_dir &dir) {
                    expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535});
                    struct stat st;
                    ASSERT_EQ(0, stat((dir / "in.png").c_str(), &st));
                    EXPECT_EQ(read_file(dir / "inode"), std::to_string(st.st_ino));
                    others_file(dir / "plain.png", mode);
                    const std::string png = read_file(dir / "in.png");
                    ASSERT_TRUE(as_nobody([&] {
                        int fd = open((dir / "plain.png").c_str(), O_WRONLY | O_TRUNC);
                        bool done = fd >= 0 && write(fd, png.data(), png.size()) == (ssize_t)png.size();
                        return close(fd) == 0 && done;
                    }));
                    EXPECT_EQ(state_of(dir / "plain.png"), state_of(dir / "in.png"));
                    leaves({"in.png", "in.raw", "inode", "plain.png"})(dir);
                })
                .as_nobody());
    }
    // Memory running out while the clean-up signals are held, for a new
    // output whose name does not fit in a string's own storage, and one
    // reached through a link to a missing file (the one new output the
    // open makes): nothing is allocated there. Once the run ended with
    // status 8 and left an empty file.
    const std::string long_png = "a-rather-long-output-name.png";
    // (With an unnamed temporary a new output holds no signals at all; a
    // named one is made with them held.)
    rows.push_back(row("no memory while the signals are held, a new output of a long name",
                       input(four), {"in.raw", long_png}, 0, banner,
                       loaded_four("in.raw") + written(long_png) + ok, leaves({"in.raw", long_png}))
                       .fault("no-tmpfile+no-memory-while-blocked"));
    rows.push_back(
        row("no memory while the signals are held, a link of a long name to a missing file",
            [=](const scoped_temp_dir &dir) {
                write_file(dir / "in.raw", four);
                mkdir((dir / "a-rather-long-folder-name").c_str(), 0755);
                ASSERT_EQ(0, symlink("a-rather-long-folder-name/missing.png", (dir / long_png).c_str()));
            },
            {"in.raw", long_png}, 0, banner, loaded_four("in.raw") + written(long_png) + ok,
            [=](const scoped_temp_dir &dir) {
                expect_png(dir / "a-rather-long-folder-name/missing.png", 2, 2, {0, 16384, 32768, 65535});
                EXPECT_EQ(std::vector<std::string>{"missing.png"}, entries(dir / "a-rather-long-folder-name"));
            })
            .fault("no-memory-while-blocked"));
    return rows;
}

// Eight runs of one user writing one new output at once, each its own
// image: each ends with status 0, and the output is one of the images whole
// (the last to be renamed in), with nothing left beside it. The first links
// its file in; each later one finds the name made and replaces it by a
// rename, as a plain write in turn would replace the other's bytes, never
// writing into the file another run made.
TEST(PlainWrite, RunsSideBySideOnOneNewOutputLeaveOneWholeImage)
{
    const int count = 8;
    scoped_temp_dir dir, alone;
    std::vector<std::string> pngs;
    for (int i = 0; i < count; i++) {
        std::string bytes = noise(256 * 256);
        const std::string mark = float_bytes({(float)i / count});
        bytes.replace(0, mark.size(), mark);
        const std::string input = "in" + std::to_string(i) + ".raw";
        write_file(dir / input, bytes);
        write_file(alone / input, bytes);
        ASSERT_EQ(0, run_torvik({input, "out.png"}, alone.path).status);
        pngs.push_back(read_file(alone / "out.png"));
    }
    std::vector<pid_t> runs;
    std::vector<FILE *> streams;
    for (int i = 0; i < count; i++) {
        streams.push_back(tmpfile());
        runs.push_back(start_torvik({"in" + std::to_string(i) + ".raw", "out.png"}, dir.path, {},
                                    fileno(streams.back()), fileno(streams.back())));
    }
    for (int i = 0; i < count; i++) {
        run_result r;
        wait_for(runs[i], &r);
        const std::string said = read_stream(streams[i]);  // and closed
        EXPECT_EQ(0, r.status) << said;
    }
    const std::string out = read_file(dir / "out.png");
    EXPECT_NE(pngs.end(), std::find(pngs.begin(), pngs.end(), out))
        << "out.png is none of the images whole";
    EXPECT_EQ(count + 1, (int)entries(dir.path).size()) << "something was left beside it";
}

// What the output's owner changes while a run writes it stays, as after a
// plain write, which writes the file as it is by then: a mode that takes
// others' access away, an ACL entry removed, an attribute, a second name,
// (as root) another group;
// also where the file system keeps times in whole seconds (ext4 with small
// inodes), where the change comes within the second of the open. Once the
// run renamed over it a temporary with the mode, ACL and names of the open,
// giving back what was taken away and leaving the new name the old image.
TEST(PlainWrite, WhatTheOwnerChangesDuringTheRunStays)
{
    struct change {
        const char *what, *command;
    };
    std::vector<change> changes = {
        {"chmod go-r", "chmod go-r out.png"},
        {"setfacl -x", "setfacl -x u:nobody out.png"},
        {"setfattr", "setfattr -n user.note -v checked out.png"},
        {"ln", "ln out.png other.png"},
    };
    if (geteuid() == 0)
        changes.push_back({"chgrp", "chgrp 65534 out.png"});
    scoped_temp_dir dir;
    write_file(dir / "big.raw", big_input());
    std::vector<std::string> places = {dir.path};
    mounted_image seconds(dir / "ext4.img", dir / "disk", "mkfs.ext4 -q -F -I 128", 64 << 20);
    if (!seconds.folder.empty())
        places.push_back(seconds.folder);
    for (const std::string &place : places) {
        for (const auto &change : changes) {
            SCOPED_TRACE(std::string(change.what) + (place == dir.path ? "" : ", times in seconds"));
            const std::string run = place + "/run", plain = place + "/plain";
            for (const std::string &d : {run, plain}) {
                ASSERT_EQ(0, mkdir(d.c_str(), 0755));
                write_file(d + "/out.png", "previous");
                chmod((d + "/out.png").c_str(), 0644);
                if (!shell("setfacl -m u:nobody:rw " + d + "/out.png"))
                    return;
            }
            run_result r = run_torvik_during({dir / "big.raw", "out.png"}, run, {},
                                             "Writing PNG file ...", [&](pid_t) {
                                                 EXPECT_TRUE(shell("cd " + run + " && " + change.command));
                                             });
            EXPECT_EQ(0, r.status) << r.err;
            expect_png(run + "/out.png", 2048, 2048, {});
            // The reference: the change, then a plain write of the same bytes.
            ASSERT_TRUE(shell("cd " + plain + " && " + change.command));
            const std::string png = read_file(run + "/out.png");
            int fd = open((plain + "/out.png").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_LE(0, fd);
            ASSERT_EQ((ssize_t)png.size(), write(fd, png.data(), png.size()));
            close(fd);
            EXPECT_EQ(state_of(plain + "/out.png"), state_of(run + "/out.png"));
            EXPECT_EQ(acl_of(plain + "/out.png"), acl_of(run + "/out.png"));
            EXPECT_EQ(entries(plain), entries(run));
            if (file_exists(run + "/other.png")) {
                EXPECT_TRUE(png == read_file(run + "/other.png")) << "the new name keeps the old image";
            }
            shell("rm -rf " + run + " " + plain);
        }
    }
    if (seconds.folder.empty())
        GTEST_SKIP() << "tried only where times have nanoseconds: " << seconds.why;
}

class PlainWriteRow : public EndToEnd {};

TEST_P(PlainWriteRow, LeavesWhatAPlainWriteWould)
{
    run_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Runs, PlainWriteRow, ::testing::ValuesIn(plain_write_rows()), case_name);


// ---- Another local user: what a second user who shares the output's folder
// can do to a run, beside what a plain write would let them.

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
                _exit(126);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(to[0]);
        close(from[1]);
        input = to[1];
        output = fdopen(from[0], "r");
    }
    // Whether it said it is ready.
    bool ready()
    {
        char line[64] = "";
        return output != nullptr && fgets(line, sizeof line, output) != nullptr &&
               std::string(line) == "ready\n";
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
                    ASSERT_TRUE(r.ready());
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
            ASSERT_TRUE(r.ready());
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

// ---- What a replaced output keeps: what a plain write keeps, since it keeps
// the inode: its owner and mode, set-ID bits where the writer keeps them,
// its ACL and other extended attributes, its inode flags (chattr) and its
// fsxattr (the project ID, extent-size hints), on the file systems that have
// them; where the temporary cannot be given one of them, the image is copied
// into the output instead.

// Everything of that of the file at path, values included; not the
// extended flags that the file system keeps by itself: "has attributes",
// and XFS's "preallocated", which a copy-in's reservation sets.
std::string kept_state(const std::string &path)
{
    std::ostringstream state;
    state << state_of(path) << ";";
    char names[1024];
    ssize_t n = listxattr(path.c_str(), names, sizeof names);
    std::vector<std::string> attributes;
    for (ssize_t at = 0; at < n; at += (ssize_t)strlen(names + at) + 1)
        attributes.push_back(names + at);
    std::sort(attributes.begin(), attributes.end());
    for (const std::string &a : attributes) {
        char value[256];
        ssize_t size = getxattr(path.c_str(), a.c_str(), value, sizeof value);
        state << " " << a << "=" << (size < 0 ? "?" : std::string(value, (size_t)size));
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    struct fsxattr fsx = {};
    state << std::hex << "; flags ";
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0)
        state << flags;
    state << ", extended flags ";
    if (fd >= 0 && ioctl(fd, FS_IOC_FSGETXATTR, &fsx) == 0)
        state << (fsx.fsx_xflags & ~(FS_XFLAG_HASATTR | FS_XFLAG_PREALLOC)) << ", extent size " << std::dec << fsx.fsx_extsize << ", project "
              << fsx.fsx_projid << ", copy-on-write extent size " << fsx.fsx_cowextsize;
    if (fd >= 0)
        close(fd);
    return state.str();
}

// The file system made by mkfs in an image of size bytes, mounted on
// dir/disk until the case's end.
bool mount_disk(const scoped_temp_dir &dir, const std::string &mkfs, long long size)
{
    auto disk = std::make_shared<mounted_image>(dir / "disk.img", dir / "disk", mkfs, size);
    if (disk->folder.empty())
        return skip(disk->why);
    at_end([disk]() mutable { disk.reset(); });
    return true;
}

// disk/out.png and disk/plain.png, two files alike ("previous", made by
// whoever runs the tests, in folder under disk), each given what command
// gives a file named X (as "chattr +d X") before and after its bytes; out.png's
// inode noted. Where the row needs the fsxattr (fsxattr true), it skips
// where the call does not reach the file system (qemu-user does not pass
// FS_IOC_FSGETXATTR on, so torvik there sees none to keep).
folder_step alike_on(const std::string &mkfs, long long size, const std::string &folder,
                     const std::string &before, const std::string &after, bool fsxattr = false)
{
    return [=](const scoped_temp_dir &dir) {
        write_file(dir / "in.raw", four);
        if (!mount_disk(dir, mkfs, size))
            return;
        const std::string place = dir / ("disk/" + folder);
        if (!folder.empty())
            mkdir(place.c_str(), 0755);
        for (const char *name : {"out.png", "plain.png"}) {
            const std::string file = place + "/" + name;
            auto with = [&](const std::string &command) {
                std::string c = command;
                for (size_t at; (at = c.find(" X")) != std::string::npos;)
                    c.replace(at, 2, " '" + file + "'");
                return c.empty() || shell(c);
            };
            write_file(file, "");
            if (!with(before))
                return;
            write_file(file, "previous");
            if (!with(after))
                return;
        }
        struct stat st;
        ASSERT_EQ(0, stat((place + "/out.png").c_str(), &st));
        write_file(dir / "inode", std::to_string(st.st_ino));
        int fd = open((place + "/out.png").c_str(), O_RDONLY | O_CLOEXEC);
        struct fsxattr fsx;
        bool reaches = fd >= 0 && ioctl(fd, FS_IOC_FSGETXATTR, &fsx) == 0;
        int error = errno;
        if (fd >= 0)
            close(fd);
        if (fsxattr && !reaches)
            skip("the fsxattr does not reach the file system here: " + std::string(strerror(error)));
    };
}

// out.png in folder under disk is the new PNG and keeps all that plain.png
// keeps through a plain write of the same bytes; replaced by a rename, or
// copied into where copied says so.
folder_step kept_as_by_a_plain_write(const std::string &folder, bool copied)
{
    return [=](const scoped_temp_dir &dir) {
        const std::string place = dir / ("disk/" + folder);
        expect_png(place + "/out.png", 2, 2, {0, 16384, 32768, 65535});
        const std::string png = read_file(place + "/out.png");
        int fd = open((place + "/plain.png").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_LE(0, fd);
        ASSERT_EQ((ssize_t)png.size(), write(fd, png.data(), png.size()));
        close(fd);
        EXPECT_EQ(kept_state(place + "/plain.png"), kept_state(place + "/out.png"));
        struct stat st;
        ASSERT_EQ(0, stat((place + "/out.png").c_str(), &st));
        EXPECT_EQ(copied, read_file(dir / "inode") == std::to_string(st.st_ino))
            << (copied ? "replaced by a rename" : "copied into, not replaced by a rename");
        std::vector<std::string> names = entries(place);
        names.erase(std::remove(names.begin(), names.end(), "lost+found"), names.end());
        EXPECT_EQ((std::vector<std::string>{"out.png", "plain.png"}), names);
    };
}

std::vector<e2e_case> kept_rows()
{
    const std::string ext4 = "mkfs.ext4 -q -F", btrfs = "mkfs.btrfs -q -f --mixed",
                      xfs = "mkfs.xfs -q -f";
    auto written_to = [](const std::string &output) {
        return loaded_four("in.raw") + written(output) + ok;
    };
    return {
        // Once a rename lost them: "--S---dA------e---" became "--------------e---".
        safe_write_row("ext4: no-dump, no-atime and synchronous flags and an attribute",
                       alike_on(ext4, 4 << 20, "", "", "chattr +d +A +S X && setfattr -n user.origin -v survey X"),
                       {"in.raw", "disk/out.png"}, 0, written_to("disk/out.png"),
                       kept_as_by_a_plain_write("", false)),
        // Once lost, and the next copy-in of the file was refused.
        safe_write_row("btrfs: the no-copy-on-write flag", alike_on(btrfs, 16 << 20, "", "chattr +C X", ""),
                       {"in.raw", "disk/out.png"}, 0, written_to("disk/out.png"),
                       kept_as_by_a_plain_write("", false)),
        // Once the project ID became 0: the file left its project's quota.
        safe_write_row("XFS: the project ID and the extent-size hint",
                       alike_on(xfs, 300 << 20, "", "chattr -p 42 X && xfs_io -c 'extsize 1m' X", "", true),
                       {"in.raw", "disk/out.png"}, 0, written_to("disk/out.png"),
                       kept_as_by_a_plain_write("", false)),
        // Where the temporary cannot be given a flag or the fsxattr (the user
        // may not set them: both calls refused, since each sets the flags
        // that the other shows), the output is copied into and keeps them.
        safe_write_row("ext4: flags that the temporary cannot be given",
                       alike_on(ext4, 4 << 20, "", "", "chattr +d +A +S X", true),
                       {"in.raw", "disk/out.png"}, 0, written_to("disk/out.png"),
                       kept_as_by_a_plain_write("", true))
            .fault("flags-set-refused+fsx-set-refused"),
        safe_write_row("XFS: a project ID that the temporary cannot be given",
                       alike_on(xfs, 300 << 20, "", "chattr -p 42 X", "", true),
                       {"in.raw", "disk/out.png"}, 0, written_to("disk/out.png"),
                       kept_as_by_a_plain_write("", true))
            .fault("fsx-set-refused"),
        // A folder whose new files take its project, 7: the output of project
        // 42 there cannot be replaced (EXDEV), and is copied into.
        safe_write_row(
            "XFS: an output of another project in a project-inherit folder",
            [=](const scoped_temp_dir &dir) {
                alike_on(xfs, 300 << 20, "p", "", "chattr -p 42 X", true)(dir);
                if (!::testing::Test::IsSkipped())
                    shell("chattr +P -p 7 " + dir / "disk/p");
            },
            {"in.raw", "disk/p/out.png"}, 0, written_to("disk/p/out.png"),
            kept_as_by_a_plain_write("p", true)),
        // A FUSE file system that refuses every chmod: the temporary, made
        // 0600, cannot take the output's mode, so the output is copied into.
        // Once it was renamed over the output with the mode less the umask.
        safe_write_row(
            "a file system that refuses chmod",
            [](const scoped_temp_dir &dir) {
                write_file(dir / "in.raw", four);
                mkdir((dir / "real").c_str(), 0755);
                write_file(dir / "real/out.png", "previous");
                chmod((dir / "real/out.png").c_str(), 0664);
                mount_fuse("bindfs --chmod-deny " + dir / "real" + " " + dir / "seen", dir / "seen");
            },
            {"in.raw", "seen/out.png"}, 0, written_to("seen/out.png"),
            [](const scoped_temp_dir &dir) {
                expect_png(dir / "seen/out.png", 2, 2, {0, 16384, 32768, 65535});
                EXPECT_EQ(0664u, mode_of(dir / "real/out.png"));
                EXPECT_EQ(std::vector<std::string>{"out.png"}, entries(dir / "real"));
            }),
        // In a folder whose default ACL names nobody, the temporary is made
        // with that ACL, which goes: the output ends with its own (none), and
        // is replaced whole by a rename.
        safe_write_row(
            "a replaced output in a folder with a default ACL",
            [](const scoped_temp_dir &dir) {
                write_file(dir / "in.raw", four);
                mkdir((dir / "shared").c_str(), 0755);
                write_file(dir / "shared/out.png", "previous");
                chmod((dir / "shared/out.png").c_str(), 0644);
                struct stat st;
                ASSERT_EQ(0, stat((dir / "shared/out.png").c_str(), &st));
                write_file(dir / "inode", std::to_string(st.st_ino));
                shell("setfacl -d -m u:nobody:rw " + dir / "shared");
            },
            {"in.raw", "shared/out.png"}, 0, written_to("shared/out.png"),
            [](const scoped_temp_dir &dir) {
                expect_png(dir / "shared/out.png", 2, 2, {0, 16384, 32768, 65535});
                EXPECT_EQ("", acl_of(dir / "shared/out.png"));
                EXPECT_EQ(0644u, mode_of(dir / "shared/out.png"));
                struct stat st;
                ASSERT_EQ(0, stat((dir / "shared/out.png").c_str(), &st));
                EXPECT_NE(read_file(dir / "inode"), std::to_string(st.st_ino))
                    << "copied into, not replaced by a rename";
            }),
        // Root rewriting another user's set-user-ID and set-group-ID file: a
        // plain write keeps both bits (root may), and so does the rename.
        safe_write_row(
            "root replacing another user's set-ID file",
            [](const scoped_temp_dir &dir) {
                if (!as_root("give the output another owner (chown)"))
                    return;
                write_file(dir / "in.raw", four);
                for (const char *name : {"in.png", "plain.png"}) {
                    write_file(dir / name, "previous");
                    ASSERT_EQ(0, chown((dir / name).c_str(), 1, 1));
                    ASSERT_EQ(0, chmod((dir / name).c_str(), 06755));
                }
                struct stat st;
                ASSERT_EQ(0, stat((dir / "in.png").c_str(), &st));
                write_file(dir / "inode", std::to_string(st.st_ino));
            },
            {"in.raw"}, 0, written_to("in.png"),
            [](const scoped_temp_dir &dir) {
                expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535});
                const std::string png = read_file(dir / "in.png");
                int fd = open((dir / "plain.png").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                ASSERT_LE(0, fd);
                ASSERT_EQ((ssize_t)png.size(), write(fd, png.data(), png.size()));
                close(fd);
                EXPECT_EQ(kept_state(dir / "plain.png"), kept_state(dir / "in.png"));
                struct stat st;
                ASSERT_EQ(0, stat((dir / "in.png").c_str(), &st));
                EXPECT_EQ(06755u, st.st_mode & 07777);
                EXPECT_NE(read_file(dir / "inode"), std::to_string(st.st_ino))
                    << "copied into, not replaced by a rename";
            }),
        // An ordinary user's own file with a security.* attribute that root
        // set and the user cannot set again: copied into, it keeps it. Once
        // a rename lost it.
        safe_write_row(
            "a security attribute the user cannot set again",
            [](const scoped_temp_dir &dir) {
                if (!as_root("set a security.* attribute and run as nobody"))
                    return;
                chmod(dir.path.c_str(), 0777);
                write_file(dir / "in.raw", four);
                chmod((dir / "in.raw").c_str(), 0644);
                write_file(dir / "in.png", "previous");
                ASSERT_EQ(0, chown((dir / "in.png").c_str(), 65534, 65534));
                if (setxattr((dir / "in.png").c_str(), "security.torvik", "x", 1, 0) != 0)
                    skip("no security.* attributes here: " + std::string(strerror(errno)));
            },
            {"in.raw"}, 0, written_to("in.png"),
            [](const scoped_temp_dir &dir) {
                expect_png(dir / "in.png", 2, 2, {0, 16384, 32768, 65535});
                char value[8];
                EXPECT_EQ(1, getxattr((dir / "in.png").c_str(), "security.torvik", value, sizeof value));
                leaves({"in.png", "in.raw"})(dir);
            })
            .as_nobody(),
    };
}

INSTANTIATE_TEST_SUITE_P(Kept, EndToEnd, ::testing::ValuesIn(kept_rows()), case_name);

}  // namespace

// --- Copy-on-write disks -------------------------------------------------------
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

// Fills the file system of folder, with blocks reserved (fallocate) and
// not written, until about leave bytes are free.
void fill_disk(const std::string &folder, off_t leave)
{
    sync();
    struct statfs fs;
    ASSERT_EQ(0, statfs(folder.c_str(), &fs));
    const off_t free_bytes = (off_t)fs.f_bavail * (off_t)fs.f_bsize;
    ASSERT_GT(free_bytes, leave);
    int fd = open((folder + "/fill").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, fallocate(fd, 0, 0, free_bytes - leave)) << strerror(errno);
    close(fd);
    sync();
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
            const std::string options = "lowerdir=" + dir / "lower" + ",upperdir=" + top +
                                        ",workdir=" + dir / "btrfs/work";
            if (mount("overlay", seen.c_str(), "overlay", 0, options.c_str()) != 0) {
                skip("cannot mount an overlayfs here: " + std::string(strerror(errno)));
                return;
            }
            at_end([=] { umount2(seen.c_str(), MNT_DETACH); });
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
                    ASSERT_TRUE(as_nobody([&] {
                        int fd = open((shared + "/plain.png").c_str(), O_WRONLY | O_TRUNC);
                        bool written = fd >= 0 && write(fd, png.data(), png.size()) == (ssize_t)png.size();
                        return close(fd) == 0 && written;
                    }));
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
    // device is taken for a disk.
    for (const char *fault : {"", "no-sys"}) {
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
