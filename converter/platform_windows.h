// What the Windows modules share: names are UTF-8 inside torvik and UTF-16
// for the system.
#ifndef TORVIK_PLATFORM_WINDOWS_H
#define TORVIK_PLATFORM_WINDOWS_H

#include <string>

// Sets *wide to the UTF-16 form of the UTF-8 name. Returns 1, or 0 with
// errno set (EINVAL) for a name that is not UTF-8.
int wide_name(const char *name, std::wstring *wide);

// The UTF-8 form of a UTF-16 text (a name from the system).
std::string utf8_text(const wchar_t *text);

// Sets errno to what the C library would for the Win32 error code (a missing
// file, a refusal, a full disk), so that perror prints the words it prints
// on other systems.
void set_errno_from(unsigned long error);

#endif
