#include "platform.h"
#include "platform_windows.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

const char *const path_separators = "/\\:";

int wide_name(const char *name, std::wstring *wide)
{
    size_t length = strlen(name);
    if (length > INT_MAX) {
        errno = ENAMETOOLONG;
        return 0;
    }
    wide->clear();
    if (length == 0)
        return 1;
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, (int)length, nullptr, 0);
    if (n <= 0) {
        errno = EINVAL;
        return 0;
    }
    wide->resize((size_t)n);
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, (int)length, &(*wide)[0], n);
    return 1;
}

std::string utf8_text(const wchar_t *text)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return std::string();
    std::string utf8((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &utf8[0], n, nullptr, nullptr);
    utf8.resize((size_t)n - 1);
    return utf8;
}

void set_errno_from(unsigned long error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        errno = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
        errno = EACCES;
        break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        errno = EEXIST;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        errno = ENOSPC;
        break;
    case ERROR_FILENAME_EXCED_RANGE:
        errno = ENAMETOOLONG;
        break;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
        errno = EINVAL;
        break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        errno = ENOMEM;
        break;
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_NOT_SUPPORTED:
        errno = ENOSYS;
        break;
    case ERROR_DIRECTORY:
        errno = ENOTDIR;
        break;
    default:
        errno = EIO;
        break;
    }
}

// Opens name without reading or writing it, for its identity and kind;
// a folder opens too. INVALID_HANDLE_VALUE when it cannot be looked up.
static HANDLE open_for_query(const std::wstring &wide, DWORD access)
{
    return CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

static int identify(HANDLE handle, file_identity *id, DWORD *attributes)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info))
        return 0;
    id->volume = info.dwVolumeSerialNumber;
    id->file = (uint64_t)info.nFileIndexHigh << 32 | info.nFileIndexLow;
    *attributes = info.dwFileAttributes;
    return 1;
}

// The C runtime starts with descriptors 0 to 2 taken: where the process has
// no standard handle, it marks the descriptor open on no handle (-2), and
// writes to it fail; no file opened later can take one.
int open_standard_streams()
{
    return 1;
}

FILE *open_input(const char *name, file_identity *id)
{
    std::wstring wide;
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (wide_name(name, &wide))
        handle = open_for_query(wide, GENERIC_READ);
    if (handle == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "\nCannot open input file %s\n", name);
        return nullptr;
    }
    // Only a file on a disk can be measured: a console, NUL, a serial port
    // or a pipe cannot.
    const char *refusal = nullptr;
    DWORD attributes = 0;
    if (GetFileType(handle) != FILE_TYPE_DISK)
        refusal = "it is not a regular file";
    else if (!identify(handle, id, &attributes))
        refusal = "its identity cannot be read";
    else if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        refusal = "it is a directory";
    if (refusal != nullptr) {
        fprintf(stderr, "\nERROR : Cannot measure input file %s: %s\n", name, refusal);
        CloseHandle(handle);
        return nullptr;
    }
    // Binary mode: text mode would end the input at its first 0x1A byte.
    int fd = _open_osfhandle((intptr_t)handle, _O_RDONLY | _O_BINARY);
    FILE *in = fd < 0 ? nullptr : _fdopen(fd, "rb");
    if (in == nullptr) {
        if (fd >= 0)
            _close(fd);
        else
            CloseHandle(handle);
        fprintf(stderr, "\nCannot open input file %s\n", name);
    }
    return in;
}

int close_input(FILE *in)
{
    return fclose(in);
}

int is_same_file(const char *name, const file_identity &id)
{
    std::wstring wide;
    if (!wide_name(name, &wide))
        return 0;
    HANDLE handle = open_for_query(wide, 0);
    if (handle == INVALID_HANDLE_VALUE)
        return 0;
    file_identity other;
    DWORD attributes;
    int same = identify(handle, &other, &attributes) && other.volume == id.volume &&
               other.file == id.file;
    CloseHandle(handle);
    return same;
}

int is_console(FILE *stream)
{
    // _isatty is true for every character device, NUL included; only a
    // console has a console mode.
    intptr_t handle = _get_osfhandle(_fileno(stream));
    DWORD mode;
    return handle != -1 && GetConsoleMode((HANDLE)handle, &mode) != 0;
}

static UINT console_code_page;

static void restore_code_page()
{
    SetConsoleOutputCP(console_code_page);
}

void prepare_console(FILE *stream)
{
    if (is_console(stream))
        setvbuf(stream, nullptr, _IONBF, 0);
    // The console shows the UTF-8 text as such while the program runs, and
    // gets its own code page back at the end.
    if ((is_console(stdout) || is_console(stderr)) && console_code_page == 0) {
        console_code_page = GetConsoleOutputCP();
        if (console_code_page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
            atexit(restore_code_page);
    }
}
