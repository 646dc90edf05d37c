/*
 * Helpers shared by the tests: temporary folders, whole-file reading and writing, child processes,
 * captured output, a kernel setting changed for a while, and PNG files taken apart for checking.
 * The temporary folder and the kernel setting are objects whose destructors undo what their
 * constructors did, so they must outlive the code that relies on them. Work that needs a process
 * of its own is forked, and its result comes back through a pipe as text. Failures are mostly
 * handed back as values (a message, an empty string, a null stream), while a folder that cannot be
 * made or a file that cannot be written throws.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef _WIN32
// Windows has no mkdtemp, nftw or lstat: the standard library's file
// system functions stand in for them.
#include <random>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

scoped_temp_dir::scoped_temp_dir()
{
    std::random_device seed;
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int tries = 0; tries < 100; tries++) {
        std::filesystem::path candidate = base / ("torvik-test-" + std::to_string(seed()));
        // create_directory returns false where the name is already taken, so a folder left by
        // another run is not adopted and the next random name is tried.
        if (std::filesystem::create_directory(candidate)) {
            path = candidate.generic_string();
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

scoped_temp_dir::~scoped_temp_dir()
{
    // The error code overload keeps a failed removal from throwing out of the destructor, which
    // would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

bool file_exists(const std::string &path)
{
    std::error_code ignored;
    // symlink_status looks at a link itself, so a dangling link counts as existing, as with lstat
    // in the POSIX version.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

FILE *scratch_file()
{
    std::random_device seed;
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int tries = 0; tries < 100; tries++) {
        std::filesystem::path name = base / ("torvik-scratch-" + std::to_string(seed()));
        HANDLE handle = CreateFileW(name.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            continue;
        // Gone when the stream is closed, or the process ends.
        FILE_DISPOSITION_INFO disposition = {};
        disposition.DeleteFile = TRUE;
        SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
        // From here the descriptor owns the handle, and closing the stream closes both; only where
        // this call fails must the handle be closed directly.
        int fd = _open_osfhandle((intptr_t)handle, _O_RDWR | _O_BINARY);
        if (fd < 0) {
            CloseHandle(handle);
            return nullptr;
        }
        return _fdopen(fd, "w+b");
    }
    return nullptr;
}

// Copies the bytes into a temporary file and rewinds it. The mode is ignored and writes to the
// stream do not reach the caller's buffer, so this stands in for reading only.
FILE *fmemopen(void *bytes, size_t size, const char *)
{
    FILE *f = tmpfile();
    if (f != nullptr && (fwrite(bytes, 1, size, f) != size || fseek(f, 0, SEEK_SET) != 0)) {
        fclose(f);
        f = nullptr;
    }
    return f;
}
#else
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

scoped_temp_dir::scoped_temp_dir()
{
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/torvik-test-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs the string's own writable buffer,
    // and templ then holds the real name. An empty TMPDIR is treated like an unset one.
    if (mkdtemp(&templ[0]) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path = templ;
}

static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    chmod(path, 0700);  // so that read-only folders made by a test go too
    return remove(path);
}

scoped_temp_dir::~scoped_temp_dir()
{
    chmod(path.c_str(), 0700);
    // FTW_DEPTH visits a folder's contents before the folder, which remove needs empty; FTW_PHYS
    // reports links as links instead of walking into what they point at.
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Tries three ways in turn: a real character device with major number 1, which takes privileges; a
// link to the one in /dev; and, where neither can be made, the /dev path itself. The caller must
// use the returned path, as it may lie outside dir.
std::string device_node(const scoped_temp_dir &dir, const std::string &name, unsigned minor)
{
    const std::string path = dir / name, system = "/dev/" + name;
    if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0 &&
        symlink(system.c_str(), path.c_str()) != 0)
        return system;
    return path;
}

std::string run_shell(const std::string &command, bool *ok)
{
    std::string text;
    // The parentheses make 2>&1 cover the whole command: in "a; b" the errors of a are collected
    // too, not just those of b.
    FILE *p = popen(("(" + command + ") 2>&1").c_str(), "r");
    if (p == nullptr) {
        *ok = false;
        return "cannot start a shell";
    }
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;)
        text.append(buffer, n);
    *ok = pclose(p) == 0;
    // Trailing line breaks go, as in a shell's $(...), so that one-line output compares directly
    // with a plain string.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Saves the old value, starts a watchdog process that can restore it, and only then writes the new
// one, so there is no moment when the setting is changed and nobody is left to put it back. On
// failure ok is not set here and why holds the reason.
kernel_setting::kernel_setting(const std::string &setting, const std::string &value)
    : path(setting), owner(getpid())
{
    char old[64] = "";
    int pipe_ends[2];
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    // The lock comes before the read: another process holding it may have its own temporary value
    // in place, which would otherwise be saved here as the original.
    ssize_t n = fd < 0 ? -1 : (flock(fd, LOCK_EX), pread(fd, old, sizeof old - 1, 0));
    if (n <= 0 || pipe2(pipe_ends, O_CLOEXEC) != 0) {
        why = "cannot set " + path + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        // Marks that nothing was changed, so the destructor returns at once.
        fd = -1;
        return;
    }
    before.assign(old, (size_t)n);
    fflush(nullptr);
    watchdog = fork();
    if (watchdog == 0) {
        // Until the owner says it is done, or is gone: only calls that are
        // safe after a fork, and the old value from before it.
        close(pipe_ends[1]);
        // A session of its own keeps the watchdog clear of signals sent to the test's process
        // group or terminal, such as Ctrl-C, which are a case it must survive.
        setsid();
        char done = 0;
        while (read(pipe_ends[0], &done, 1) < 0 && errno == EINTR) {
        }
        // A 'd' means the owner has restored the value itself. If the owner died, its end of the
        // pipe closes, read returns 0, done stays 0, and the old value is written from here.
        if (done != 'd' && pwrite(fd, old, (size_t)n, 0) != n)
            _exit(1);
        _exit(0);
    }
    // Only the watchdog reads. The write end is kept open for the object's life, since closing it
    // is what tells the watchdog that the owner is gone.
    close(pipe_ends[0]);
    watchdog_pipe = pipe_ends[1];
    if (watchdog < 0 || pwrite(fd, value.data(), value.size(), 0) != (ssize_t)value.size()) {
        why = "cannot set " + path + " to " + value + ": " + strerror(errno);
        return;  // the destructor puts back what may have changed
    }
    ok = true;
}

kernel_setting::~kernel_setting()
{
    // A forked child inherits a copy of this object; the owner check keeps that copy from
    // restoring the setting while the parent still needs it.
    if (getpid() != owner || fd < 0)
        return;
    // The 'd' is sent only after a successful write, so if this one fails the watchdog makes its
    // own attempt once the pipe closes.
    if (pwrite(fd, before.data(), before.size(), 0) != (ssize_t)before.size())
        ADD_FAILURE() << "could not put " << path << " back to " << before;
    else if (watchdog_pipe >= 0 && write(watchdog_pipe, "d", 1) != 1) {
    }
    if (watchdog_pipe >= 0)
        close(watchdog_pipe);
    // The watchdog shares the locked open file, so the lock lasts until both have closed it;
    // waiting here also ensures any write of its own is over.
    if (watchdog > 0)
        waitpid(watchdog, nullptr, 0);
    close(fd);
}

// Runs body in a forked child and returns its string, or a message where the child could not be
// started or ended badly. Changes body makes to memory stay in the child. With as_nobody, a root
// caller's child gives up its rights first; any other caller's child runs body as it is.
std::string in_child(const std::function<std::string()> &body, bool as_nobody)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return std::string("cannot make a pipe for the child's report: ") + strerror(errno);
    // Empties the stdio buffers, so that a flush inside body cannot print the parent's pending
    // text a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        std::string said;
        // The order matters: groups and group id must go while the process is still root, since
        // after setuid it may no longer change them.
        if (as_nobody && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            said = std::string("cannot become nobody: ") + strerror(errno);
        else
            said = body();
        for (size_t at = 0; at < said.size();) {
            ssize_t n = write(report[1], said.data() + at, said.size() - at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                _exit(1);
            at += (size_t)n;
        }
        _exit(0);
    }
    // Without this the parent would itself hold a write end, and the read loop below would never
    // see the end of the report.
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        return std::string("cannot fork: ") + strerror(errno);
    }
    std::string said;
    char buffer[4096];
    // The report is read to its end before waitpid: a child with more to say than the pipe holds
    // would block in write, and waiting first would hang both.
    for (;;) {
        ssize_t n = read(report[0], buffer, sizeof buffer);
        if (n > 0)
            said.append(buffer, (size_t)n);
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(report[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return std::string("cannot wait for the child: ") + strerror(errno);
    }
    // A bad end replaces whatever the child had reported, so a partial report is not mistaken for
    // a result.
    if (WIFSIGNALED(status))
        return "ended by signal " + std::to_string(WTERMSIG(status));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "ended with status " + std::to_string(WEXITSTATUS(status));
    return said;
}
#endif

bool skip(const std::string &why)
{
    // GTEST_SKIP returns from the function it stands in, which must be void; the lambda takes that
    // return. The calling test goes on running and has to return by itself.
    [&] { GTEST_SKIP() << why; }();
    return false;
}

std::vector<std::string> words_of(const char *text)
{
    std::vector<std::string> words;
    std::istringstream split(text);
    for (std::string w; split >> w;)
        words.push_back(w);
    return words;
}

std::vector<std::string> faults_not_fired(const std::string &faults, const std::string &log)
{
    std::vector<std::string> missing;
    std::istringstream split(faults);
    for (std::string fault; std::getline(split, fault, '+');) {
        // Line breaks around both sides make only whole lines match: "write#1=EIO" is not found in
        // a log line "pwrite#1=EIO". The log's last line needs its line break too.
        if (!fault.empty() && ("\n" + log).find("\n" + fault + "\n") == std::string::npos)
            missing.push_back(fault);
    }
    return missing;
}

#ifndef _WIN32
// Copies the shared libraries under from (its folders and links too, but no
// headers, static libraries or objects) into to, readable by all.
static void copy_libraries(const std::filesystem::path &from, const std::filesystem::path &to)
{
    namespace fs = std::filesystem;
    fs::create_directory(to);
    fs::permissions(to, fs::perms(0755));
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path target = to / it->path().lexically_relative(from);
        const std::string name = it->path().filename().string();
        // Tested first because is_directory follows links. A link is copied with its text
        // unchanged, so relative links between libraries resolve inside the copy.
        if (it->is_symlink()) {
            fs::copy_symlink(it->path(), target);
        } else if (it->is_directory()) {
            if (name == "include") {
                // The folder is not created in the copy, so its contents must be skipped as well
                // or they would have no parent to go into.
                it.disable_recursion_pending();
                continue;
            }
            fs::create_directory(target);
            fs::permissions(target, fs::perms(0755));
        } else if (it->is_regular_file() && it->path().extension() != ".a" &&
                   it->path().extension() != ".o") {
            fs::copy_file(it->path(), target);
            fs::permissions(target, fs::perms(0444), fs::perm_options::add);
        }
    }
}

// Returns the emulator's command words with the folder after "-L" replaced by a copy that an
// unprivileged user can read. The copy is taken from the first such folder met and reused by later
// calls.
std::vector<std::string> emulator_for_nobody(const char *emulator)
{
    std::vector<std::string> words = words_of(emulator);
    for (size_t i = 0; i + 1 < words.size(); i++) {
        if (words[i] != "-L")
            continue;
        // Made once, and removed as the test process exits (its children,
        // which end by exec or _exit, leave it alone).
        static const scoped_temp_dir dir;
        static const std::string root = [&] {
            // mkdtemp makes the folder with mode 0700, which would stop another user from reaching
            // the copy inside.
            chmod(dir.path.c_str(), 0755);
            copy_libraries(words[i + 1], dir / "root");
            return dir / "root";
        }();
        words[i + 1] = root;
    }
    return words;
}
#endif

// A file that cannot be opened gives an empty string, just as an empty file does; a test that must
// tell them apart needs file_exists.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
    // Flushing here brings a failed open or write to light while it can still be thrown; the
    // stream's destructor would drop the error.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    // readdir gives names in no set order, so they are sorted to compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

std::string float_bytes(const std::vector<float> &values)
{
    std::string bytes;
    for (float v : values) {
        uint32_t bits = bits_of(v);
        // Shifting puts the lowest byte first whatever the machine's own order: 1.0f has the bits
        // 0x3f800000 and becomes 00 00 80 3f.
        for (int i = 0; i < 4; i++)
            bytes += (char)(bits >> (8 * i) & 0xff);
    }
    return bytes;
}

std::string float_bytes(std::initializer_list<float> values)
{
    return float_bytes(std::vector<float>(values));
}

float float_of(uint32_t bits)
{
    float value;
    memcpy(&value, &bits, 4);
    return value;
}

uint32_t bits_of(float value)
{
    uint32_t bits;
    // memcpy keeps the exact bit pattern, so values that compare equal, like 0.0f and -0.0f, can
    // be told apart.
    memcpy(&bits, &value, 4);
    return bits;
}

std::string loading_progress(std::initializer_list<int> percents)
{
    std::string s;
    for (int p : percents)
        s += "\rLoading image " + std::to_string(p) + "%";
    return s;
}

std::string loading_progress_of(int64_t count)
{
    std::string s;
    // The step keeps the reports to about a hundred at most. For 250 items it is 3, giving 0%, 1%,
    // 2%, 3%, 4%, 6% and so on to 99%; for 50 it is 1, giving 0%, 2%, up to 98%. A count of 0
    // gives an empty string.
    for (int64_t i = 0; i < count; i += count / 100 + 1)
        s += loading_progress({(int)(i * 100 / count)});
    return s;
}

// Follows links, and keeps the set-id and sticky bits along with the permissions. A path that
// cannot be examined gives 0, the same as a file with mode 0000.
mode_t mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Reads from the start wherever the stream stood, then closes it, so the caller must not use f
// afterwards.
std::string read_stream(FILE *f)
{
    std::string text;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}

// Redirects the descriptor beneath the stream, not the stream, so output written straight to the
// descriptor or by child processes is caught too. The first flush sends earlier text to its old
// place; the second must come before the descriptor is restored, or buffered text would miss the
// sink.
std::string capture(FILE *stream, const std::function<void()> &body)
{
    fflush(stream);
    int fd = fileno(stream);
    int saved = dup(fd);
    FILE *sink = tmpfile();
    dup2(fileno(sink), fd);
    body();
    fflush(stream);
    dup2(saved, fd);
    close(saved);
    return read_stream(sink);
}

captured capture_both(const std::function<void()> &body)
{
    captured c;
    c.out = capture(stdout, [&] { c.err = capture(stderr, body); });
    return c;
}

static uint32_t be32(const unsigned char *p)
{
    // The casts come before the shifts because a byte of 128 or more shifted by 24 would overflow
    // int.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The only frames with a setjmp: they own nothing.
static bool read_header(png_structp read, png_infop info, FILE *file, png_file *png)
{
    if (setjmp(png_jmpbuf(read)))
        return false;
    png_init_io(read, file);
    png_read_info(read, info);
    png_get_IHDR(read, info, &png->width, &png->height, &png->bit_depth, &png->color_type,
                 &png->interlace, &png->compression, &png->filter);
    return true;
}

static bool read_rows(png_structp read, png_bytepp rows)
{
    // A new jump point is needed: the one set in read_header belongs to a frame that has returned,
    // and jumping there is undefined.
    if (setjmp(png_jmpbuf(read)))
        return false;
    png_read_image(read, rows);
    png_read_end(read, nullptr);
    return true;
}

// Walks the chunks by hand, then decodes the image with libpng.
static void decode(png_file *png, const std::string &path)
{
    std::string bytes = read_file(path);
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (bytes.size() < 8 || memcmp(p, signature, 8) != 0) {
        png->error = "no PNG signature";
        return;
    }
    for (size_t at = 8; at + 12 <= bytes.size();) {
        uint32_t length = be32(p + at);
        // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so it takes 12
        // bytes more than its length; this check keeps the reads below inside the file.
        if (at + 12 + length > bytes.size()) {
            png->error = "truncated chunk";
            return;
        }
        png->chunk_types.push_back(bytes.substr(at + 4, 4));
        png->chunk_data.push_back(bytes.substr(at + 8, length));
        // The CRC covers type and data but not the length field. A mismatch is only noted in
        // crc_ok, and the walk goes on.
        uint32_t crc = (uint32_t)crc32(0, p + at + 4, length + 4);
        if (crc != be32(p + at + 8 + length))
            png->crc_ok = false;
        // An IHDR chunk with 13 bytes of data at offset 8 takes 25 bytes, so the next chunk starts
        // at 33.
        at += 12 + length;
    }

    FILE *file = fopen(path.c_str(), "rb");
    png_structp read = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(read);
    std::vector<unsigned char> pixels;
    std::vector<png_bytep> rows;
    if (read_header(read, info, file, png)) {
        size_t row_bytes = png_get_rowbytes(read, info);
        // Sized once before the row pointers are taken, since a later resize could move the buffer
        // and leave them dangling.
        pixels.resize(row_bytes * png->height);
        for (uint32_t i = 0; i < png->height; i++)
            rows.push_back(pixels.data() + i * row_bytes);
        if (!read_rows(read, rows.data()))
            pixels.clear();
    }
    if (pixels.empty())
        png->error = "libpng could not decode the file";
    png_destroy_read_struct(&read, &info, nullptr);
    fclose(file);
    // PNG stores 16-bit samples most significant byte first.
    for (size_t i = 0; i + 1 < pixels.size(); i += 2)
        png->samples.push_back((uint16_t)(pixels[i] << 8 | pixels[i + 1]));
}

// Callers should look at error first, as a failed decode still returns the fields filled so far.
// Samples are built from byte pairs whatever the bit depth, so they are real sample values only
// for 16-bit images.
png_file read_png(const std::string &path)
{
    png_file png;
    decode(&png, path);
    return png;
}

// Unlike assert, this still checks when NDEBUG is defined. Inside in_child the abort comes back to
// the parent as an "ended by signal" message.
void require(bool condition)
{
    if (!condition)
        abort();
}
