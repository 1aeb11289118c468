// The process's Windows environment and the version test.
#include "windows.h"

#include "plat/wstr.h"
#include "machine_config.h"
#include "win_paths.h"

#include <nlohmann/json.hpp>

#include <cwchar>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace
{

// A name keeps the spelling it was first set with, while lookups ignore case. Setting "temp"
// therefore changes the value held under TEMP and adds no second entry.
struct Variable
{
    std::wstring name;
    std::wstring value;
};

// The lock guards the list, and find does not take it. A caller must hold the lock before calling
// find and for as long as it uses the returned pointer, because adding or erasing a variable can
// move the others.
struct Environment
{
    std::mutex lock;
    std::vector<Variable> variables{
        {L"ALLUSERSPROFILE", L"C:\\ProgramData"},
        {L"CommonProgramFiles", L"C:\\Program Files\\Common Files"},
        {L"CommonProgramFiles(x86)", L"C:\\Program Files (x86)\\Common Files"},
        {L"ComSpec", L"C:\\Windows\\system32\\cmd.exe"},
        {L"OS", L"Windows_NT"},
        {L"ProgramData", L"C:\\ProgramData"},
        {L"ProgramFiles", L"C:\\Program Files"},
        {L"ProgramFiles(x86)", L"C:\\Program Files (x86)"},
        {L"SystemDrive", L"C:"},
        {L"SystemRoot", L"C:\\Windows"},
        {L"TEMP", L"C:\\Windows\\Temp"},
        {L"TMP", L"C:\\Windows\\Temp"},
        {L"windir", L"C:\\Windows"},
    };

    Variable *find(std::wstring_view name)
    {
        for (Variable &v : variables)
            if (plat::equalsNoCase(v.name, name))
                return &v;
        return nullptr;
    }
};

Environment &environment()
{
    // Allocated once and never deleted, so no destructor takes the list away while other code
    // still runs at exit. The language makes the first initialisation happen once even if several
    // threads arrive together.
    static Environment *e = new Environment; // used until the process's last moment
    return *e;
}

// The search for an equals sign starts at the second character, so "=C:" passes and "A=B" does
// not. Null and empty names fail first, which keeps name + 1 inside the string.
bool validName(LPCWSTR name)
{
    return name && *name && !std::wcschr(name + 1, L'=');
}

} // namespace

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize)
{
    if (!validName(lpName))
    {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    Environment &e = environment();
    std::lock_guard<std::mutex> guard(e.lock);
    const Variable *v = e.find(lpName);
    if (!v)
    {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    const size_t length = v->value.size();
    // A missing or short buffer is left untouched and the result is the size needed with the
    // terminator; a successful copy returns the length without it. For "C:" a size of 2 returns 3,
    // and a size of 3 copies and returns 2.
    if (!lpBuffer || nSize <= length)
        return static_cast<DWORD>(length + 1);
    std::wmemcpy(lpBuffer, v->value.data(), length);
    lpBuffer[length] = L'\0';
    // An empty value also returns 0, so the cleared error is what tells it from a variable that
    // was not found.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(length);
}

BOOL WINAPI SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue)
{
    if (!validName(lpName))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Environment &e = environment();
    std::lock_guard<std::mutex> guard(e.lock);
    Variable *v = e.find(lpName);
    // A null value deletes the variable, while an empty string is stored as a value.
    if (!lpValue)
    {
        if (!v)
        {
            SetLastError(ERROR_ENVVAR_NOT_FOUND);
            return FALSE;
        }
        // erase needs an iterator, so the pointer from find is turned back into its index.
        e.variables.erase(e.variables.begin() + (v - e.variables.data()));
        return TRUE;
    }
    if (v)
        v->value = lpValue;
    else
        e.variables.push_back({lpName, lpValue});
    return TRUE;
}

namespace
{

// The bit index of a VER_ type bit.
int typeIndex(DWORD type)
{
    // Zero, a combination of bits or a bit above the eighth matches nothing and gives -1.
    for (int i = 0; i < 8; ++i)
        if (type == (1u << i))
            return i;
    return -1;
}

// Each type owns three bits of the mask, at three times its index: type 4 has index 2, so its
// condition sits in bits 6 to 8. The type must be exactly one of the eight bits, since an index of
// -1 would make the shift negative. Zero means no condition was set.
BYTE conditionOf(DWORDLONG mask, DWORD type)
{
    return static_cast<BYTE>((mask >> (3 * typeIndex(type))) & 7);
}

// The machine's value stands on the left, so VER_GREATER asks whether the machine is newer than
// the caller's number. VER_AND needs all the wanted bits, VER_OR at least one.
bool holds(BYTE condition, ULONGLONG have, ULONGLONG want)
{
    switch (condition)
    {
    case VER_EQUAL:
        return have == want;
    case VER_GREATER:
        return have > want;
    case VER_GREATER_EQUAL:
        return have >= want;
    case VER_LESS:
        return have < want;
    case VER_LESS_EQUAL:
        return have <= want;
    case VER_AND:
        return (have & want) == want;
    case VER_OR:
        return (have & want) != 0;
    default:
        return false;
    }
}

struct SystemVersion
{
    ULONG major, minor, build, spMajor, spMinor;
};

// Fails only when the configuration is not an object. Otherwise the defaults are filled in first
// and each field replaces its own, so a missing, negative or non-numeric entry leaves that one
// default standing.
bool readSystemVersion(SystemVersion *version)
{
    nlohmann::json config = plat::win32::machineConfig();
    if (!config.is_object())
        return false;
    *version = {10, 0, 19045, 0, 0};
    if (config.contains("windows") && config["windows"].is_object())
    {
        const nlohmann::json &w = config["windows"];
        auto field = [&](const char *name, ULONG *to) {
            if (w.contains(name) && w[name].is_number_unsigned())
                *to = w[name].get<ULONG>();
        };
        field("major", &version->major);
        field("minor", &version->minor);
        field("build", &version->build);
        field("sp_major", &version->spMajor);
        field("sp_minor", &version->spMinor);
    }
    return true;
}

} // namespace

ULONGLONG WINAPI VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition)
{
    if (!TypeMask || !Condition)
        return ConditionMask;
    for (int i = 0; i < 8; ++i)
        if (TypeMask & (1u << i))
        {
            // The old condition is cleared before the new one goes in. Without this, setting 2
            // over an earlier 1 would leave 3, which is a different condition.
            ConditionMask &= ~(7ULL << (3 * i));
            ConditionMask |= static_cast<ULONGLONG>(Condition & 7) << (3 * i);
        }
    return ConditionMask;
}

BOOL WINAPI VerifyVersionInfoW(LPOSVERSIONINFOEXW lpVersionInformation, DWORD dwTypeMask,
                               DWORDLONG dwlConditionMask)
{
    if (!lpVersionInformation || lpVersionInformation->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!dwTypeMask || (dwTypeMask & ~0xFFu))
    {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return FALSE;
    }
    // Each type asked for must have a condition in the mask; a zero there is a bad argument and
    // not a failed comparison.
    for (int i = 0; i < 8; ++i)
        if ((dwTypeMask & (1u << i)) && !conditionOf(dwlConditionMask, 1u << i))
        {
            SetLastError(ERROR_BAD_ARGUMENTS);
            return FALSE;
        }
    SystemVersion system;
    if (!readSystemVersion(&system))
    {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    const OSVERSIONINFOEXW &want = *lpVersionInformation;
    bool ok = true;
    // Major, minor and the service pack are one version, most significant first: the first level
    // that differs decides, by its own condition.
    struct Level
    {
        DWORD type;
        ULONG have, want;
    } levels[] = {{VER_MAJORVERSION, system.major, want.dwMajorVersion},
                  {VER_MINORVERSION, system.minor, want.dwMinorVersion},
                  {VER_SERVICEPACKMAJOR, system.spMajor, want.wServicePackMajor},
                  {VER_SERVICEPACKMINOR, system.spMinor, want.wServicePackMinor}};
    const Level *last = nullptr;
    bool decided = false;
    // With 6.1 wanted, VER_GREATER_EQUAL on both parts and a 10.0 machine, the major numbers
    // differ, 10 >= 6 holds, and the minor numbers are not compared.
    for (const Level &level : levels)
    {
        if (!(dwTypeMask & level.type))
            continue;
        last = &level;
        if (level.have != level.want)
        {
            ok = holds(conditionOf(dwlConditionMask, level.type), level.have, level.want);
            decided = true;
            break;
        }
    }
    // When all the tested levels are equal, the condition of the last one decides: 10.0 against
    // 10.0 passes with VER_GREATER_EQUAL and fails with VER_GREATER. If none of these levels was
    // asked for, last is null and ok stays true.
    if (last && !decided)
        ok = holds(conditionOf(dwlConditionMask, last->type), last->have, last->want);
    // The build and the types after it are separate tests that must each hold. A newer major
    // version does not make up for a build that is too low.
    if (ok && (dwTypeMask & VER_BUILDNUMBER))
        ok = holds(conditionOf(dwlConditionMask, VER_BUILDNUMBER), system.build, want.dwBuildNumber);
    if (ok && (dwTypeMask & VER_PLATFORMID))
        ok = holds(conditionOf(dwlConditionMask, VER_PLATFORMID), VER_PLATFORM_WIN32_NT, want.dwPlatformId);
    if (ok && (dwTypeMask & VER_PRODUCT_TYPE))
        ok = holds(conditionOf(dwlConditionMask, VER_PRODUCT_TYPE), VER_NT_WORKSTATION, want.wProductType);
    // The machine reports no suites, so VER_OR fails for any mask and VER_AND holds only for a
    // mask of zero.
    if (ok && (dwTypeMask & VER_SUITENAME))
        ok = holds(conditionOf(dwlConditionMask, VER_SUITENAME), 0, want.wSuiteMask);
    if (!ok)
    {
        SetLastError(ERROR_OLD_WIN_VERSION);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
