// The crash-point sweep: each way an output can be reached is converted once
// under the fault shim's counting mode to number its file-system calls on
// the output side, then once more for every call N, killed with SIGKILL
// before call N, and once for every N and every error call N may fail with.
// After each run the folder holds the old output byte for byte or the whole
// new PNG, and nothing else but what the manual names; a failed call ends
// the run with status 11 and one of the program's messages, never with
// status 0 and a damaged output.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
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

constexpr uint32_t side = 64;  // a PNG of about 8 kB: several writes of a stream's buffer

// The input's samples: every value a 16-bit sample can take, spread out.
std::vector<uint16_t> input_samples()
{
    std::vector<uint16_t> samples(side * side);
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = (uint16_t)(i * 7919 % 65536);
    return samples;
}

// s / 65536 is exact in binary32 and converts back to s.
std::string input_bytes()
{
    std::vector<float> values;
    for (uint16_t s : input_samples())
        values.push_back((float)s / 65536.0f);
    return float_bytes(values);
}

// Longer than the new PNG, so that a copy that does not truncate shows.
const std::string old_output = [] {
    std::string bytes;
    while (bytes.size() < 20000)
        bytes += "the previous output ";
    return bytes;
}();

// The files a run may leave beside the output after SIGKILL: a named
// temporary.
bool is_temporary(const std::string &name)
{
    return std::regex_match(name, std::regex("\\.torvik-[A-Za-z0-9]{6}"));
}

struct way {
    const char *what;
    bool existing;     // out.png holds old_output before the run
    std::string fault;  // the shim's TORVIK_FAULT
    bool as_nobody;    // run as nobody, who owns neither the folder nor out.png
    mode_t folder_mode;
    bool hard_link;    // out.png has a second name, other.png
    // The output is overwritten in its own inode, so a run that ends part
    // way can leave it damaged, as the manual says.
    bool overwritten;
};

// What a run ended as.
struct run_result {
    int status = -1;
    int signal = 0;
    std::string err;
    std::vector<std::string> log;  // the shim's lines, one per call
};

std::string shim_copy;    // the fault shim where nobody may read it
std::string torvik_copy;  // torvik where nobody may run it

#ifdef TORVIK_EMULATOR
std::vector<std::string> words_of(const char *text)
{
    std::vector<std::string> words;
    std::istringstream split(text);
    for (std::string w; split >> w;)
        words.push_back(w);
    return words;
}
#endif

// Runs torvik on in.raw into out.png in folder, under the shim with the
// given sweep settings (at 0: count only).
run_result run(const way &w, const std::string &folder, const std::string &scratch, long at,
               const std::string &action)
{
    const std::string log_path = scratch + "/log", err_path = scratch + "/err";
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> env = {"LD_PRELOAD=" + shim_copy,
                                    "TORVIK_SWEEP_LOG=" + std::to_string(log)};
    if (at != 0) {
        env.push_back("TORVIK_SWEEP_AT=" + std::to_string(at));
        env.push_back("TORVIK_SWEEP_DO=" + action);
    }
    if (!w.fault.empty())
        env.push_back("TORVIK_FAULT=" + w.fault);
#ifdef TORVIK_SANITIZED
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
#endif
    std::vector<std::string> words;
#ifdef TORVIK_EMULATOR
    words = words_of(TORVIK_EMULATOR);
    words.insert(words.end(), {"-0", "torvik"});
    for (const std::string &e : env)
        words.insert(words.end(), {"-E", e});
    env.clear();
#endif
    words.insert(words.end(), {torvik_copy, "in.raw", "out.png"});
    std::vector<char *> argv, envp;
    for (std::string &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    for (char **e = environ; *e != nullptr; e++)
        envp.push_back(*e);
    for (std::string &e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        if (chdir(folder.c_str()) != 0)
            _exit(127);
        if (w.as_nobody && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(log);
    close(err);
    run_result r;
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        r.signal = WTERMSIG(wstatus);
    r.err = read_file(err_path);
    std::istringstream lines(read_file(log_path));
    for (std::string line; std::getline(lines, line);)
        r.log.push_back(line);
    return r;
}

// The folder of a run: in.raw and, if the way has one, the old output.
void set_up(const way &w, const scoped_temp_dir &dir)
{
    write_file(dir / "in.raw", input_bytes());
    chmod((dir / "in.raw").c_str(), 0644);
    if (w.existing) {
        write_file(dir / "out.png", old_output);
        chmod((dir / "out.png").c_str(), 0666);
    }
    if (w.hard_link) {
        ASSERT_EQ(0, link((dir / "out.png").c_str(), (dir / "other.png").c_str()));
    }
    chmod(dir.path.c_str(), w.folder_mode);
}

// What a folder held after a run.
enum outcome { OLD, NEW, DAMAGED };

struct seen {
    outcome output = OLD;
    bool temporary = false;  // a named temporary was left
    std::string problem;     // what is wrong, if anything
};

// Judges the folder after a run; new_png is the complete output's bytes.
seen judge(const way &w, const scoped_temp_dir &dir, const std::string &new_png)
{
    seen s;
    std::vector<std::string> expected = {"in.raw"};
    const bool exists = file_exists(dir / "out.png");
    if (exists)
        expected.push_back("out.png");
    if (w.hard_link)
        expected.push_back("other.png");
    for (const std::string &name : entries(dir.path)) {
        if (is_temporary(name)) {
            s.temporary = true;
            expected.push_back(name);
        }
    }
    std::sort(expected.begin(), expected.end());
    if (entries(dir.path) != expected)
        s.problem = "unexpected names in the folder";

    const std::string bytes = exists ? read_file(dir / "out.png") : "";
    if (exists && bytes == new_png) {
        s.output = NEW;
        png_file png = read_png(dir / "out.png");
        if (!png.error.empty() || png.samples != input_samples())
            s.problem = "the new PNG does not decode to the input";
    } else if (w.existing ? exists && bytes == old_output : !exists) {
        s.output = OLD;
    } else {
        s.output = DAMAGED;
        if (!w.overwritten)
            s.problem = exists ? "out.png is neither the old output nor the new PNG"
                               : "out.png is gone";
    }
    if (w.hard_link) {
        struct stat a, b;
        if (stat((dir / "out.png").c_str(), &a) != 0 || stat((dir / "other.png").c_str(), &b) != 0 ||
            a.st_ino != b.st_ino)
            s.problem = "out.png and other.png are no longer one file";
    }
    return s;
}

// The messages a run that fails writing the output may end with: its
// status-11 lines after loading, with error the injected error's text.
bool is_failure_message(const std::string &err, const std::string &error)
{
    const std::string loaded = "\rLoading image DONE";
    size_t at = err.find(loaded);
    if (at == std::string::npos)
        return false;
    const std::string tail = err.substr(at + loaded.size());
    const std::string end = "\nCannot write PNG!\n";
    const std::string writing = "\nout.png opened for writing\nWriting PNG file ...";
    if (tail == "\nCannot open output file out.png\n" + end)
        return true;
    for (const char *message : {"\nCannot write output file!: ", "\nCannot close output file!: ",
                                "\nCannot replace output file!: ",
                                "libpng error: Write Error\n\nError in pnglib!: "}) {
        if (tail == writing + message + error + "\n" + end)
            return true;
    }
    return false;
}

const std::string success_tail =
    "\rLoading image DONE\nout.png opened for writing\nWriting PNG file ...\rWriting PNG file "
    "DONE\n\nEverything went OK!\n\n";

bool ends_with(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The errors the shim says call line may fail with.
std::vector<std::string> errors_of(const std::string &line)
{
    std::vector<std::string> errors;
    std::istringstream words(line);
    for (std::string word; words >> word;)
        if (word == "EIO" || word == "ENOSPC" || word == "EINTR")
            errors.push_back(word);
    return errors;
}

int errno_of(const std::string &name)
{
    return name == "EIO" ? EIO : name == "ENOSPC" ? ENOSPC : EINTR;
}

class Sweep : public ::testing::TestWithParam<way> {
protected:
    static void SetUpTestSuite()
    {
        // Copies that nobody may read and run, whatever the build folder's
        // permissions.
        static scoped_temp_dir programs;
        chmod(programs.path.c_str(), 0755);
        shim_copy = programs / "fault_shim.so";
        torvik_copy = programs / "torvik";
        write_file(shim_copy, read_file(TORVIK_FAULT_SHIM));
        write_file(torvik_copy, read_file(TORVIK_BINARY));
        chmod(shim_copy.c_str(), 0755);
        chmod(torvik_copy.c_str(), 0755);
    }
};

TEST_P(Sweep, EveryCrashOrFailureLeavesTheOldOutputOrTheNew)
{
    const way &w = GetParam();
    scoped_temp_dir scratch;

    // Once whole: the calls to sweep, and the new PNG.
    std::vector<std::string> calls;
    std::string new_png;
    {
        scoped_temp_dir dir;
        set_up(w, dir);
        run_result r = run(w, dir.path, scratch.path, 0, "");
        ASSERT_EQ(0, r.status) << r.err;
        ASSERT_TRUE(ends_with(r.err, success_tail)) << r.err;
        new_png = read_file(dir / "out.png");
        png_file png = read_png(dir / "out.png");
        ASSERT_EQ("", png.error);
        ASSERT_EQ(input_samples(), png.samples);
        seen s = judge(w, dir, new_png);
        EXPECT_EQ("", s.problem);
        EXPECT_FALSE(s.temporary) << "a whole run leaves no temporary";
        if (w.hard_link) {
            EXPECT_TRUE(new_png == read_file(dir / "other.png")) << "the other name sees the new PNG";
        }
        calls = r.log;
        ASSERT_FALSE(calls.empty()) << "the shim counted no call";
    }

    // Killed before each call.
    int outcomes[3] = {}, temporaries = 0;
    for (size_t n = 1; n <= calls.size(); n++) {
        scoped_temp_dir dir;
        set_up(w, dir);
        run_result r = run(w, dir.path, scratch.path, (long)n, "kill");
        const std::string where = "killed before call " + calls[n - 1];
        ASSERT_EQ(SIGKILL, r.signal) << where << ": the call never came\n" << r.err;
        seen s = judge(w, dir, new_png);
        EXPECT_EQ("", s.problem) << where;
        outcomes[s.output]++;
        temporaries += s.temporary;
        if (w.hard_link && s.output != DAMAGED) {
            EXPECT_TRUE(read_file(dir / "out.png") == read_file(dir / "other.png"))
                << where << ": the two names differ";
        }
    }

    // Each call failing with each error it may fail with.
    int failures = 0, succeeded = 0, failed = 0, damaged = 0;
    for (size_t n = 1; n <= calls.size(); n++) {
        for (const std::string &error : errors_of(calls[n - 1])) {
            scoped_temp_dir dir;
            set_up(w, dir);
            run_result r = run(w, dir.path, scratch.path, (long)n, error);
            const std::string where = "call " + calls[n - 1] + " failing with " + error;
            failures++;
            seen s = judge(w, dir, new_png);
            EXPECT_EQ("", s.problem) << where;
            EXPECT_FALSE(s.temporary) << where << ": a temporary was left";
            if (r.status == 0) {
                // The failure did not matter: the new PNG is whole.
                succeeded++;
                EXPECT_EQ(NEW, s.output) << where << ": status 0 with a damaged output";
                EXPECT_TRUE(ends_with(r.err, success_tail)) << where << "\n" << r.err;
            } else {
                failed++;
                EXPECT_EQ(11, r.status) << where << "\n" << r.err;
                EXPECT_TRUE(is_failure_message(r.err, strerror(errno_of(error))))
                    << where << "\n" << r.err;
                if (s.output == DAMAGED) {
                    damaged++;
                } else {
                    EXPECT_EQ(OLD, s.output) << where << ": a failed run replaced the output";
                }
            }
        }
    }

    printf("crash sweep: %s: %zu calls; %zu crash points (%d left the old output, %d the new, "
           "%d a damaged one; %d left a temporary); %d failure points (%d ended 0 with the new "
           "PNG, %d ended 11 with the old output, %d with a damaged one)\n",
           w.what, calls.size(), calls.size(), outcomes[OLD], outcomes[NEW], outcomes[DAMAGED],
           temporaries, failures, succeeded, failed - damaged, damaged);
}

const way ways[] = {
    // what, existing, fault, as_nobody, folder_mode, hard_link, overwritten
    {"new output, unnamed temporary", false, "", false, 0700, false, false},
    {"new output, named temporary", false, "no-tmpfile", false, 0700, false, false},
    {"replaced output, unnamed temporary", true, "", false, 0700, false, false},
    {"replaced output, named temporary", true, "no-tmpfile", false, 0700, false, false},
    // A sticky folder: nobody may not rename over root's out.png.
    {"copy into the existing output, rename refused", true, "", true, 01777, false, true},
    // A folder nobody may not write: no temporary, the output written in place.
    {"in-place write", true, "", true, 0555, false, true},
    {"hard-linked output", true, "", false, 0700, true, false},
};

void PrintTo(const way &w, std::ostream *os)
{
    *os << w.what;
}

std::string way_name(const ::testing::TestParamInfo<way> &info)
{
    std::string name;
    for (const char *p = info.param.what; *p; p++)
        name += isalnum((unsigned char)*p) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Ways, Sweep, ::testing::ValuesIn(ways), way_name);

}  // namespace
