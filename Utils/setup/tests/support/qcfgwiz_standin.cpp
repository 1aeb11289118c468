// A wizard library in place of Qcfgwiz.dll for the setup program's tests: its eight QCFG_ functions
// answer from QcfgwizStandin.ini beside the program that loads it, and record their calls in the
// machine folder's qcfgwiz.log.
//
//   [Wizard]
//   ExitType=1                        what QCFG_start returns
//   InstDir=C:\Program Files\...\     the install folder
//   AutoTarget=1
//   Targets=2                         entries, each Path|QuorId|Flag
//   Target0=\\?\scsi#disk&...|SATA Disk 1|1
#include "plat/win32/ordinal_table.h"
#include "windows.h"

#include "plat/wstr.h"

#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <string>
#include <vector>

namespace
{

struct Entry
{
    std::wstring path, quorId;
    DWORD flag = 0;
};

// A null module means the running program, not this library. The +1 keeps the final backslash;
// with none in the path, npos + 1 wraps to 0 and only the bare file name remains.
std::wstring iniPath()
{
    WCHAR module[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    std::wstring path = module;
    return path.substr(0, path.rfind(L'\\') + 1) + L"QcfgwizStandin.ini";
}

// The file is read afresh on every call, so a change to it takes effect at the next one. Values
// are cut at 1023 characters.
std::wstring text(const wchar_t *key, const wchar_t *fallback)
{
    WCHAR value[1024] = {};
    GetPrivateProfileStringW(L"Wizard", key, fallback, value, 1024, iniPath().c_str());
    return value;
}

std::vector<Entry> entries()
{
    std::vector<Entry> list;
    // With no ini file at all the count falls back to 1 and Target0 to the row below, which gives
    // a single disk with flag 1. Later rows that are missing become empty entries, so indexes
    // still match the key numbers.
    UINT count = GetPrivateProfileIntW(L"Wizard", L"Targets", 1, iniPath().c_str());
    for (UINT i = 0; i < count; ++i)
    {
        std::wstring key = L"Target" + std::to_wstring(i);
        std::wstring row =
            text(key.c_str(), i == 0 ? L"\\\\?\\scsi#disk&ven_pelmora#0|SStandin Disk 0001|1" : L"");
        Entry e;
        // a and b are the first and second bars. In "P|Q|1" they are 1 and 3, so the id is the one
        // character from position 2. Without any bar the whole row is the path, the id stays empty
        // and the flag 0.
        size_t a = row.find(L'|'), b = a == std::wstring::npos ? a : row.find(L'|', a + 1);
        e.path = row.substr(0, a);
        if (a != std::wstring::npos)
            e.quorId = row.substr(a + 1, b == std::wstring::npos ? b : b - a - 1);
        if (b != std::wstring::npos)
            e.flag = static_cast<DWORD>(std::wcstoul(row.c_str() + b + 1, nullptr, 10));
        list.push_back(e);
    }
    return list;
}

// Opened for appending and closed on each call, so the lines keep the order of the calls. Without
// the machine variable the log goes to the current folder.
void record(const std::string &line)
{
    const char *machine = std::getenv("PELMORA_MACHINE");
    std::ofstream(std::string(machine ? machine : ".") + "/qcfgwiz.log", std::ios::app) << line << "\n";
}

// Returns the characters copied, without the terminator, and cuts text that does not fit: five
// characters into a buffer of five give four and the null. A null buffer or a capacity below 1
// gives 0.
int copy(const std::wstring &value, LPWSTR buffer, int capacity)
{
    if (!buffer || capacity <= 0)
        return 0;
    int n = static_cast<int>(value.size()) < capacity ? static_cast<int>(value.size()) : capacity - 1;
    std::wmemcpy(buffer, value.data(), static_cast<size_t>(n));
    buffer[n] = 0;
    return n;
}

} // namespace

extern "C"
{

    __attribute__((visibility("default"))) void QCFG_init(DWORD flags)
    {
        char line[32];
        std::snprintf(line, sizeof(line), "init 0x%X", static_cast<unsigned>(flags));
        record(line);
    }

    __attribute__((visibility("default"))) DWORD QCFG_start(DWORD l1SizeKB, const void *version)
    {
        // The version pointer is only tested for null and never read through, so the log shows
        // just whether one was passed.
        record("start " + std::to_string(l1SizeKB) + (version ? " version" : " null"));
        return GetPrivateProfileIntW(L"Wizard", L"ExitType", 1, iniPath().c_str());
    }

    __attribute__((visibility("default"))) DWORD QCFG_end()
    {
        record("end");
        return 0;
    }

    __attribute__((visibility("default"))) int QCFG_getInstDir(LPWSTR buffer, int capacity)
    {
        return copy(text(L"InstDir", L"C:\\Program Files\\ZANDOVA\\Orvalis\\"), buffer, capacity);
    }

    __attribute__((visibility("default"))) DWORD QCFG_getTargetDiskCount(DWORD all)
    {
        std::vector<Entry> list = entries();
        DWORD count = 0;
        // A nonzero argument counts every entry; zero counts only those whose flag is exactly 1.
        for (const Entry &e : list)
            count += all || e.flag == 1;
        return count;
    }

    __attribute__((visibility("default"))) int QCFG_getTargetDiskId(DWORD index, LPWSTR buffer, int capacity,
                                                                    DWORD *flag)
    {
        // The index runs over all entries, whatever their flag, so it goes with the count taken
        // with a nonzero argument. Past the end the result is 0, and buffer and flag stay
        // unwritten.
        std::vector<Entry> list = entries();
        if (index >= list.size())
            return 0;
        if (flag)
            *flag = list[index].flag;
        return copy(list[index].path, buffer, capacity);
    }

    __attribute__((visibility("default"))) int QCFG_getTargetDiskQuorId(DWORD index, LPWSTR buffer,
                                                                        int capacity, DWORD *flag)
    {
        // Uses the same index as QCFG_getTargetDiskId, so both calls describe the same row.
        std::vector<Entry> list = entries();
        if (index >= list.size())
            return 0;
        if (flag)
            *flag = list[index].flag;
        return copy(list[index].quorId, buffer, capacity);
    }

    __attribute__((visibility("default"))) DWORD QCFG_getAutoTarget()
    {
        return GetPrivateProfileIntW(L"Wizard", L"AutoTarget", 1, iniPath().c_str());
    }

    // Declared extern first because a const array at this scope would otherwise have internal
    // linkage and not be exported.
    __attribute__((visibility("default"))) extern const PEL_ORDINAL_EXPORT PelOrdinalTable[];
    // Pairs each ordinal with its name and function. The row of zeros ends the table, so new
    // entries go before it.
    const PEL_ORDINAL_EXPORT PelOrdinalTable[] = {
        {1, "QCFG_start", reinterpret_cast<PEL_EXPORT_PROC>(QCFG_start)},
        {2, "QCFG_end", reinterpret_cast<PEL_EXPORT_PROC>(QCFG_end)},
        {7, "QCFG_getInstDir", reinterpret_cast<PEL_EXPORT_PROC>(QCFG_getInstDir)},
        {9, "QCFG_getTargetDiskId", reinterpret_cast<PEL_EXPORT_PROC>(QCFG_getTargetDiskId)},
        {18, "QCFG_init", reinterpret_cast<PEL_EXPORT_PROC>(QCFG_init)},
        {20, "QCFG_getTargetDiskCount", reinterpret_cast<PEL_EXPORT_PROC>(QCFG_getTargetDiskCount)},
        {21, "QCFG_getAutoTarget", reinterpret_cast<PEL_EXPORT_PROC>(QCFG_getAutoTarget)},
        {28, "QCFG_getTargetDiskQuorId", reinterpret_cast<PEL_EXPORT_PROC>(QCFG_getTargetDiskQuorId)},
        {0, nullptr, nullptr},
    };
}
