// What Windows keeps with a file or folder beyond its bytes: its attributes, and a folder's
// descriptor for who may create in it. Both live in extended attributes of the file in the
// machine's drive, so they follow the file and go with it.
#pragma once

#include "ntdef.h"

#include "plat/security.h"

#include <filesystem>
#include <optional>

namespace plat::win32
{

// The attributes a file records (FILE_ATTRIBUTE_DIRECTORY added for folders). INVALID_FILE_ATTRIBUTES
// when the file cannot be read.
DWORD fileAttributes(const std::filesystem::path &file);
// The settable bits of `attributes`; false with a Win32 error.
bool setFileAttributes(const std::filesystem::path &file, DWORD attributes, DWORD &error);
bool isReadOnly(const std::filesystem::path &file);

// The descriptor a folder was made with, if any.
std::optional<plat::security::SecurityDescriptor> folderDescriptor(const std::filesystem::path &folder);
bool setFolderDescriptor(const std::filesystem::path &folder, const plat::security::SecurityDescriptor &sd,
                         DWORD &error);
// ERROR_SUCCESS when the caller may create in `folder` what needs `right` (FILE_ADD_FILE or
// FILE_ADD_SUBDIRECTORY), else the error to fail with.
DWORD mayCreateIn(const std::filesystem::path &folder, ACCESS_MASK right);

} // namespace plat::win32
