// qcfghost: a host of the wizard library as the setup program is one. It initialises COM for the
// multithreaded apartment, loads Qcfgwiz.dll and binds its QCFG_ functions by ordinal, runs one user
// interface and prints what the readers give back; or it calls one of the fn functions by name.
//
//     qcfghost FLAGS [L1KB]          QCFG_init(FLAGS), QCFG_start(L1KB), every reader, QCFG_end
//     qcfghost --apply FLAGS [L1KB]  the same; after OK the checked targets go to the driver with
//                                    CDM_update_target, as the settings program does
//     qcfghost --fn NAME [ARG]       NAME(ARG): a number, or the folder for fnQuorCreateSchTask
//     qcfghost --preset PATH MB OFFSET  QCFG_presetForNvc: shrinks the volume at OFFSET on the disk
//                                    with device path PATH by MB, showing the shrink's progress
//
// Exit codes: 0 done, 1 the library or a function cannot be bound, 2 the command line was wrong.
#include "objbase.h"
#include "windows.h"

#include "plat/wstr.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace
{

constexpr int kExitOk = 0;
constexpr int kExitBind = 1;
constexpr int kExitUsage = 2;
constexpr int kCapacity = 260;
constexpr ULONG kExitFinish = 1; // QCFG_start's answer to OK

typedef void (*PFN_INIT)(ULONG);
typedef ULONG (*PFN_START)(ULONG, const void *);
typedef ULONG (*PFN_VOID)(void);
typedef int (*PFN_STRING)(wchar_t *, int);
typedef int (*PFN_INDEX_STRING)(ULONG, wchar_t *, int, ULONG *);
typedef ULONG (*PFN_INDEX)(ULONG, ULONG *);
typedef ULONG (*PFN_COUNT)(ULONG);
typedef void *(*PFN_HANDLE)(void);
typedef void *(*PFN_INDEX_HANDLE)(ULONG, ULONG *);
typedef ULONG (*PFN_SHRINK)(ULONGLONG *);
typedef UINT (*PFN_FN_NUMBER)(UINT);
typedef HRESULT (*PFN_FN_FOLDER)(LPCWSTR);
typedef ULONG (*PFN_UPDATE_TARGET)(void **, ULONG);
typedef ULONG (*PFN_PRESET)(const wchar_t *, ULONG, ULONG, ULONGLONG);

HMODULE g_library = nullptr;

template <class T> T bind(WORD ordinal)
{
    FARPROC proc = GetProcAddress(g_library, reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(ordinal)));
    if (!proc)
    {
        std::fprintf(stderr, "qcfghost: ordinal %u cannot be bound (%lu)\n", ordinal,
                     static_cast<unsigned long>(GetLastError()));
        std::exit(kExitBind);
    }
    return reinterpret_cast<T>(proc);
}

bool number(const char *text, unsigned long long *out)
{
    char *end = nullptr;
    *out = std::strtoull(text, &end, 0);
    return *text && end && !*end;
}

std::string utf8(const wchar_t *text)
{
    return plat::wideToUtf8(text);
}

// The checked targets to the disk manager the wizard library loaded, from its own folder, so the
// handles are that library's: the disks the dialog showed.
void applyTargets(ULONG all)
{
    std::vector<void *> checked;
    for (ULONG i = 0; i < all; ++i)
    {
        ULONG flag = 0;
        void *handle = bind<PFN_INDEX_HANDLE>(11)(i, &flag);
        if (flag && handle)
            checked.push_back(handle);
    }
    wchar_t path[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(g_library, path, MAX_PATH);
    std::wstring folder(path, length);
    folder.erase(folder.find_last_of(L'\\') == std::wstring::npos ? 0 : folder.find_last_of(L'\\') + 1);
    HMODULE cdm = LoadLibraryW((folder + L"PelmoraCDM.dll").c_str());
    auto update =
        cdm ? reinterpret_cast<PFN_UPDATE_TARGET>(GetProcAddress(cdm, "CDM_update_target")) : nullptr;
    if (!update)
    {
        std::fprintf(stderr, "qcfghost: CDM_update_target cannot be bound (%lu)\n",
                     static_cast<unsigned long>(GetLastError()));
        if (cdm)
            FreeLibrary(cdm);
        std::exit(kExitBind);
    }
    ULONG result = update(checked.data(), static_cast<ULONG>(checked.size()));
    std::printf("apply %lu result 0x%08lX\n", static_cast<unsigned long>(checked.size()),
                static_cast<unsigned long>(result));
    FreeLibrary(cdm);
}

int runWizard(ULONG flags, ULONG l1KB, bool apply)
{
    bind<PFN_INIT>(18)(flags);
    ULONG result = bind<PFN_START>(1)(l1KB, nullptr);
    std::printf("start %lu\n", static_cast<unsigned long>(result));
    wchar_t buffer[kCapacity];
    int length = bind<PFN_STRING>(7)(buffer, kCapacity);
    std::printf("instdir %d \"%s\"\n", length, utf8(buffer).c_str());
    ULONG all = bind<PFN_COUNT>(20)(1);
    std::printf("targets %lu checked %lu\n", static_cast<unsigned long>(all),
                static_cast<unsigned long>(bind<PFN_COUNT>(20)(0)));
    for (ULONG i = 0; i < all; ++i)
    {
        ULONG flag = 0xFFFFFFFF;
        ULONG disk = bind<PFN_INDEX>(19)(i, &flag);
        wchar_t id[kCapacity] = {}, quorId[kCapacity] = {};
        bind<PFN_INDEX_STRING>(9)(i, id, kCapacity, nullptr);
        bind<PFN_INDEX_STRING>(28)(i, quorId, kCapacity, nullptr);
        void *handle = bind<PFN_INDEX_HANDLE>(11)(i, nullptr);
        std::printf("target %lu disk %lu flag %lu id \"%s\" quorid \"%s\" handle %s\n",
                    static_cast<unsigned long>(i), static_cast<unsigned long>(disk),
                    static_cast<unsigned long>(flag), utf8(id).c_str(), utf8(quorId).c_str(),
                    handle ? "yes" : "none");
    }
    std::printf("autotarget %lu\n", static_cast<unsigned long>(bind<PFN_VOID>(21)()));
    if (apply && result == kExitFinish)
        applyTargets(all);
    wchar_t nvcId[kCapacity] = {}, nvcQuorId[kCapacity] = {};
    bind<PFN_STRING>(4)(nvcId, kCapacity);
    bind<PFN_STRING>(27)(nvcQuorId, kCapacity);
    ULONGLONG offset = 0;
    ULONG shrink = bind<PFN_SHRINK>(22)(&offset);
    std::printf("nvc disk %d id \"%s\" quorid \"%s\" handle %s size %lu shrink %lu offset %llu\n",
                static_cast<int>(bind<PFN_VOID>(3)()), utf8(nvcId).c_str(), utf8(nvcQuorId).c_str(),
                bind<PFN_HANDLE>(10)() ? "yes" : "none", static_cast<unsigned long>(bind<PFN_VOID>(12)()),
                static_cast<unsigned long>(shrink), static_cast<unsigned long long>(offset));
    std::printf("l1 %lu dialog %lu\n", static_cast<unsigned long>(bind<PFN_VOID>(13)()),
                static_cast<unsigned long>(bind<PFN_VOID>(14)()));
    bind<PFN_VOID>(2)();
    return kExitOk;
}

int runFunction(const char *name, const char *argument)
{
    FARPROC proc = GetProcAddress(g_library, name);
    if (!proc)
    {
        std::fprintf(stderr, "qcfghost: %s cannot be bound\n", name);
        return kExitBind;
    }
    if (std::string(name) == "fnQuorCreateSchTask")
    {
        std::wstring folder = argument ? plat::utf8ToWide(argument) : L"";
        HRESULT hr = reinterpret_cast<PFN_FN_FOLDER>(proc)(argument ? folder.c_str() : nullptr);
        std::printf("%s 0x%08lX\n", name, static_cast<unsigned long>(static_cast<ULONG>(hr)));
        return kExitOk;
    }
    unsigned long long value = 0;
    if (argument && !number(argument, &value))
        return kExitUsage;
    UINT result = reinterpret_cast<PFN_FN_NUMBER>(proc)(static_cast<UINT>(value));
    std::printf("%s %u\n", name, result);
    return kExitOk;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::string(argv[1]) == "--preset")
    {
        unsigned long long sizeMB = 0, offset = 0;
        if (argc != 5 || !number(argv[3], &sizeMB) || !number(argv[4], &offset))
            return kExitUsage;
        HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        g_library = LoadLibraryW(L"Qcfgwiz.dll");
        int code = kExitBind;
        if (g_library)
        {
            const std::wstring path = plat::utf8ToWide(argv[2]);
            ULONG result = bind<PFN_PRESET>(15)(path.c_str(), static_cast<ULONG>(sizeMB), 1, offset);
            std::printf("preset %lu\n", static_cast<unsigned long>(result));
            FreeLibrary(g_library);
            code = kExitOk;
        }
        if (SUCCEEDED(com))
            CoUninitialize();
        return code;
    }
    const bool function = argc >= 3 && std::string(argv[1]) == "--fn";
    const bool apply = !function && argc >= 2 && std::string(argv[1]) == "--apply";
    if (apply)
    {
        --argc;
        ++argv;
    }
    unsigned long long flags = 0, l1KB = 0;
    if (!function &&
        (argc < 2 || argc > 3 || !number(argv[1], &flags) || (argc == 3 && !number(argv[2], &l1KB))))
    {
        std::fprintf(stderr, "usage: qcfghost [--apply] FLAGS [L1KB] | qcfghost --fn NAME [ARG]\n");
        return kExitUsage;
    }
    // As the setup program does; the custom actions' thread, which runs the fn exports, has no apartment.
    HRESULT com = function ? E_FAIL : CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    g_library = LoadLibraryW(L"Qcfgwiz.dll");
    if (!g_library)
    {
        std::fprintf(stderr, "qcfghost: Qcfgwiz.dll cannot be loaded (%lu)\n",
                     static_cast<unsigned long>(GetLastError()));
        if (SUCCEEDED(com))
            CoUninitialize();
        return kExitBind;
    }
    int code = function ? runFunction(argv[2], argc > 3 ? argv[3] : nullptr)
                        : runWizard(static_cast<ULONG>(flags), static_cast<ULONG>(l1KB), apply);
    FreeLibrary(g_library);
    if (SUCCEEDED(com))
        CoUninitialize();
    return code;
}
