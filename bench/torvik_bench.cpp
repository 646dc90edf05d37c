// Measures what a conversion costs around the PNG encode, on generated
// height maps: the loading stage alone, write_png alone on the loaded
// buffer (the floor), and the whole torvik process on the same file.
//
//   torvik_bench [--quick] [--runs N] [--case KIND SIDE] [--dir DIR] [--tty]   the table
//   torvik_bench [--tty] --measure COMMAND [ARG...]  wall time and peak RSS of one command
//
// With --tty the whole torvik process writes to a pseudo-terminal, as on a
// console (and shows its progress there); otherwise to /dev/null.
#include "loader.h"
#include "png_writer.h"
#include "terrain.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs body with standard error sent to /dev/null, as a script would.
template <typename F> void quietly(F body)
{
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    close(null);
    body();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
}

struct process_figures {
    int status = -1;
    double seconds = 0;
    long peak_kb = 0;
};

bool on_terminal = false;  // --tty

// Runs argv as a child with standard output and error sent to /dev/null, or
// with --tty to a pseudo-terminal whose output this process reads and drops.
process_figures run_process(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    process_figures f;
    double start = now();
    int master = -1;
    pid_t pid = on_terminal ? forkpty(&master, nullptr, nullptr, nullptr) : fork();
    if (pid == 0) {
        if (!on_terminal) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (master >= 0) {
        char drop[4096];
        while (read(master, drop, sizeof drop) > 0) {
        }
        close(master);
    }
    if (pid < 0)
        return f;
    int status;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid)
        return f;
    f.seconds = now() - start;
    f.peak_kb = usage.ru_maxrss;
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return f;
}

// The folder this program lies in, to find torvik beside it in the build.
std::string own_path()
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return "torvik_bench";
    path[n] = '\0';
    return path;
}

// Runs args through a fresh copy of this program in --measure mode. A child
// forked from this process would count the pages it shares with it in its
// peak RSS; one forked from a fresh, small process does not.
process_figures measured_run(const std::vector<std::string> &args)
{
    process_figures f;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return f;
    std::vector<std::string> all = {own_path(), "--measure"};
    if (on_terminal)
        all.insert(all.begin() + 1, "--tty");
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (const std::string &a : all)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    char text[128] = {0};
    ssize_t got = pid > 0 ? read(pipe_fds[0], text, sizeof text - 1) : -1;
    close(pipe_fds[0]);
    int status;
    if (pid > 0)
        waitpid(pid, &status, 0);
    if (got <= 0 || sscanf(text, "%lf %ld %d", &f.seconds, &f.peak_kb, &f.status) != 3)
        f.status = -1;
    return f;
}

struct bench_case {
    const char *kind;
    uint32_t side;
};

struct case_figures {
    double load_s, write_s, torvik_s;
    long peak_kb;
    long long png_bytes;
    int status;
};

case_figures measure_case(const bench_case &c, const std::string &dir, const std::string &torvik,
                          int runs)
{
    const std::string name = std::string(c.kind) + "-" + std::to_string(c.side);
    const std::string raw = dir + "/" + name + ".r32", png = dir + "/" + name + ".png";
    const int64_t count = (int64_t)c.side * c.side;
    {
        std::vector<float> heights = make_heights(c.kind, c.side, 20261222);
        if (heights.empty()) {
            fprintf(stderr, "torvik_bench: no input kind %s (terrain, rough, flat, metres)\n", c.kind);
            exit(2);
        }
        if (!write_raw(raw, heights))
            exit(1);
    }

    // The three measurements take turns, so that a slow spell of the machine
    // touches all of them alike.
    case_figures f{};
    std::vector<double> load, write, whole, peak;
    std::unique_ptr<uint16_t[]> samples(new uint16_t[(size_t)count]);
    for (int r = 0; r < runs; r++) {
        FILE *in = fopen(raw.c_str(), "rb");
        if (in == nullptr) {
            perror(raw.c_str());
            exit(1);
        }
        float low, high;
        int status = 0;
        double start = now();
        quietly([&] { status = load_image(in, count, samples.get(), &low, &high); });
        load.push_back(now() - start);
        fclose(in);
        if (status != 0) {
            fprintf(stderr, "%s: loading ended with status %d\n", name.c_str(), status);
            exit(1);
        }

        int ok = 0;
        start = now();
        quietly([&] { ok = write_png(png.c_str(), samples.get(), c.side, c.side); });
        write.push_back(now() - start);
        if (!ok) {
            fprintf(stderr, "%s: write_png failed\n", name.c_str());
            exit(1);
        }

        process_figures p = measured_run({torvik, raw, dir + "/" + name + "-torvik.png"});
        whole.push_back(p.seconds);
        peak.push_back((double)p.peak_kb);
        f.status = p.status;
    }
    struct stat st;
    f.png_bytes = stat(png.c_str(), &st) == 0 ? (long long)st.st_size : -1;
    f.load_s = median(load);
    f.write_s = median(write);
    f.torvik_s = median(whole);
    f.peak_kb = (long)median(peak);
    unlink(raw.c_str());
    unlink(png.c_str());
    unlink((dir + "/" + name + "-torvik.png").c_str());
    return f;
}

int measure_command(int argc, char **argv)
{
    std::vector<std::string> args(argv, argv + argc);
    process_figures p = run_process(args);
    if (p.status < 0) {
        fprintf(stderr, "torvik_bench: %s did not run to its end\n", argv[0]);
        return 1;
    }
    printf("%.3f %ld %d\n", p.seconds, p.peak_kb, p.status);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    bool quick = false;
    std::string only_kind;
    uint32_t only_side = 0;
    int runs = 5;
    std::string self = own_path();
    std::string dir, torvik = self.substr(0, self.rfind('/') + 1) + "../converter/torvik";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--measure" && i + 1 < argc)
            return measure_command(argc - i - 1, argv + i + 1);
        if (a == "--quick")
            quick = true;
        else if (a == "--tty")
            on_terminal = true;
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, atoi(argv[++i]));
        else if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--torvik" && i + 1 < argc)
            torvik = argv[++i];
        else if (a == "--case" && i + 2 < argc) {
            only_kind = argv[++i];
            only_side = (uint32_t)std::max(2, atoi(argv[++i]));
        }
        else {
            fprintf(stderr,
                    "usage: %s [--quick] [--runs N] [--case KIND SIDE] [--dir DIR] [--torvik PATH] [--tty]\n"
                    "       %s [--tty] --measure COMMAND [ARG...]\n",
                    argv[0], argv[0]);
            return 2;
        }
    }
    if (!only_kind.empty() && make_heights(only_kind, 2, 1).empty()) {
        fprintf(stderr, "torvik_bench: no input kind %s (terrain, rough, flat, metres)\n",
                only_kind.c_str());
        return 2;
    }
    // The files go to memory (/dev/shm) unless TMPDIR or --dir says
    // otherwise: write_png ends with an fsync, and a disk's flush time would
    // blur the comparison of the encode alone with the whole run.
    std::string made;
    if (dir.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string base = tmp && *tmp ? tmp : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/torvik-bench.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            perror("mkdtemp");
            return 1;
        }
        dir = made = buf.data();
    }
    const std::string where = dir.substr(0, dir.rfind('/'));

    // The last terrain and the metres input have the same size, so that the
    // cost of the warnings shows as the difference of their loading times.
    static const std::vector<bench_case> full = {{"terrain", 4096}, {"terrain", 8192},
                                                 {"rough", 4096},   {"flat", 4096},
                                                 {"terrain", 1024}, {"metres", 1024}};
    static const std::vector<bench_case> small = {
        {"rough", 64}, {"flat", 64}, {"terrain", 64}, {"metres", 64}};
    const std::vector<bench_case> one = {{only_kind.c_str(), only_side}};
    const std::vector<bench_case> &cases = !only_kind.empty() ? one : quick ? small : full;
    if (quick)
        runs = 1;

    // The peak RSS of a 2 x 2 run: what the process needs whatever the image.
    const std::string tiny = dir + "/tiny.r32";
    if (!write_raw(tiny, make_heights("terrain", 2, 1)))
        return 1;
    // Peak RSS varies by a few hundred KiB from run to run (where the loader
    // places things): take medians of it too.
    std::vector<double> base;
    for (int r = 0; r < std::max(runs, 5); r++)
        base.push_back((double)measured_run({torvik, tiny, dir + "/tiny.png"}).peak_kb);
    long base_kb = (long)median(base);
    unlink(tiny.c_str());
    unlink((dir + "/tiny.png").c_str());

    printf("torvik benchmark: %ld cores, medians of %d runs, files in %s, torvik's output to %s, "
           "peak RSS of a 2 x 2 run %ld KiB\n\n",
           sysconf(_SC_NPROCESSORS_ONLN), runs, where.c_str(),
           on_terminal ? "a terminal" : "/dev/null", base_kb);
    printf("%-14s %11s %8s %11s %9s %7s %8s %9s %11s %11s\n", "input", "pixels", "load GB/s",
           "write_png s", "torvik s", "ratio", "ns/pixel", "RSS KiB", "extra B/px", "PNG bytes");
    double terrain_load_1024 = 0, metres_load_1024 = 0;
    int64_t metres_count = 0;
    for (const bench_case &c : cases) {
        case_figures f = measure_case(c, dir, torvik, runs);
        double pixels = (double)c.side * c.side;
        printf("%-14s %11.0f %9.2f %11.4f %9.4f %7.3f %8.2f %9ld %11.3f %11lld%s\n",
               (std::string(c.kind) + " " + std::to_string(c.side)).c_str(), pixels,
               pixels * 4 / f.load_s / 1e9, f.write_s, f.torvik_s, f.torvik_s / f.write_s,
               f.torvik_s / pixels * 1e9, f.peak_kb, (f.peak_kb - base_kb) * 1024.0 / pixels,
               f.png_bytes, f.status == 0 ? "" : "  (torvik failed)");
        if (std::string(c.kind) == "terrain")
            terrain_load_1024 = f.load_s;
        if (std::string(c.kind) == "metres") {
            metres_load_1024 = f.load_s;
            metres_count = (int64_t)c.side * c.side;
        }
    }
    if (metres_count > 0 && terrain_load_1024 > 0)
        printf("\nout-of-range input: %.1f ns per warning in the loading stage "
               "(metres minus terrain of the same size, standard error to /dev/null)\n",
               (metres_load_1024 - terrain_load_1024) / (double)metres_count * 1e9);
    printf("\nload GB/s: read + quantise of the input; write_png s: the encode alone on the "
           "loaded buffer;\ntorvik s: the whole process on the same file; ratio = torvik / "
           "write_png; extra B/px = (peak RSS - that of the 2 x 2 run) / pixels\n");
    if (!made.empty())
        rmdir(made.c_str());
    return 0;
}
