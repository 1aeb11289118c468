// cdmctl: a program of the simulated PC that drives the disk manager library PelmoraCDM.dll as its
// callers do: it lists disks and volumes, switches the RAM cache on and off, looks after the boot
// record and NVC partitions, and runs the installer's entry points with an installer handle.
//
// It prints the library's result code as "result 0x%08x". Exit codes as pcsim's: 0 the call
// answered 0, 1 it answered a failure (or the library could not be loaded), 2 the command line was
// wrong.
#include "pelmora_cdm.h"
#include "plat/win32/msi_handles.h"
#include "windows.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace
{

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Room for the library's answers. The same number goes in as the count and is overwritten with the
// number of entries returned.
constexpr ULONG kMaxDisks = 32;
constexpr ULONG kMaxVolumes = 16;

constexpr const char *kUsage =
    "usage: cdmctl <command>\n"
    "\n"
    "A program of the simulated PC that $PELMORA_MACHINE names. PelmoraCDM.dll is loaded from the\n"
    "product's install folder (InstallPath), else from beside the program.\n"
    "\n"
    "commands:\n"
    "  disks [--direct]          the disks (in direct mode: without the driver's records)\n"
    "  volumes DISK              the simple volumes of Windows disk DISK\n"
    "  enable --l1-kb KB DISK... the RAM cache of KB kilobytes on the disks\n"
    "  disable                   caching off\n"
    "  qbr status|install IMAGE|install2 IMAGE|uninstall\n"
    "                            the boot record's resident status, its install (install2: on\n"
    "                            the first disk with an NVC partition) and removal\n"
    "  nvc delete DISK           every NVC partition of the disk\n"
    "  action NAME [--data TEXT] an installer entry point (fnInstallQuorDriver, ...) with a handle\n"
    "                            whose CustomActionData is TEXT\n";

int usageError(const std::string &message)
{
    std::cerr << "cdmctl: " << message << "\nRun 'cdmctl --help' for usage.\n";
    return kExitUsage;
}

// True only if the whole text is a decimal number that fits a ULONG. Empty text, a sign, trailing
// characters and an overflow all give false: "12a" stops at the a and is refused.
bool parseNumber(std::string_view text, ULONG &value)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Each byte becomes one wide character with no decoding, so ASCII text comes over unchanged.
std::wstring widen(const std::string &text)
{
    return std::wstring(text.begin(), text.end());
}

// Null gives an empty string. Characters beyond ASCII become '?', which keeps the output plain
// one-byte text.
std::string narrow(const wchar_t *text)
{
    std::string out;
    for (; text && *text; ++text)
        out += *text < 0x80 ? char(*text) : '?';
    return out;
}

// Holds the DLL loaded for as long as the object lives. Function pointers taken from get are valid
// only during that time, so run keeps one Library for the whole command.
class Library
{
  public:
    Library()
    {
        // The file name is appended directly, so the folder must end in a backslash. If there is
        // no folder, or loading from it fails, the bare name is tried and the normal search for
        // DLLs applies.
        std::wstring folder = installFolder();
        if (!folder.empty())
            module_ = LoadLibraryW((folder + L"PelmoraCDM.dll").c_str());
        if (!module_)
            module_ = LoadLibraryW(L"PelmoraCDM.dll");
    }
    ~Library()
    {
        if (module_)
            FreeLibrary(module_);
    }
    explicit operator bool() const
    {
        return module_ != nullptr;
    }
    template <class F> F get(const char *name) const
    {
        // Copying the bytes of the pointer avoids a cast between unrelated function types. The
        // caller must name the type that matches the export, as nothing checks it. A name the DLL
        // does not export gives null.
        FARPROC proc = GetProcAddress(module_, name);
        F function = nullptr;
        std::memcpy(&function, &proc, sizeof(proc));
        return function;
    }

  private:
    static std::wstring installFolder()
    {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZANDOVA\\Orvalis", 0, KEY_READ, &key) !=
            ERROR_SUCCESS)
            return {};
        WCHAR value[MAX_PATH + 1] = {};
        // The size is in bytes and one character short of the zeroed array. A registry string may
        // be stored without its terminator; the last element stays zero, so the value still ends.
        DWORD type = 0, size = MAX_PATH * sizeof(WCHAR);
        LSTATUS status =
            RegQueryValueExW(key, L"InstallPath", nullptr, &type, reinterpret_cast<BYTE *>(value), &size);
        // The key is closed before the status is looked at, so it is released on failure too. A
        // value of a type other than REG_SZ is treated as absent.
        RegCloseKey(key);
        return status == ERROR_SUCCESS && type == REG_SZ ? std::wstring(value) : std::wstring();
    }
    HMODULE module_ = nullptr;
};

// The usual end of a command that reached the library: it prints the result code and turns it into
// the exit code, 0 for 0 and 1 for anything else.
int report(ULONG result)
{
    std::printf("result 0x%08lx\n", static_cast<unsigned long>(result));
    return result == 0 ? kExitOk : kExitFailure;
}

// The library's handles of the disks, with their descriptions.
struct Disk
{
    CDM_DISK_HANDLE handle;
    CDM_DISK_INFO info;
};

// Gets the handles first and then asks for the description of each, keeping the two together so
// that a number typed by the user can be turned into a handle. On failure the vector is left as it
// was, and the library's code is returned.
ULONG listDisks(const Library &cdm, std::vector<Disk> &disks)
{
    std::vector<CDM_DISK_HANDLE> handles(kMaxDisks);
    ULONG count = kMaxDisks;
    ULONG result =
        cdm.get<PFN_CDM_get_disk_devices>("CDM_get_disk_devices")(handles.data(), &count, CDM_DISKS_ALL);
    if (result != 0)
        return result;
    auto query = cdm.get<PFN_CDM_query_disk_info>("CDM_query_disk_info");
    disks.resize(count);
    for (ULONG i = 0; i < count; ++i)
    {
        disks[i].handle = handles[i];
        query(handles[i], &disks[i].info);
    }
    return 0;
}

// Matches the disk number the library reports, not the position in the list, which may differ. The
// handle is written only when a disk is found.
bool findDisk(const std::vector<Disk> &disks, ULONG number, CDM_DISK_HANDLE &handle)
{
    for (const Disk &disk : disks)
        if (disk.info.ulDiskNo == number)
        {
            handle = disk.handle;
            return true;
        }
    return false;
}

int run(const std::vector<std::string> &args)
{
    // Loaded before the command is examined, so the checks of the arguments below are reached only
    // with the DLL present. The caller guarantees at least one argument.
    Library cdm;
    if (!cdm)
    {
        std::cerr << "cdmctl: PelmoraCDM.dll cannot be loaded (error " << GetLastError() << ")\n";
        return kExitFailure;
    }
    const std::string &command = args[0];
    if (command == "disks")
    {
        if (args.size() > 2 || (args.size() == 2 && args[1] != "--direct"))
            return usageError("disks takes only --direct");
        // The mode has to be set before the disks are listed, since it decides where the library
        // takes them from.
        if (args.size() == 2)
            cdm.get<PFN_CDM_set_mode>("CDM_set_mode")(0);
        std::vector<Disk> disks;
        ULONG result = listDisks(cdm, disks);
        // If the listing failed the vector is empty, so only the result line is printed. The
        // number is shown as signed: a disk number of 0xffffffff appears as -1.
        for (const Disk &disk : disks)
            std::printf("disk %ld type=0x%lx size=%luMB name=%s model=%s\n", long(LONG(disk.info.ulDiskNo)),
                        static_cast<unsigned long>(disk.info.ulDiskType),
                        static_cast<unsigned long>(disk.info.ulDiskSizeMB),
                        narrow(disk.info.strQuorId).c_str(), narrow(disk.info.strModel).c_str());
        return report(result);
    }
    // Both commands act on one disk given by number, so they share the parsing and the lookup and
    // part only once the handle is known.
    if (command == "volumes" || (command == "nvc" && args.size() == 3 && args[1] == "delete"))
    {
        ULONG number = 0;
        if ((command == "volumes" && (args.size() != 2 || !parseNumber(args[1], number))) ||
            (command == "nvc" && !parseNumber(args[2], number)))
            return usageError(command + " takes a disk number");
        std::vector<Disk> disks;
        ULONG result = listDisks(cdm, disks);
        CDM_DISK_HANDLE handle = nullptr;
        // The lookup makes sense only after a successful listing. A disk that is not in the list
        // is reported in words, while a failed listing goes out as the library's result code.
        if (result == 0 && !findDisk(disks, number, handle))
        {
            std::cerr << "cdmctl: the library knows no disk " << number << "\n";
            return kExitFailure;
        }
        if (result != 0)
            return report(result);
        if (command == "nvc")
            return report(cdm.get<ULONG (*)(CDM_DISK_HANDLE)>("CDM_delete_nvc_partitions")(handle));
        std::vector<CDM_VOLUME_INFO> volumes(kMaxVolumes);
        ULONG count = kMaxVolumes;
        result = cdm.get<PFN_CDM_get_disk_volumes>("CDM_get_disk_volumes")(handle, volumes.data(), &count, 1);
        // The result is tested in the loop because the count still holds the room of 16 if the
        // call failed without setting it; no entry may be printed then.
        for (ULONG i = 0; result == 0 && i < count; ++i)
            std::printf(
                "volume offset=%llu size=%llu shrinkable=%lu reclaimable=%llu letters=%s type=0x%02x\n",
                static_cast<unsigned long long>(volumes[i].ullOffset),
                static_cast<unsigned long long>(volumes[i].ullSize),
                static_cast<unsigned long>(volumes[i].bShrinkable),
                static_cast<unsigned long long>(volumes[i].ullMaxReclaimableBytes),
                narrow(volumes[i].szDriveLetters).c_str(), volumes[i].ucMbrType);
        return report(result);
    }
    if (command == "enable")
    {
        ULONG kb = 0;
        // Four arguments are the least: the command, --l1-kb, the size and one disk.
        if (args.size() < 4 || args[1] != "--l1-kb" || !parseNumber(args[2], kb))
            return usageError("enable takes --l1-kb KB and one disk or more");
        std::vector<Disk> disks;
        ULONG result = listDisks(cdm, disks);
        if (result != 0)
            return report(result);
        // All the disks are resolved before the library is asked to enable anything. With "enable
        // --l1-kb 16384 0 9" and no disk 9 the command ends here, and disk 0 is not cached either.
        std::vector<CDM_DISK_HANDLE> targets;
        for (size_t i = 3; i < args.size(); ++i)
        {
            ULONG number = 0;
            CDM_DISK_HANDLE handle = nullptr;
            if (!parseNumber(args[i], number))
                return usageError("not a disk number: " + args[i]);
            if (!findDisk(disks, number, handle))
            {
                std::cerr << "cdmctl: the library knows no disk " << number << "\n";
                return kExitFailure;
            }
            targets.push_back(handle);
        }
        return report(
            cdm.get<PFN_CDM_enable>("CDM_enable")(nullptr, kb, targets.data(), ULONG(targets.size()), 0));
    }
    if (command == "disable")
    {
        if (args.size() != 1)
            return usageError("disable takes nothing");
        return report(cdm.get<PFN_CDM_disable>("CDM_disable")(0));
    }
    if (command == "qbr")
    {
        if (args.size() == 2 && args[1] == "status")
        {
            // A starting value for the case that the call fails without writing the status, since
            // the status line is printed whatever the result is.
            ULONG status = 255;
            ULONG result = cdm.get<ULONG (*)(ULONG *)>("CDM_get_qbr_status")(&status);
            std::printf("qbr status=%lu\n", static_cast<unsigned long>(status));
            return report(result);
        }
        // The widened path is a temporary that lives until the call has returned, so its pointer
        // is good for the call but must not be kept by it.
        if (args.size() == 3 && args[1] == "install")
            return report(cdm.get<ULONG (*)(LPCWSTR)>("CDM_install_mymbr")(widen(args[2]).c_str()));
        if (args.size() == 3 && args[1] == "install2")
            return report(cdm.get<ULONG (*)(LPCWSTR)>("CDM_install_mymbr2")(widen(args[2]).c_str()));
        if (args.size() == 2 && args[1] == "uninstall")
            return report(cdm.get<ULONG (*)()>("CDM_uninstall_mymbr")());
        return usageError("qbr takes status, install IMAGE, install2 IMAGE or uninstall");
    }
    if (command == "action")
    {
        if (!(args.size() == 2 || (args.size() == 4 && args[2] == "--data")))
            return usageError("action takes a name and --data TEXT");
        // The name comes from the command line and is called as an installer action, so the prefix
        // keeps out exports with other parameters: "CDM_disable" is refused here although the DLL
        // has it.
        if (args[1].rfind("fn", 0) != 0)
            return usageError("an action's name begins with fn");
        auto action = cdm.get<PFN_CDM_INSTALLER_ACTION>(args[1].c_str());
        // Here the user picks the export, so a name that begins with fn but does not exist has to
        // be caught before the call.
        if (!action)
        {
            std::cerr << "cdmctl: PelmoraCDM.dll has no " << args[1] << "\n";
            return kExitFailure;
        }
        // Without --data the property is not set at all, whereas --data "" sets it to an empty
        // text.
        std::map<std::wstring, std::wstring> properties;
        if (args.size() == 4)
            properties[L"CustomActionData"] = widen(args[3]);
        MSIHANDLE handle = plat::win32::openInstallerHandle(properties, true);
        // The handle must stay open while the action runs, as the action reads its properties
        // through it. The result is kept so that the handle can be closed before reporting.
        ULONG result = action(handle);
        MsiCloseHandle(handle);
        return report(result);
    }
    return usageError("unknown command '" + command + "'");
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Must come first, since the help test and run both read args[0]. The help is answered before
    // run, so it works where the DLL cannot be loaded.
    if (args.empty())
        return usageError("no command");
    if (args[0] == "--help" || args[0] == "-h")
    {
        std::cout << kUsage;
        return kExitOk;
    }
    return run(args);
}
