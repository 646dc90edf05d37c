// The Windows output layer, through the PNG writer where a whole image is
// the clearest check, and directly where the moment between open and commit
// matters.
#include "output_file.h"
#include "png_writer.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <windows.h>

namespace {

std::wstring wide(const std::string &name)
{
    return std::wstring(name.begin(), name.end());  // the tests' names are ASCII
}

// The file opened elsewhere, as another program would hold it, with the
// sharing it allows.
struct held_open {
    HANDLE handle;
    held_open(const std::string &name, DWORD share)
        : handle(CreateFileW(wide(name).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr))
    {
    }
    ~held_open() { CloseHandle(handle); }
};

// Writes a 2 by 2 image of 16-bit samples through write_png and returns its result. What is
// printed to stderr meanwhile is captured, and handed over only when err is given.
int write_image(const std::string &name, std::string *err = nullptr)
{
    const std::vector<uint16_t> samples = {1, 2, 65535, 0};
    int result = 0;
    std::string text = capture(stderr, [&] { result = write_png(name.c_str(), samples.data(), 2, 2); });
    if (err != nullptr)
        *err = text;
    return result;
}

// A failed ASSERT_EQ here returns from this function only, so the calling test runs on. The name
// must be the one the image was written under, because the third chunk is compared with it; the
// length 6 keeps the zero byte after Title.
void expect_image(const std::string &name)
{
    png_file png = read_png(name);
    ASSERT_EQ("", png.error) << name;
    EXPECT_EQ((std::vector<uint16_t>{1, 2, 65535, 0}), png.samples) << name;
    EXPECT_EQ(std::string("Title\0", 6) + name, png.chunk_data[2]);
}

TEST(WindowsOutput, NewAndReplacedOutputsAreWholeAndLeaveNoTemporary)
{
    scoped_temp_dir dir;
    std::string err;
    ASSERT_EQ(1, write_image(dir / "new.png", &err));
    EXPECT_EQ("\n" + dir / "new.png" + " opened for writing\nWriting PNG file ...\rWriting PNG file DONE\n",
              err);
    expect_image(dir / "new.png");

    write_file(dir / "old.png", "old bytes");
    ASSERT_EQ(1, write_image(dir / "old.png"));
    expect_image(dir / "old.png");
    EXPECT_EQ((std::vector<std::string>{"new.png", "old.png"}), entries(dir.path));
}

TEST(WindowsOutput, NothingIsVisibleBeforeTheCommitAndAnAbandonedOutputLeavesNothing)
{
    scoped_temp_dir dir;
    write_file(dir / "old.png", "old bytes");
    for (const char *name : {"old.png", "new.png"}) {
        // The destructor abandons the output too, so an assertion that leaves the test early still
        // removes the temporary; after the explicit abandon_output it has nothing left to close.
        output_file out;
        ASSERT_EQ(1, open_output((dir / name).c_str(), &out)) << name;
        ASSERT_EQ(OUTPUT_RENAMED, out.way);
        ASSERT_EQ(9u, fwrite("new bytes", 1, 9, out.file));
        // Pushes the nine bytes out of the stream's buffer into the temporary, so the checks below
        // hold for data that has reached a file, not for data still in memory.
        ASSERT_EQ(0, fflush(out.file));
        EXPECT_EQ("old bytes", read_file(dir / "old.png"));
        // open_output creates a missing target to learn whether it may be written and deletes it
        // again, so even in the new.png round no such file may be seen here.
        EXPECT_FALSE(file_exists(dir / "new.png"));
        // The temporary is delete-pending: no one can open it, not even to read.
        HANDLE peek = CreateFileW(wide(out.temp).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(INVALID_HANDLE_VALUE, peek) << out.temp;
        if (peek != INVALID_HANDLE_VALUE)
            CloseHandle(peek);
        abandon_output(&out);
        EXPECT_EQ((std::vector<std::string>{"old.png"}), entries(dir.path)) << name;
    }
    EXPECT_EQ("old bytes", read_file(dir / "old.png"));
}

// In the child that the test below starts, before any test: opens an
// output, writes part of it and is killed.
const bool killed_writer = [] {
    // In an ordinary run the variable is unset and this initialiser just returns false; in the
    // child it does not return, as both paths end the process.
    const char *target = getenv("TORVIK_KILLED_WRITER");
    if (target != nullptr) {
        output_file out;
        // Status 3 means the temporary held the four bytes at the kill, 4 that an earlier step
        // failed. TerminateProcess runs no destructors, so out cannot clean up and only the system
        // can delete the temporary.
        if (open_output(target, &out) && fwrite("half", 1, 4, out.file) == 4 && fflush(out.file) == 0)
            TerminateProcess(GetCurrentProcess(), 3);
        TerminateProcess(GetCurrentProcess(), 4);
    }
    return false;
}();

TEST(WindowsOutput, TemporaryGoesWhenTheProcessIsKilled)
{
    scoped_temp_dir dir;
    write_file(dir / "old.png", "old bytes");
    wchar_t self[MAX_PATH];
    ASSERT_NE(0u, GetModuleFileNameW(nullptr, self, MAX_PATH));
    std::wstring command = L"\"" + std::wstring(self) + L"\"";
    // The child inherits this environment, as CreateProcessW is given no other. The variable is
    // removed right after the start, before an assertion can leave the test, so that a process
    // started later does not become a killed writer too.
    SetEnvironmentVariableW(L"TORVIK_KILLED_WRITER", wide(dir / "old.png").c_str());
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child = {};
    BOOL started = CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                  &startup, &child);
    SetEnvironmentVariableW(L"TORVIK_KILLED_WRITER", nullptr);
    ASSERT_TRUE(started);
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    EXPECT_EQ(3u, status) << "the child did not get as far as writing";
    EXPECT_EQ((std::vector<std::string>{"old.png"}), entries(dir.path));
    EXPECT_EQ("old bytes", read_file(dir / "old.png"));
}

TEST(WindowsOutput, OutputHeldOpenWithoutLeaveToDeleteIsWrittenInto)
{
    // Shorter than the image (room is reserved first) and longer (the rest
    // is cut off).
    for (size_t old_size : {10, 100000}) {
        scoped_temp_dir dir;
        write_file(dir / "held.png", std::string(old_size, 'x'));
        // Sharing write but not delete lets open_output's check and the later copy open the file,
        // while the rename over it is refused; replace_target then turns to copy_into_target.
        held_open other(dir / "held.png", FILE_SHARE_READ | FILE_SHARE_WRITE);
        ASSERT_NE(INVALID_HANDLE_VALUE, other.handle);
        std::string err;
        ASSERT_EQ(1, write_image(dir / "held.png", &err)) << old_size << err;
        EXPECT_EQ("\n" + dir / "held.png" +
                      " opened for writing\nWriting PNG file ...\rWriting PNG file DONE\n",
                  err);
        expect_image(dir / "held.png");
        EXPECT_EQ((std::vector<std::string>{"held.png"}), entries(dir.path));
    }
}

TEST(WindowsOutput, OutputThatBecameAFolderFailsTheCommitAndLeavesNoTemporary)
{
    // Renaming onto the folder is denied in both rows. Without an earlier file replace_target
    // reports that at once; with one it tries copy_into_target, whose open of the folder fails,
    // hence the other message.
    struct row {
        bool existed;
        std::string err;
    } rows[] = {
        {false, "\nCannot replace output file!: Permission denied\n"},
        {true, "\nCannot write output file!: Permission denied\n"},
    };
    for (const row &r : rows) {
        scoped_temp_dir dir;
        if (r.existed)
            write_file(dir / "out.png", "old bytes");
        output_file out;
        ASSERT_EQ(1, open_output((dir / "out.png").c_str(), &out));
        ASSERT_EQ(4u, fwrite("new!", 1, 4, out.file));
        std::filesystem::remove(dir / "out.png");
        std::filesystem::create_directory(dir / "out.png");
        int result = -1;
        std::string err = capture(stderr, [&] { result = commit_output(&out); });
        EXPECT_EQ(0, result) << r.existed;
        EXPECT_EQ(r.err, err) << r.existed;
        EXPECT_EQ((std::vector<std::string>{"out.png"}), entries(dir.path));
        EXPECT_TRUE(entries(dir / "out.png").empty());
    }
}

TEST(WindowsOutput, RefusesWhatAPlainOpenRefusesAndChangesNothing)
{
    scoped_temp_dir dir;
    // (A read-only file is no row: Wine run as root, as in CI, writes it.)
    write_file(dir / "locked.png", "old bytes");
    // Sharing only reads makes the write open in open_output fail with a sharing violation. The
    // folder and the name in a missing folder fail at that same first open, before a temporary is
    // made.
    held_open other(dir / "locked.png", FILE_SHARE_READ);
    ASSERT_NE(INVALID_HANDLE_VALUE, other.handle);
    std::filesystem::create_directory(dir / "folder.png");
    for (const char *name : {"locked.png", "folder.png", "missing/new.png"}) {
        std::string err;
        EXPECT_EQ(0, write_image(dir / name, &err)) << name;
        EXPECT_EQ("\nCannot open output file " + dir / name + "\n", err);
    }
    EXPECT_EQ("old bytes", read_file(dir / "locked.png"));
    EXPECT_EQ((std::vector<std::string>{"folder.png", "locked.png"}), entries(dir.path));
    EXPECT_TRUE(entries(dir / "folder.png").empty());
}

TEST(WindowsOutput, NulIsWrittenDirectly)
{
    output_file out;
    // NUL is not a disk file, so open_output hands over a stream on the device itself, and
    // commit_output only flushes and closes it, with no FlushFileBuffers and no rename.
    ASSERT_EQ(1, open_output("NUL", &out));
    EXPECT_EQ(OUTPUT_DIRECT, out.way);
    ASSERT_EQ(4u, fwrite("gone", 1, 4, out.file));
    EXPECT_EQ(1, commit_output(&out));
    std::string err;
    EXPECT_EQ(1, write_image("NUL", &err));
    EXPECT_EQ("\nNUL opened for writing\nWriting PNG file ...\rWriting PNG file DONE\n", err);
}

}  // namespace
