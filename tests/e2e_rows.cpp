// The end-to-end tests' messages, inputs, rows and their run; see e2e_rows.h.
#include "e2e_rows.h"
#include "e2e_harness.h"
#include "filesystems.h"
#include "version.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

// Builds the expected text, the inputs and the folder steps that end-to-end rows are made of, and
// runs such a row. Setup fills a temporary folder, torvik runs in it, and its status, signal and
// streams are compared before the row's check looks at the files. Expected output is joined from
// fragments, so the newlines at their ends matter. The strings are namespace-scope objects: other
// source files may read them from a running test, but not while initialising globals of their own.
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

// Neither warning ends its line, because the text that follows in a row, opened(), starts with a
// newline.
const std::string width_warning = "\nWARNING : Width not specified. Assuming the image is square.";
const std::string height_warning = "\nWARNING : Height not specified. Assuming the image is square.";
// Has no final newline, so a row can append the square hint or let the expected text end here.
const std::string mismatch = "\nERROR: Height and width do not match file size";

std::string opened(const std::string &name)
{
    return "\n" + name + " opened for reading\n";
}

std::string progress(std::initializer_list<int> percents)
{
    return loading_progress(percents) + "\rLoading image DONE";
}

std::string written(const std::string &name)
{
    return "\n" + name + " opened for writing\nWriting PNG file ...\rWriting PNG file DONE\n";
}

const std::string ok = "\nEverything went OK!\n\n";

// Element k of four is announced at k * 100 / 4 percent, hence 0, 25, 50 and 75; DONE comes where
// 100 would.
std::string loaded_four(const std::string &name)
{
    return opened(name) + "\nAssuming image is square with side 2\n" + progress({0, 25, 50, 75});
}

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
    // A decode error ends the check here, so the fields of a failed read are not compared.
    ASSERT_EQ("", png.error) << path;
    EXPECT_EQ(width, png.width);
    EXPECT_EQ(height, png.height);
    if (!samples.empty()) {
        EXPECT_EQ(samples, png.samples);
    }
}

// Returns a typed e2e_case, so that a builder such as fault() can be called on it inside a table,
// which a bare braced list does not allow. The fields after check keep their defaults.
e2e_case row(const char *what, folder_step setup, std::vector<std::string> args, int status,
             std::string out, std::string err, folder_step check)
{
    return {what,           std::move(setup), std::move(args), status,
            std::move(out), std::move(err),   std::move(check)};
}

folder_step input(const std::string &bytes, const std::string &name)
{
    // Captures by copy, since the step runs long after the arguments of input() are gone.
    return [=](const scoped_temp_dir &dir) { write_file(dir / name, bytes); };
}

// A row without a step needs this callable: an empty std::function would throw when run_case calls
// it.
const folder_step nothing = [](const scoped_temp_dir &) {};

folder_step leaves(std::vector<std::string> names)
{
    // Lets a row list the names in any order. The whole lists are compared, so an extra file fails
    // the row just as a missing one does.
    std::sort(names.begin(), names.end());
    return [=](const scoped_temp_dir &dir) { EXPECT_EQ(names, entries(dir.path)); };
}

const std::string four = float_bytes({0.0f, 0.25f, 0.5f, 1.0f});
const std::string nine = float_bytes(std::vector<float>(9, 0.5f));

std::string loading(int64_t count)
{
    return loading_progress_of(count) + "\rLoading image DONE";
}

const std::string &big_input()
{
    // Made on the first call and then shared by reference: 4,194,304 floats, or 16 MiB, are not
    // generated again for each row.
    static const std::string bytes = [] {
        std::vector<float> values(2048 * 2048);
        uint32_t x = 2026;
        for (float &v : values) {
            x = x * 1664525u + 1013904223u;
            // The upper 24 bits of x fit a float's precision exactly, and 16777216 is 2^24, so v
            // lies in 0 <= v < 1 and causes no overflow warning.
            v = (float)(x >> 8) / 16777216.0f;
        }
        return float_bytes(values);
    }();
    return bytes;
}

bool as_root(const std::string &what)
{
    return geteuid() == 0 || skip("needs root to " + what);
}

bool shell(const std::string &command)
{
    if (system((command + " >/dev/null 2>&1").c_str()) != 0)
        return skip("the command failed (is its package installed?): " + command);
    return true;
}

std::string acl_of(const std::string &path)
{
    char value[256];
    ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", value, sizeof value);
    // The value is binary and may hold zero bytes, so its length comes from n and not from a
    // terminator.
    return n < 0 ? "" : std::string(value, (size_t)n);
}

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

e2e_case safe_write_row(const char *what, folder_step setup, std::vector<std::string> args,
                        int status, std::string err, folder_step check)
{
    return row(what, std::move(setup), std::move(args), status, banner, std::move(err),
               std::move(check));
}

std::vector<std::string> attribute_names(const std::string &path)
{
    char names[1024];
    ssize_t n = listxattr(path.c_str(), names, sizeof names);
    std::vector<std::string> attributes;
    // The names lie end to end, each with its own terminator: for "user.a" and "user.b", n is 14
    // and at goes 0, 7, 14. A failed call gives -1, and the list stays empty.
    for (ssize_t at = 0; at < n; at += (ssize_t)strlen(names + at) + 1)
        attributes.push_back(names + at);
    std::sort(attributes.begin(), attributes.end());
    return attributes;
}

std::string state_of(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "missing";
    std::ostringstream state;
    // std::oct stays in force on the stream, so the decimal owner and group have to come before
    // it. The mask drops the file type: 0100644 prints as 644.
    state << "owner " << st.st_uid << ", group " << st.st_gid << ", mode " << std::oct
          << (st.st_mode & 07777) << ", attributes:";
    for (const std::string &a : attribute_names(path))
        state << " " << a;
    return state.str();
}

std::string plain_write_as_nobody(const std::string &path, const std::string &bytes)
{
    return in_child(
        [&]() -> std::string {
            // No O_CREAT here: a missing file is reported as an error and not made.
            int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
            if (fd < 0)
                return "cannot open " + path + ": " + strerror(errno);
            bool whole = write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
            // close stands first in the condition so that it runs after a short write too.
            if (close(fd) != 0 || !whole)
                return "cannot write " + path + ": " + strerror(errno);
            return "";
        },
        true);
}

// GoogleTest finds this function by the argument's type; without it, a failing row would be shown
// as raw bytes.
void PrintTo(const e2e_case &c, std::ostream *os)
{
    *os << c.what;
}

void run_case(const e2e_case &c)
{
    if (c.address_space != 0 && !can_limit_address_space())
        GTEST_SKIP() << "no address-space limit under a sanitizer or a wrapper";
    scoped_temp_dir dir;
    undone_at_end undo;  // before dir goes: mounts and settings the setup made
    c.setup(dir);
    // A skip inside the setup returns only from the setup itself, so the flag has to be tested
    // before torvik is started.
    if (::testing::Test::IsSkipped())
        return;  // the setup said why
    run_options options;
    options.as_nobody = c.nobody;
    options.address_limit = c.address_space;
    options.file_size_limit = c.file_size;
    // Where torvik_faults records each rule that acted: a row that names a
    // fault holds nothing of it unless it fired; and every call through its
    // table, shown where the row fails.
    FILE *fired = nullptr, *calls = nullptr;
    if (!c.faults.empty()) {
        fired = tmpfile();
        calls = tmpfile();
        ASSERT_NE(nullptr, fired);
        ASSERT_NE(nullptr, calls);
        options.faults = true;
        // The logs are passed as descriptor numbers, which mean something to the child only
        // because it inherits both files open.
        options.env = {"TORVIK_FAULTS=" + c.faults,
                       "TORVIK_FAULT_LOG=" + std::to_string(fileno(fired)),
                       "TORVIK_CALL_LOG=" + std::to_string(fileno(calls))};
    }
    const std::vector<std::string> before = entries(dir.path);
    run_result r = c.sent_signal != 0
                       ? interrupt_torvik(c.args, dir.path, options, "Writing PNG file ...",
                                          c.sent_signal)
                       : run_torvik(c.args, dir.path, options);
    // Limited to rows that end by a signal; in other rows such lines stay in r.err and fail the
    // comparison below.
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
    // With neither signal set this expects 0, so a run that dies unexpectedly fails here.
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
    // Comes after the row's check, so that a failure found in the folder also prints the calls.
    if (calls != nullptr && ::testing::Test::HasFailure())
        printf("the calls through the table:\n%s", read_stream(calls).c_str());
}

std::string case_name(const ::testing::TestParamInfo<e2e_case> &info)
{
    std::string name;
    // Test names may hold only letters, digits and underscores: "height 2^31" becomes
    // "height_2_31". Two rows of one table must therefore differ in more than punctuation.
    for (const char *p = info.param.what; *p; p++)
        name += isalnum((unsigned char)*p) ? *p : '_';
    return name;
}
