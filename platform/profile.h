// The settings-file functions: read and write one key of one section of an INI file.
#pragma once

#include "wintypes.h"

// Copies the value of key in section into out (cut to size - 1 characters, always
// NUL-terminated when size > 0), or the default when the file, the section or the key is
// missing. Section and key names are compared without regard to case. A key present with an
// empty value yields the empty string. Returns the number of characters copied.
DWORD GetPrivateProfileString(const char* section, const char* key, const char* defaultValue, char* out,
                              DWORD size, const char* path);

// Sets key in section to value: replaces the value in place, adds the section and the key when
// missing, creates the file when needed, and keeps every other line of the file byte for byte.
// FALSE when the file cannot be read or written.
BOOL WritePrivateProfileString(const char* section, const char* key, const char* value, const char* path);
