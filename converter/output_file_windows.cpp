// Replacing a file safely on Windows. The temporary ".torvik-XXXXXX" beside
// the target is held open and marked delete-pending from the moment it is
// made: no one else can open it, and the system deletes it when the last
// handle closes, however the process ends. Committing flushes it, lifts the
// mark and renames it over the target through the same handle, all while a
// console event (Ctrl-C, Ctrl-Break, closing the console, logoff, shutdown)
// waits; an event outside that moment marks the temporary again and ends
// the process, which deletes it.
#include "output_file.h"
#include "platform_windows.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <aclapi.h>

static SRWLOCK commit_lock = SRWLOCK_INIT;
static HANDLE armed_handle = INVALID_HANDLE_VALUE;  // the temporary, while one exists

static int set_delete_pending(HANDLE handle, bool pending)
{
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = pending;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

// Called on a thread of its own. Waits for a commit in progress to finish
// and lets no other start, so that the temporary is either the output or
// delete-pending, then ends the process as the default handler would, with
// STATUS_CONTROL_C_EXIT (Wine's default handler ends it with status 0),
// and without running the C library's exit on this thread.
static BOOL WINAPI on_console_event(DWORD)
{
    AcquireSRWLockExclusive(&commit_lock);
    if (armed_handle != INVALID_HANDLE_VALUE)
        set_delete_pending(armed_handle, true);
    TerminateProcess(GetCurrentProcess(), (UINT)STATUS_CONTROL_C_EXIT);
    return TRUE;
}

// The handler is installed with the first temporary and stays: the
// system calls handlers while holding a lock that installing or removing
// one takes, so neither may happen while commit_lock is held.
static void arm(HANDLE handle)
{
    static bool installed;
    if (!installed)
        installed = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
    AcquireSRWLockExclusive(&commit_lock);
    armed_handle = handle;
    ReleaseSRWLockExclusive(&commit_lock);
}

// Call with the lock held.
static void disarm()
{
    armed_handle = INVALID_HANDLE_VALUE;
}

static int fail_with_last_error()
{
    set_errno_from(GetLastError());
    return 0;
}

// A stream over handle, which it then owns; nullptr (handle closed, errno
// set) when the C library cannot make one.
static FILE *stream_over(HANDLE handle)
{
    int fd = _open_osfhandle((intptr_t)handle, _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        errno = EMFILE;
        return nullptr;
    }
    FILE *file = _fdopen(fd, "wb");
    if (file == nullptr) {
        int saved = errno;
        _close(fd);
        errno = saved;
    }
    return file;
}

// The full name of the file that handle reached, links followed; falls back
// on the full form of name where the system cannot say.
static std::wstring final_name(HANDLE handle, const std::wstring &name)
{
    DWORD n = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
    if (n > 0) {
        std::wstring path(n, L'\0');
        DWORD got = GetFinalPathNameByHandleW(handle, &path[0], n, FILE_NAME_NORMALIZED);
        if (got > 0 && got < n) {
            path.resize(got);
            return path;
        }
    }
    n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return name;
    std::wstring path(n, L'\0');
    DWORD got = GetFullPathNameW(name.c_str(), n, &path[0], nullptr);
    path.resize(got < n ? got : 0);
    return path.empty() ? name : path;
}

static std::wstring folder_of(const std::wstring &path)
{
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

// Six characters for a temporary's name, different in every call.
static std::wstring random_suffix()
{
    static const wchar_t letters[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static uint64_t state;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    state = state * 6364136223846793005u + 1442695040888963407u + (uint64_t)now.QuadPart +
            GetCurrentProcessId();
    std::wstring suffix;
    uint64_t bits = state;
    for (int i = 0; i < 6; i++) {
        suffix += letters[(bits >> 58) % 62];
        bits = bits * 6364136223846793005u + 1;
    }
    return suffix;
}

// Gives the temporary the old file's access rules, as a plain write into the
// old file would keep them. Failing to is no reason to refuse the write.
static void keep_access_rules(const std::wstring &old, HANDLE temporary)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(old.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
    what |= (control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                          : UNPROTECTED_DACL_SECURITY_INFORMATION;
    SetSecurityInfo(temporary, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
    LocalFree(descriptor);
}

// A delete-pending temporary beside target, or INVALID_HANDLE_VALUE.
static HANDLE open_temporary(const std::wstring &target, std::string *name)
{
    const std::wstring folder = folder_of(target);
    for (int tries = 0; tries < 100; tries++) {
        std::wstring candidate = folder + L"\\.torvik-" + random_suffix();
        HANDLE handle = CreateFileW(candidate.c_str(),
                                    GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)
                continue;
            return INVALID_HANDLE_VALUE;
        }
        if (!set_delete_pending(handle, true)) {
            // Not on this file system: a temporary that a crash would leave
            // is not made.
            CloseHandle(handle);
            DeleteFileW(candidate.c_str());
            return INVALID_HANDLE_VALUE;
        }
        *name = utf8_text(candidate.c_str());
        return handle;
    }
    return INVALID_HANDLE_VALUE;
}

int open_output(const char *name, output_file *out)
{
    std::wstring wide;
    if (!wide_name(name, &wide))
        return 0;
    // As a plain open for writing would: create if missing, without
    // truncating. What the system refuses here is refused.
    HANDLE probe = CreateFileW(wide.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE)
        return fail_with_last_error();
    out->target_existed = GetLastError() == ERROR_ALREADY_EXISTS;
    if (GetFileType(probe) != FILE_TYPE_DISK) {
        // A device (NUL, CON, a port) or a pipe, written as it is.
        out->way = OUTPUT_DIRECT;
        out->file = stream_over(probe);
        return out->file != nullptr;
    }
    const std::wstring target = final_name(probe, wide);
    CloseHandle(probe);
    if (!out->target_existed)
        DeleteFileW(target.c_str());  // made only for the check
    out->target = utf8_text(target.c_str());

    HANDLE temporary = open_temporary(target, &out->temp);
    if (temporary == INVALID_HANDLE_VALUE) {
        // No temporary can be made beside it: as a plain open would, write
        // an existing file in place, and make no new one.
        if (!out->target_existed)
            return fail_with_last_error();
        HANDLE in_place = CreateFileW(target.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (in_place == INVALID_HANDLE_VALUE)
            return fail_with_last_error();
        out->way = OUTPUT_IN_PLACE;
        out->file = stream_over(in_place);
        return out->file != nullptr;
    }
    out->way = OUTPUT_RENAMED;
    out->temp_handle = temporary;
    arm(temporary);
    if (out->target_existed)
        keep_access_rules(target, temporary);

    // The stream gets a handle of its own, so that closing it leaves the
    // temporary open, and pending, until it is committed.
    HANDLE for_stream;
    if (!DuplicateHandle(GetCurrentProcess(), temporary, GetCurrentProcess(), &for_stream, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
        fail_with_last_error();
        int saved = errno;
        abandon_output(out);
        errno = saved;
        return 0;
    }
    out->file = stream_over(for_stream);
    if (out->file == nullptr) {
        int saved = errno;
        abandon_output(out);
        errno = saved;
        return 0;
    }
    return 1;
}

// Reserves room for size bytes in the file, whose length is old_size, and
// leaves its bytes as they are. Where the file system cannot reserve without
// lengthening (Wine's cannot), the file is lengthened, which on NTFS claims
// the room too, and cut back to old_size should that fail. Returns 1, or 0
// with the system's error set.
static int reserve_room(HANDLE file, LARGE_INTEGER size, LARGE_INTEGER old_size)
{
    FILE_ALLOCATION_INFO room = {};
    room.AllocationSize = size;
    if (SetFileInformationByHandle(file, FileAllocationInfo, &room, sizeof room))
        return 1;
    DWORD error = GetLastError();
    if (error != ERROR_CALL_NOT_IMPLEMENTED && error != ERROR_NOT_SUPPORTED &&
        error != ERROR_INVALID_PARAMETER && error != ERROR_INVALID_FUNCTION)
        return 0;
    FILE_END_OF_FILE_INFO end = {};
    end.EndOfFile = size;
    if (SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end))
        return 1;
    error = GetLastError();
    end.EndOfFile = old_size;
    SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end);
    SetLastError(error);
    return 0;
}

// Writes the finished temporary into the existing target, which keeps its
// identity, every name and its access rules; room for the whole image is
// reserved first, so that a full disk leaves the old output as it was.
// Returns 1, or 0 after printing why.
static int copy_into_target(const output_file *out)
{
    HANDLE from = (HANDLE)out->temp_handle;
    std::wstring target;
    wide_name(out->target.c_str(), &target);
    HANDLE to = CreateFileW(target.c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER size = {}, old_size = {}, start = {};
    bool ok = to != INVALID_HANDLE_VALUE && GetFileSizeEx(from, &size) && GetFileSizeEx(to, &old_size);
    if (ok && size.QuadPart > old_size.QuadPart)
        ok = reserve_room(to, size, old_size);
    ok = ok && SetFilePointerEx(from, start, nullptr, FILE_BEGIN);
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[1 << 16]);
    ok = ok && buffer != nullptr;
    while (ok) {
        DWORD n = 0;
        ok = ReadFile(from, buffer.get(), 1 << 16, &n, nullptr) != 0;
        if (!ok || n == 0)
            break;
        DWORD written = 0;
        ok = WriteFile(to, buffer.get(), n, &written, nullptr) && written == n;
    }
    ok = ok && SetEndOfFile(to) && FlushFileBuffers(to);
    if (!ok) {
        if (buffer == nullptr)
            errno = ENOMEM;
        else
            set_errno_from(GetLastError());
        perror("\nCannot write output file!");
    }
    if (to != INVALID_HANDLE_VALUE && !CloseHandle(to) && ok) {
        set_errno_from(GetLastError());
        perror("\nCannot close output file!");
        ok = false;
    }
    return ok;
}

// Renames the temporary over the target through its handle; where that is
// refused (the target is open elsewhere without leave to delete it),
// copies it into the existing target. The temporary is gone afterwards.
static int replace_target(output_file *out)
{
    HANDLE handle = (HANDLE)out->temp_handle;
    std::wstring target;
    wide_name(out->target.c_str(), &target);
    size_t bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
    std::unique_ptr<char[]> block(new (std::nothrow) char[bytes]());
    if (block == nullptr) {
        errno = ENOMEM;
        perror("\nCannot replace output file!");
        abandon_output(out);
        return 0;
    }
    auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(block.get());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = (DWORD)(target.size() * sizeof(wchar_t));
    memcpy(rename->FileName, target.c_str(), target.size() * sizeof(wchar_t));

    AcquireSRWLockExclusive(&commit_lock);
    bool ok = set_delete_pending(handle, false) &&
              SetFileInformationByHandle(handle, FileRenameInfo, rename, (DWORD)bytes);
    DWORD error = GetLastError();
    if (ok) {
        FlushFileBuffers(handle);  // the new name too, as MOVEFILE_WRITE_THROUGH would
        CloseHandle(handle);
        out->temp_handle = nullptr;
        out->temp.clear();
        disarm();
    } else {
        set_delete_pending(handle, true);
    }
    ReleaseSRWLockExclusive(&commit_lock);
    if (ok)
        return 1;
    if ((error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) && out->target_existed) {
        ok = copy_into_target(out);
    } else {
        set_errno_from(error);
        perror("\nCannot replace output file!");
    }
    abandon_output(out);  // removes the temporary and disarms
    return ok;
}

int commit_output(output_file *out)
{
    FILE *file = out->file;
    out->file = nullptr;
    bool written = fflush(file) == 0 && !ferror(file);
    if (written && out->way != OUTPUT_DIRECT &&
        !FlushFileBuffers((HANDLE)_get_osfhandle(_fileno(file)))) {
        set_errno_from(GetLastError());
        written = false;
    }
    if (!written) {
        perror("\nCannot write output file!");
        fclose(file);
        abandon_output(out);
        return 0;
    }
    if (fclose(file) != 0) {
        perror("\nCannot close output file!");
        abandon_output(out);
        return 0;
    }
    if (out->way == OUTPUT_RENAMED && !replace_target(out))
        return 0;
    out->way = OUTPUT_NONE;
    return 1;
}

void abandon_output(output_file *out)
{
    if (out->file != nullptr)
        fclose(out->file);
    out->file = nullptr;
    if (out->temp_handle != nullptr) {
        AcquireSRWLockExclusive(&commit_lock);
        HANDLE handle = (HANDLE)out->temp_handle;
        set_delete_pending(handle, true);
        CloseHandle(handle);  // the last handle: the system deletes it
        out->temp_handle = nullptr;
        out->temp.clear();
        disarm();
        ReleaseSRWLockExclusive(&commit_lock);
    }
    out->way = OUTPUT_NONE;
}

output_file::~output_file()
{
    abandon_output(this);
}
