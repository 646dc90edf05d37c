// The crash-point sweep: each way an output can be reached is converted once
// by torvik_faults with the sweep on (system_call_faults.h), which numbers
// the output layer's calls through its table that change or may fail on
// the disk, then once more for every call N, killed with SIGKILL before
// call N, and once for every N and every error call N may fail with.
// After each run the folder holds the old output byte for byte or the whole
// new PNG, and nothing else but what the manual names; a failed call ends
// the run with status 11 and one of the program's messages, never with
// status 0 and a damaged output.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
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

// A PNG of about 80 kB: many writes of a stream's buffer, and more than one
// of the copy into an existing file.
constexpr uint32_t side = 200;

// The input's samples: noise, which does not compress.
std::vector<uint16_t> input_samples()
{
    std::vector<uint16_t> samples(side * side);
    uint32_t x = 2463534242u;
    for (uint16_t &s : samples) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s = (uint16_t)x;
    }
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

// An old output of the given size, in words that no PNG holds.
std::string old_output(size_t size)
{
    std::string bytes;
    while (bytes.size() < size)
        bytes += "the previous output ";
    return bytes.substr(0, size);
}

// The files a run may leave beside the output after SIGKILL: a named
// temporary.
bool is_temporary(const std::string &name)
{
    return std::regex_match(name, std::regex("\\.torvik-[A-Za-z0-9]{6}"));
}

struct way {
    const char *what = "";
    size_t old_size = 0;      // out.png holds old_output(old_size) before the run; 0: no out.png
    std::string fault;        // the rules of TORVIK_FAULTS the way needs
    bool as_nobody = false;   // run as nobody, who owns neither the folder nor out.png
    bool nobody_owns_output = false;  // but for out.png, when root runs the tests
    // Why the way holds only when the tests run as root (and so is skipped
    // otherwise); nullptr where it holds for any user.
    const char *needs_root = nullptr;
    mode_t folder_mode = 0700;
    bool hard_link = false;   // out.png has a second name, other.png
    // The output is overwritten in its own inode, so a run that ends once
    // that has begun can leave it damaged, as the manual says.
    bool overwritten = false;
    bool no_staging = false;  // TMPDIR is the folder, so no temporary can be made anywhere
    // A SIGKILL that leaves out.png damaged leaves the whole new PNG beside
    // it as a named temporary (the rename was refused, the copy was going on).
    bool keeps_image = false;
};

// What a run ended as.
struct run_result {
    int status = -1;
    int signal = 0;
    std::string err;
    std::vector<std::string> calls;  // the sweep's line for each call, "= fd" added to an open's
    std::string fired;               // the rules that acted, a line each
};

std::string torvik_copy;  // torvik_faults where nobody may run it

// Runs torvik_faults on in.raw into out.png in folder, with the given
// sweep settings (at 0: count only).
run_result run(const way &w, const std::string &folder, const std::string &scratch, long at,
               const std::string &action)
{
    const std::string log_path = scratch + "/log", err_path = scratch + "/err",
                      fired_path = scratch + "/fired";
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int fired = open(fired_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    std::vector<std::string> env = {"TORVIK_SWEEP_LOG=" + std::to_string(log),
                                    "TORVIK_FAULT_LOG=" + std::to_string(fired)};
    if (at != 0) {
        env.push_back("TORVIK_SWEEP_AT=" + std::to_string(at));
        env.push_back("TORVIK_SWEEP_DO=" + action);
    }
    if (!w.fault.empty())
        env.push_back("TORVIK_FAULTS=" + w.fault);
    if (w.no_staging)
        env.push_back("TMPDIR=" + folder);
    std::vector<std::string> words;
#ifdef TORVIK_EMULATOR
    words = w.as_nobody && geteuid() == 0 ? emulator_for_nobody(TORVIK_EMULATOR)
                                          : words_of(TORVIK_EMULATOR);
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
    for (char **e = environ; *e != nullptr; e++) {
        if (strncmp(*e, "TMPDIR=", 7) != 0 || !w.no_staging)
            envp.push_back(*e);
    }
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
    close(fired);
    run_result r;
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        r.signal = WTERMSIG(wstatus);
    r.err = read_file(err_path);
    r.fired = read_file(fired_path);
    std::istringstream lines(read_file(log_path));
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 2, "= ") == 0 && !r.calls.empty())
            r.calls.back() += " " + line;
        else
            r.calls.push_back(line);
    }
    return r;
}

// The folder of a run: in.raw and, if the way has one, the old output.
void set_up(const way &w, const scoped_temp_dir &dir)
{
    write_file(dir / "in.raw", input_bytes());
    chmod((dir / "in.raw").c_str(), 0644);
    if (w.old_size != 0) {
        write_file(dir / "out.png", old_output(w.old_size));
        chmod((dir / "out.png").c_str(), 0666);
        if (w.nobody_owns_output && geteuid() == 0) {  // else the run's is the user's own
            ASSERT_EQ(0, chown((dir / "out.png").c_str(), 65534, 65534));
        }
    }
    if (w.hard_link) {
        ASSERT_EQ(0, link((dir / "out.png").c_str(), (dir / "other.png").c_str()));
    }
    chmod(dir.path.c_str(), w.folder_mode);
}

// What a run left as out.png: the old output (none, for a new one), the
// new PNG, an empty file where there was none, or something else.
enum outcome { OLD, NEW, EMPTY, DAMAGED };

struct seen {
    outcome output = OLD;
    std::vector<std::string> temporaries;  // named temporaries left
    bool image_kept = false;               // one of them is the whole new PNG
    std::string problem;                   // what else is wrong, if anything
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
            s.temporaries.push_back(name);
            expected.push_back(name);
            s.image_kept = s.image_kept || read_file(dir / name) == new_png;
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
    } else if (w.old_size != 0 ? exists && bytes == old_output(w.old_size) : !exists) {
        s.output = OLD;
    } else {
        s.output = exists && bytes.empty() && w.old_size == 0 ? EMPTY : DAMAGED;
    }
    if (w.hard_link) {
        struct stat a, b;
        if (stat((dir / "out.png").c_str(), &a) != 0 ||
            stat((dir / "other.png").c_str(), &b) != 0 || a.st_ino != b.st_ino)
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
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::vector<std::string> words_in(const std::string &line)
{
    std::vector<std::string> words;
    std::istringstream split(line);
    for (std::string word; split >> word;)
        words.push_back(word);
    return words;
}

// The errors the sweep says a call may fail with.
std::vector<std::string> errors_of(const std::string &call)
{
    std::vector<std::string> errors;
    for (const std::string &word : words_in(call))
        if (word == "EIO" || word == "ENOSPC" || word == "EINTR")
            errors.push_back(word);
    return errors;
}

int errno_of(const std::string &name)
{
    return name == "EIO" ? EIO : name == "ENOSPC" ? ENOSPC : EINTR;
}

// For each call, whether it acts on a descriptor of the file opened as
// out.png: the opens' "= fd" and "= dup fd copy" in the log tell which.
std::vector<bool> on_output(const std::vector<std::string> &calls)
{
    std::vector<bool> on(calls.size());
    std::vector<int> fds;
    auto has = [&](int fd) { return std::find(fds.begin(), fds.end(), fd) != fds.end(); };
    for (size_t n = 0; n < calls.size(); n++) {
        const std::vector<std::string> words = words_in(calls[n]);
        if (words.size() < 3)
            continue;
        const std::string &call = words[1];
        int fd = std::isdigit((unsigned char)words[2][0]) ? std::stoi(words[2]) : -1;
        on[n] = call != "open" && has(fd);
        if (call == "close" && has(fd))
            fds.erase(std::find(fds.begin(), fds.end(), fd));
        for (size_t i = 3; i < words.size(); i++) {
            if (words[i - 1] != "=")
                continue;
            if (words[i] != "dup" && call == "open" && words[2] == "out.png")
                fds.push_back(std::stoi(words[i]));
            if (words[i] == "dup" && i + 2 < words.size() && has(std::stoi(words[i + 1])))
                fds.push_back(std::stoi(words[i + 2]));
        }
    }
    return on;
}

std::string call_of(const std::string &line)
{
    const std::vector<std::string> words = words_in(line);
    return words.size() > 1 ? words[1] : "";
}

// The number of the first call that changes what out.png holds: a link or
// rename that gives out.png a new file and succeeds ("= 0"), or a write into
// the file opened as out.png (write, pwrite, ftruncate, copy_file_range; a
// reservation that keeps the size changes nothing). calls.size() + 1 if
// none does.
size_t first_change(const std::vector<std::string> &calls)
{
    const std::vector<bool> on = on_output(calls);
    for (size_t n = 1; n <= calls.size(); n++) {
        const std::string call = call_of(calls[n - 1]);
        const std::vector<std::string> words = words_in(calls[n - 1]);
        bool names = call == "link" || call == "linkat" || call == "rename" ||
                     call == "renameat" || call == "renameat2";
        auto result = std::find(words.begin(), words.end(), "=");
        bool done = result + 1 < words.end() && result[1] == "0";
        if (names && words.size() > 3 && words[3] == "out.png" && done)
            return n;
        bool writes = call == "write" || call == "pwrite" || call == "ftruncate" ||
                      call == "copy_file_range";
        if (writes && on[n - 1])
            return n;
    }
    return calls.size() + 1;
}

// Whether room was reserved in the output before call n changed it.
bool reserved_before(const std::vector<std::string> &calls, size_t n)
{
    const std::vector<bool> on = on_output(calls);
    for (size_t k = 1; k < n; k++) {
        const std::string call = call_of(calls[k - 1]);
        if ((call == "fallocate" || call == "posix_fallocate") && on[k - 1])
            return true;
    }
    return false;
}

bool removes(const std::string &call, const std::string &name)
{
    const std::vector<std::string> words = words_in(call);
    return words.size() >= 3 &&
           (words[1] == "unlink" || words[1] == "unlinkat" || words[1] == "remove") &&
           words[2] == name;
}

// What a power cut after some call of a whole run could lose, from its calls:
// the order of the writes, the syncs and the names. Every byte written into
// a file (write, pwrite, copy_file_range, ftruncate, a reservation) must be
// synced (fsync, fdatasync of that file) before the file is given a name
// (link, rename) and before the run ends, and the folder must be synced after
// a name in it is made or replaced; where the run holds the folder only as
// O_PATH, which cannot be synced, an fsync of the file after its naming
// stands for it. folder is the folder's "device:inode". Files are told apart
// by the device and inode the sweep logs for each open; a descriptor's copy
// is its file's.
struct loss {
    bool folder;       // a name whose folder was not synced after it
    std::string what;  // the calls that show it
};

std::vector<loss> power_cut_losses(const std::vector<std::string> &calls, const std::string &folder)
{
    std::map<int, std::string> file_of, kind_of;  // each open descriptor's file, and its kind
    std::map<std::string, std::string> named;      // each name's file
    std::map<std::string, std::string> unsynced;   // a file's first write since its last sync
    struct naming {
        std::string call, name, file;
        bool path_only;  // the run held the folder only as O_PATH
    };
    std::vector<naming> unsynced_names;
    std::vector<loss> losses;
    // A name removed again (a temporary's) needs no sync of its making.
    auto forget = [&](const std::string &name) {
        named.erase(name);
        unsynced_names.erase(std::remove_if(unsynced_names.begin(), unsynced_names.end(),
                                            [&](const naming &n) { return n.name == name; }),
                             unsynced_names.end());
    };
    auto file_at = [&](const std::string &fd_or_name) -> std::string {
        const std::string proc = "/proc/self/fd/";
        if (fd_or_name.compare(0, proc.size(), proc) == 0)
            return file_of[std::stoi(fd_or_name.substr(proc.size()))];
        return named.count(fd_or_name) != 0 ? named[fd_or_name] : "";
    };
    for (const std::string &line : calls) {
        const std::vector<std::string> words = words_in(line);
        if (words.size() < 3)
            continue;
        const std::string &call = words[1], &what = words[2];
        const bool on_fd = std::isdigit((unsigned char)what[0]) != 0;
        const int fd = on_fd ? std::stoi(what) : -1;
        const std::string file = on_fd && file_of.count(fd) != 0 ? file_of[fd] : "";
        auto result = std::find(words.begin(), words.end(), "=");
        const bool done = result + 1 < words.end() && result[1] == "0";
        if (call == "open" && result + 3 < words.end() && result[1] != "dup") {
            const int opened = std::stoi(result[1]);
            file_of[opened] = result[2];
            kind_of[opened] = result[3];
            if (what != "." && what.find('/') == std::string::npos)
                named[what] = result[2];
        } else if (call == "write" || call == "pwrite" || call == "copy_file_range" ||
                   call == "ftruncate" || call == "fallocate" || call == "posix_fallocate") {
            if (!file.empty() && unsynced.count(file) == 0)
                unsynced[file] = line;
        } else if (call == "fsync" || call == "fdatasync") {
            unsynced.erase(file);
            unsynced_names.erase(std::remove_if(unsynced_names.begin(), unsynced_names.end(),
                                                [&](const naming &n) {
                                                    return file == folder ||
                                                           (n.path_only && file == n.file);
                                                }),
                                 unsynced_names.end());
        } else if (call == "close") {
            file_of.erase(fd);
            kind_of.erase(fd);
        } else if (call == "unlink" || call == "unlinkat" || call == "remove") {
            forget(what);
        } else if ((call == "link" || call == "linkat" || call == "rename" || call == "renameat" ||
                    call == "renameat2") &&
                   done && words.size() > 3) {
            const std::string from = file_at(what), &to = words[3];
            if (from.empty())
                losses.push_back({false, "call " + line + " names a file that no open logged"});
            else if (unsynced.count(from) != 0)
                losses.push_back({false, "call " + line + " names a file whose write since its "
                                         "last sync is not synced: call " + unsynced[from]});
            bool folder_open = false, path_only = false;
            for (const auto &f : file_of) {
                if (f.second == folder) {
                    folder_open = folder_open || kind_of[f.first] != "path";
                    path_only = path_only || kind_of[f.first] == "path";
                }
            }
            if (call.compare(0, 6, "rename") == 0)
                forget(what);
            forget(to);
            unsynced_names.push_back({line, to, from, path_only && !folder_open});
            named[to] = from;
        }
        for (auto w = words.begin(); w + 3 < words.end(); w++) {
            if (*w == "=" && w[1] == "dup" && file_of.count(std::stoi(w[2])) != 0) {
                file_of[std::stoi(w[3])] = file_of[std::stoi(w[2])];
                kind_of[std::stoi(w[3])] = kind_of[std::stoi(w[2])];
            }
        }
    }
    const std::string output = named.count("out.png") != 0 ? named["out.png"] : "";
    if (unsynced.count(output) != 0)
        losses.push_back({false, "the run ends with out.png's write not synced: call " +
                                     unsynced[output]});
    for (const naming &n : unsynced_names) {
        losses.push_back({true, "call " + n.call + " makes a name, and " +
                                    (n.path_only ? "neither the folder (held only as O_PATH) "
                                                   "nor the file is"
                                                 : "the folder is not") +
                                    " synced after it"});
    }
    return losses;
}

class Sweep : public ::testing::TestWithParam<way> {
protected:
    static void SetUpTestSuite()
    {
        // A copy that nobody may read and run, whatever the build folder's
        // permissions.
        static scoped_temp_dir programs;
        chmod(programs.path.c_str(), 0755);
        torvik_copy = programs / "torvik";
        write_file(torvik_copy, read_file(TORVIK_FAULTS_BINARY));
        chmod(torvik_copy.c_str(), 0755);
    }
};

TEST_P(Sweep, EveryCrashOrFailureLeavesTheOldOutputOrTheNew)
{
    const way &w = GetParam();
    if (w.needs_root != nullptr && geteuid() != 0)
        GTEST_SKIP() << "needs root: " << w.needs_root;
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
        EXPECT_TRUE(s.temporaries.empty()) << "a whole run leaves no temporary";
        if (w.hard_link) {
            EXPECT_TRUE(new_png == read_file(dir / "other.png"))
                << "the other name sees the new PNG";
        }
        calls = r.calls;
        ASSERT_FALSE(calls.empty()) << "the sweep counted no call";
        EXPECT_EQ(std::vector<std::string>{}, faults_not_fired(w.fault, r.fired))
            << "faults that never fired: the way is not the one named";
    }
    const size_t change = first_change(calls);
    std::string listing;
    for (const std::string &call : calls)
        listing += "\n  " + call;
    ASSERT_LE(change, calls.size()) << "no call changed out.png" << listing;
    if (w.overwritten && !w.no_staging) {
        EXPECT_TRUE(reserved_before(calls, change))
            << "out.png was changed before room was reserved in it" << listing;
    }

    // Killed before each call. Before the change the old output is there
    // (for a new one, nothing: its name is made only by linking the whole
    // file in); after it, the new PNG, or for an output overwritten in its
    // own inode, anything.
    int outcomes[4] = {}, left_temporary = 0;
    for (size_t n = 1; n <= calls.size(); n++) {
        scoped_temp_dir dir;
        set_up(w, dir);
        run_result r = run(w, dir.path, scratch.path, (long)n, "kill");
        const std::string where = w.what + std::string(": killed before call ") + calls[n - 1];
        ASSERT_EQ(SIGKILL, r.signal) << where << ": the call never came\n" << r.err;
        seen s = judge(w, dir, new_png);
        EXPECT_EQ("", s.problem) << where;
        outcomes[s.output]++;
        left_temporary += !s.temporaries.empty();
        EXPECT_LE(s.temporaries.size(), 1u) << where;
        if (n <= change) {
            EXPECT_EQ(OLD, s.output) << where << ": out.png changed";
        } else if (!w.overwritten) {
            EXPECT_EQ(NEW, s.output) << where << ": out.png is not the new PNG" << listing;
        }
        if (w.hard_link && s.output != DAMAGED) {
            EXPECT_TRUE(read_file(dir / "out.png") == read_file(dir / "other.png"))
                << where << ": the two names differ";
        }
        if (w.keeps_image && s.output == DAMAGED) {
            EXPECT_TRUE(s.image_kept) << where << ": out.png is damaged and the image lost";
        }
    }

    // SIGTERM before each call, which the program may catch: the old output
    // or the new PNG (a copy into the output finishes before the signal
    // takes effect; only a write in place can be cut short), and never a
    // temporary.
    int terms[4] = {}, term_temporary = 0;
    for (size_t n = 1; n <= calls.size(); n++) {
        scoped_temp_dir dir;
        set_up(w, dir);
        run_result r = run(w, dir.path, scratch.path, (long)n, "term");
        const std::string where = w.what + std::string(": SIGTERM before call ") + calls[n - 1];
        EXPECT_EQ(SIGTERM, r.signal) << where << "\n" << r.err;
        seen s = judge(w, dir, new_png);
        EXPECT_EQ("", s.problem) << where;
        terms[s.output]++;
        term_temporary += !s.temporaries.empty();
        EXPECT_TRUE(s.temporaries.empty()) << where << ": " << s.temporaries[0] << " was left";
        if (n <= change || !w.overwritten || !w.no_staging) {
            EXPECT_TRUE(s.output == OLD || s.output == NEW) << where << ": out.png is "
                                                            << (s.output == EMPTY ? "empty" : "damaged");
        }
    }

    // Each call failing with each error it may fail with: status 0 with the
    // whole new PNG, or status 11 with a message and, up to the change, the
    // old output; no temporary left unless its own removal failed.
    int failures = 0, succeeded = 0, kept = 0, replaced = 0, damaged = 0, stuck = 0;
    for (size_t n = 1; n <= calls.size(); n++) {
        for (const std::string &error : errors_of(calls[n - 1])) {
            scoped_temp_dir dir;
            set_up(w, dir);
            run_result r = run(w, dir.path, scratch.path, (long)n, error);
            const std::string where = w.what + std::string(": call ") + calls[n - 1] +
                                      " failing with " + error;
            failures++;
            seen s = judge(w, dir, new_png);
            EXPECT_EQ("", s.problem) << where;
            for (const std::string &name : s.temporaries) {
                EXPECT_TRUE(n <= r.calls.size() && removes(r.calls[n - 1], name))
                    << where << ": " << name << " was left";
                stuck++;
            }
            if (r.status == 0) {
                succeeded++;
                EXPECT_EQ(NEW, s.output) << where << ": status 0 without the new PNG";
                EXPECT_TRUE(ends_with(r.err, success_tail)) << where << "\n" << r.err;
                continue;
            }
            EXPECT_EQ(11, r.status) << where << "\n" << r.err;
            EXPECT_TRUE(is_failure_message(r.err, strerror(errno_of(error))))
                << where << "\n" << r.err;
            if (n <= change) {
                EXPECT_EQ(OLD, s.output) << where << ": a failed run changed out.png";
            } else if (!w.overwritten) {
                EXPECT_EQ(NEW, s.output) << where;
            }
            kept += s.output == OLD;
            replaced += s.output == NEW;
            damaged += s.output == DAMAGED || s.output == EMPTY;
        }
    }

    printf("crash sweep: %s: %zu calls, out.png changed by call %zu; %zu SIGKILL points: %d left "
           "the old output, %d an empty new one, %d the new PNG, %d a damaged one, %d a "
           "temporary; %zu SIGTERM points: %d old, %d empty, %d new, %d damaged, %d a temporary; "
           "%d failure points: %d ended 0 with the new PNG, %d ended 11 with the old output, %d "
           "with the new, %d with a damaged one, %d left a temporary whose removal failed\n",
           w.what, calls.size(), change, calls.size(), outcomes[OLD], outcomes[EMPTY],
           outcomes[NEW], outcomes[DAMAGED], left_temporary, calls.size(), terms[OLD],
           terms[EMPTY], terms[NEW], terms[DAMAGED], term_temporary, failures, succeeded, kept,
           replaced, damaged, stuck);
}

TEST_P(Sweep, APowerCutFindsEveryByteSyncedBeforeItsNameAndTheNameSynced)
{
    const way &w = GetParam();
    scoped_temp_dir scratch, dir;
    set_up(w, dir);
    struct stat st;
    ASSERT_EQ(0, stat(dir.path.c_str(), &st));
    const std::string folder = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    run_result r = run(w, dir.path, scratch.path, 0, "");
    ASSERT_EQ(0, r.status) << r.err;
    std::string listing, found;
    for (const std::string &call : r.calls)
        listing += "\n  " + call;
    for (const loss &l : power_cut_losses(r.calls, folder))
        found += "\n" + l.what;
    EXPECT_EQ("", found) << listing;
}

// The ways an output is reached. Old outputs are longer than the new PNG
// (a copy must cut the rest), but for the hard link's, which is shorter (a
// copy must grow it).
way way_of(const char *what, size_t old_size, const std::function<void(way *)> &set = nullptr)
{
    way w;
    w.what = what;
    w.old_size = old_size;
    if (set)
        set(&w);
    return w;
}

// No unnamed temporary: the open that asks for one (the first openat)
// refused, as on a file system without them.
void named(way *w)
{
    w->fault = "openat#1=EOPNOTSUPP";
}

const way ways[] = {
    way_of("new output, unnamed temporary", 0),
    way_of("new output, named temporary", 0, named),
    way_of("replaced output, unnamed temporary", 100000),
    way_of("replaced output, named temporary", 100000, named),
    // A sticky folder, where nobody writes root's out.png: a temporary of
    // nobody's cannot take root's place, so the image is copied in.
    way_of("copy in, another user's output in a sticky folder", 100000,
           [](way *w) {
               w->as_nobody = true;
               w->needs_root = "out.png must be another user's (root's) and the run "
                               "nobody's";
               w->folder_mode = 01777;
               w->overwritten = true;
           }),
    way_of("copy in, rename refused as over a bind mount", 100000,
           [](way *w) {
               w->fault = "renameat#1=EBUSY";
               w->overwritten = w->keeps_image = true;
           }),
    // A folder nobody may not write: the image is staged elsewhere, then
    // copied in; with nowhere else either, written in place.
    way_of("copy in, staged outside a folder nobody may write", 100000,
           [](way *w) {
               w->as_nobody = true;
               w->folder_mode = 0555;
               w->overwritten = true;
           }),
    way_of("in-place write, no temporary anywhere", 100000,
           [](way *w) {
               w->as_nobody = true;
               w->folder_mode = 0555;
               w->overwritten = w->no_staging = true;
           }),
    // A folder nobody may write and enter but not list: it can only be
    // opened O_PATH.
    way_of("new output in a folder nobody may list", 0,
           [](way *w) {
               w->as_nobody = true;
               w->folder_mode = 0733;
           }),
    way_of("replaced output in a folder nobody may list", 100000,
           [](way *w) {
               w->as_nobody = w->nobody_owns_output = true;
               w->folder_mode = 0733;
           }),
    way_of("hard-linked output", 3000,
           [](way *w) {
               w->hard_link = true;
               w->overwritten = true;
           }),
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
