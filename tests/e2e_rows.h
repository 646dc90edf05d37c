// What the end-to-end tests share: torvik's messages as a run prints them,
// the inputs they convert, a table's row (e2e_case) and its builders, the
// steps that set a case's folder up and check what a run left there, and
// run_case, which runs a row and checks everything it names. The suites
// are in the e2e_*_test.cpp files; EndToEnd, the suite of rows, is
// instantiated by several of them.
#ifndef TORVIK_E2E_ROWS_H
#define TORVIK_E2E_ROWS_H

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

// What torvik prints: its banner (first on standard output), its usage,
// the warnings and error of a size that does not fit, the end of a run
// that went well.
extern const std::string banner, usage, width_warning, height_warning, mismatch, ok;

std::string opened(const std::string &name);
// The progress lines showing the given percentages, and their end.
std::string progress(std::initializer_list<int> percents);
// The progress lines of loading count elements, and their end.
std::string loading(int64_t count);
std::string written(const std::string &name);
// What a run prints up to the end of loading the four-element input four.
std::string loaded_four(const std::string &name);

// Inputs: four values (0, 0.25, 0.5 and 1: a 2 x 2 image) and nine.
extern const std::string four, nine;
// count values of noise: an image that does not compress.
std::string noise(size_t count);
// 2048 x 2048 values of noise, whose encode takes long enough to be
// interrupted.
const std::string &big_input();
// A file of the given length that reads as zeros, without using the disk.
void sparse_file(const std::string &path, off_t length);

// The PNG at path decodes, width x height, with these samples if any are
// given.
void expect_png(const std::string &path, uint32_t width, uint32_t height,
                const std::vector<uint16_t> &samples);
// The raw ACL of path ("" for none).
std::string acl_of(const std::string &path);
// The names of the extended attributes of path, sorted.
std::vector<std::string> attribute_names(const std::string &path);
// A file's owner, group, mode (set-ID bits too) and extended attributes.
std::string state_of(const std::string &path);
// A plain write of bytes over the file at path (open with O_TRUNC, write,
// close) by nobody, in a child: "" when all was written, else what failed.
std::string plain_write_as_nobody(const std::string &path, const std::string &bytes);

// True when the tests run as root; else marks the case skipped, saying
// what of its set-up needs root, and returns false for the caller to stop.
bool as_root(const std::string &what);
// Runs a shell command of the setup (setfacl, mkfs.fat); skips when it fails.
bool shell(const std::string &command);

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
    // Faults injected through the output layer's table of system calls, as
    // TORVIK_FAULTS of torvik_faults (system_call_faults.h), which then runs
    // in torvik's place: "fsync#1=EIO", "openat~O_TMPFILE=EOPNOTSUPP",
    // joined by "+". Each must fire (torvik_faults records it), or the row
    // fails.
    std::string faults = "";
    // A signal sent once "Writing PNG file ..." is on standard error: the
    // run must end by it, and err is then what was printed up to it.
    int sent_signal = 0;
    // A signal the run ends by without being sent one (from a fault or a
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
             std::string out, std::string err, folder_step check);
// A row whose run prints the banner on standard output: the rest by name.
e2e_case safe_write_row(const char *what, folder_step setup, std::vector<std::string> args,
                        int status, std::string err, folder_step check);

// The input bytes as the file name in the case's folder.
folder_step input(const std::string &bytes, const std::string &name = "in.raw");
extern const folder_step nothing;
// The folder holds exactly these names afterwards.
folder_step leaves(std::vector<std::string> names);

void PrintTo(const e2e_case &c, std::ostream *os);

// Runs the row in a fresh folder (the set-up undone at its end) and checks
// the run's status, signal, streams, the faults that fired and the folder.
void run_case(const e2e_case &c);

// The row's what, as a test's name.
std::string case_name(const ::testing::TestParamInfo<e2e_case> &info);

// The table of runs: its test, PrintsExitsAndLeavesFiles, runs a row; each
// table of rows instantiates it (Runs, Kept, CopyOnWrite).
class EndToEnd : public ::testing::TestWithParam<e2e_case> {};

#endif
