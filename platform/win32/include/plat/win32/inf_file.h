// The subset of setup information (INF) files that the platform's driver package installer and
// the framework's co-installer read: [Version], [DestinationDirs], [SourceDisksNames],
// [SourceDisksFiles], [DefaultInstall.NT] with CopyFiles and AddReg, [DefaultInstall.NT.Services]
// with AddService, the framework section <name>.NT.Wdf with KmdfService and its KmdfLibraryVersion,
// [Strings], and the sections these name. Names are compared ignoring case; ';' starts a comment
// outside quotes; "%key%" takes its text from [Strings] ("%%" is a percent sign). Anything outside
// the subset is an error, so nothing is installed from a file this code does not understand.
#pragma once

#include "ntdef.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::win32
{

struct InfRegEntry
{
    std::wstring root; // "HKLM", or "HKR" (the service's key) in a service's AddReg
    std::wstring subkey;
    std::wstring value;
    ULONG flags = 0; // FLG_ADDREG_ bits
    std::vector<std::wstring> data;
};

#define INF_FLG_ADDREG_TYPE_MULTI_SZ 0x00010000
#define INF_FLG_ADDREG_TYPE_EXPAND_SZ 0x00020000
#define INF_FLG_ADDREG_TYPE_DWORD 0x00010001
#define INF_FLG_ADDREG_APPEND 0x00000008
#define INF_FLG_ADDREG_NOCLOBBER 0x00000002

struct InfFileCopy
{
    std::wstring file;
    std::wstring destination; // "C:\Windows\System32\drivers"
};

struct InfService
{
    std::wstring name;
    std::wstring displayName;
    ULONG type = 0;
    ULONG start = 0;
    ULONG errorControl = 0;
    std::wstring imagePath; // as the service key stores it: relative to C:\Windows when inside it
    std::wstring group;
    std::vector<InfRegEntry> addReg;
};

struct InfPackage
{
    std::wstring signature;
    std::wstring className;
    std::wstring classGuid;
    std::wstring provider;
    std::wstring driverVer;
    std::vector<std::wstring> sourceFiles; // [SourceDisksFiles]
    std::vector<InfFileCopy> copies;
    std::vector<InfRegEntry> addReg; // HKLM entries of DefaultInstall.NT
    std::vector<InfService> services;
    std::wstring wdfSection;  // "<name>.NT.Wdf" as written, empty when there is none
    std::wstring kmdfService; // its KmdfService name
    ULONG kmdfMajor = 0, kmdfMinor = 0;
};

// The package an INF text describes, or nullopt with the line and reason in `error`.
std::optional<InfPackage> parseInfPackage(std::string_view text, std::wstring *error);

} // namespace plat::win32
