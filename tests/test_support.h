// Helpers shared by the tests: temporary folders, files, captured streams,
// float inputs, the loader's progress text, a child that reports in words,
// a PNG reader that checks files independently of the writer, and the fuzz
// targets' check. The file systems the tests mount are in filesystems.h.
#ifndef TORVIK_TEST_SUPPORT_H
#define TORVIK_TEST_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <sys/types.h>

// A fresh folder, removed with everything in it when this goes out of scope.
struct scoped_temp_dir {
    std::string path;
    scoped_temp_dir();
    ~scoped_temp_dir();
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);
// The names in a folder, sorted, without "." and "..".
std::vector<std::string> entries(const std::string &dir);

// The little-endian bytes of the given floats: a raw input.
std::string float_bytes(std::initializer_list<float> values);
std::string float_bytes(const std::vector<float> &values);

// The float whose bits (IEEE 754 single precision) are bits, and back.
float float_of(uint32_t bits);
uint32_t bits_of(float value);

// The loader's progress lines showing the given percentages, in order
// ("\rLoading image 25%"...), without the closing "\rLoading image DONE".
std::string loading_progress(std::initializer_list<int> percents);
// The progress lines of loading count elements: one at every
// count / 100 + 1 elements.
std::string loading_progress_of(int64_t count);

#ifndef _WIN32
// The memory device /dev/name (major 1 and minor: 3 null, 7 full) as a
// node of its own in dir where the tests may make one (as root), else as a
// link there to /dev/name: a faulty build that replaces the file it writes
// replaces that, never the system's device.
std::string device_node(const scoped_temp_dir &dir, const std::string &name, unsigned minor);

// A kernel setting (a file under /proc/sys, such as
// /proc/sys/fs/protected_regular) set to value for as long as this lives.
// It is put back when this goes, and also when the process ends in any other
// way (a crash, SIGKILL): a watchdog child in a session of its own waits for
// the process and puts it back once it is gone. A copy of this in a forked
// child leaves it alone. The setting is the machine's: processes that set
// it take turns by a lock on it, held until it is put back. When it could
// not be set (not root, no such setting), ok is false and why says why.
struct kernel_setting {
    bool ok = false;
    std::string why;
    kernel_setting(const std::string &path, const std::string &value);
    ~kernel_setting();
    kernel_setting(const kernel_setting &) = delete;
    kernel_setting &operator=(const kernel_setting &) = delete;

private:
    std::string path, before;
    int fd = -1, watchdog_pipe = -1;
    pid_t owner = 0, watchdog = 0;
};
#endif

// Marks the running test skipped, saying why, from a helper of its (where
// GTEST_SKIP would return from the helper alone); returns false for the
// caller to stop.
bool skip(const std::string &why);

#ifndef _WIN32
// Runs body in a forked child and returns what body returned there: by
// the callers' rule, "" when all it checked held, else what failed, in
// words for the parent to print (or a named outcome the parent tells
// apart). Where as_nobody is set and the tests run as root, body runs as
// nobody (uid and gid 65534, no other group). A child that cannot become
// nobody says so ("cannot become nobody: ..."); one that ends before body
// returns is told by how it ended: "ended by signal N", or "ended with
// status N".
std::string in_child(const std::function<std::string()> &body, bool as_nobody = false);
#endif

// The permission bits of the file at path (0 when it cannot be reached).
mode_t mode_of(const std::string &path);

// Everything in f from its start; closes f.
std::string read_stream(FILE *f);

// Runs command through the shell; returns its output and error without the
// last line breaks, and in *ok whether it ended with status 0.
std::string run_shell(const std::string &command, bool *ok);

// The words of a command line such as TORVIK_WRAPPER, split at blanks.
std::vector<std::string> words_of(const char *text);

// Of the rules named in faults ("openat~O_TMPFILE=EOPNOTSUPP+fsync#1=EIO",
// as TORVIK_FAULTS), those that log, what torvik_faults wrote to
// TORVIK_FAULT_LOG (a rule a line), does not show as fired.
std::vector<std::string> faults_not_fired(const std::string &faults, const std::string &log);
#ifndef _WIN32
// The words of an emulator's command line (TORVIK_EMULATOR: qemu, and -L
// with the target's library root), the library root copied once into a
// folder that nobody may read: the build's own may lie where only root may
// enter, as in a checkout under a folder of mode 0700.
std::vector<std::string> emulator_for_nobody(const char *emulator);
#endif

// Runs body with stream (stdout or stderr) redirected; returns what it wrote.
std::string capture(FILE *stream, const std::function<void()> &body);

struct captured {
    std::string out, err;
};
captured capture_both(const std::function<void()> &body);

// A PNG file taken apart: its chunk types in order, the raw data of each
// chunk, and the image as decoded by libpng's read interface.
struct png_file {
    std::vector<std::string> chunk_types;
    std::vector<std::string> chunk_data;
    bool crc_ok = true;
    uint32_t width = 0, height = 0;
    int bit_depth = 0, color_type = 0, interlace = 0, compression = 0, filter = 0;
    std::vector<uint16_t> samples;  // row-major, as decoded
    std::string error;              // non-empty when the file did not decode
};
png_file read_png(const std::string &path);

// Ends the process with abort() when condition is false: the fuzz targets'
// check, which libFuzzer reports as a crash and keeps the input of.
void require(bool condition);

#ifdef _WIN32
// The C library's tmpfile fails now and then when several processes call
// it at once (under Wine their names collide): the tests' scratch files come
// from here, in the temporary folder, removed when closed.
FILE *scratch_file();
#define tmpfile scratch_file

// Windows has no fmemopen: a read-only stream of a copy of the bytes.
FILE *fmemopen(void *bytes, size_t size, const char *mode);
#endif

#endif
