// wizmodel [--shrink MB]: what the configuration wizard's model makes of this machine, one line each:
//   disk N "LABEL" type 0xT nvc 0xS "TEXT" target 0xS size MB free MB max MB rank WT/WI
//   recommend 0x13 cache N|none size MB targets N:FLAG,...
//   recommend 0x110 cache none size 0 targets N:FLAG,...
//   check CODE "TEXT"
// With --shrink MB it makes that much room on the recommended cache device through Qcfgwiz.dll beside
// it (QCFG_presetForNvc, bound by ordinal as the setup binds it: the shrink progress dialog) and
// prints "shrink RESULT".
//
// Exit codes: 0 done, 1 the shrink could not start, 2 the command line was wrong.
#include "model_env.h"
#include "objbase.h"
#include "plat/wstr.h"
#include "progress_dlg.h"
#include "windows.h"

#include <cstdio>
#include <cwchar>
#include <string>

namespace
{

void print(const std::wstring &line)
{
    std::printf("%s\n", plat::wideToUtf8(line).c_str());
    std::fflush(stdout);
}

std::wstring hex(ULONG value)
{
    wchar_t text[16];
    std::swprintf(text, 16, L"0x%X", value);
    return text;
}

std::wstring targets(CSetupDeviceSetting &setting)
{
    std::wstring list;
    for (int i = 0; i < setting.getTargetDeviceCount(1); ++i)
    {
        ULONG flag = 0;
        CSetupDevice *device = setting.getTargetDevice(i, &flag);
        list += (list.empty() ? L"" : L",") + std::to_wstring(device->m_ulDiskNumber) + L":" +
                std::to_wstring(flag);
    }
    return list.empty() ? L"-" : list;
}

void recommendation(CSetupDeviceSetting &setting, ULONG bits)
{
    setting.setRecommendSetting(bits);
    print(L"recommend " + hex(bits) + L" cache " +
          (setting.m_pCacheDevice ? std::to_wstring(setting.m_pCacheDevice->m_ulDiskNumber) : L"none") +
          L" size " + std::to_wstring(setting.m_ulCacheSizeMB) + L" targets " + targets(setting));
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    ULONG shrinkMb = 0;
    for (int i = 1; i < argc; ++i)
    {
        if (std::wcscmp(argv[i], L"--shrink") == 0 && i + 1 < argc)
            shrinkMb = static_cast<ULONG>(std::wcstoul(argv[++i], nullptr, 10));
        else
        {
            std::fprintf(stderr, "usage: wizmodel [--shrink MB]\n");
            return 2;
        }
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    SetQuorSetupDebugFlag(ReadQuorSetupDebugFlag());
    int exitCode = 0;
    {
        CSetupDeviceSetting setting;
        setting.reloadQuorCDM();
        setting.loadDevice();
        setting.m_pSystemDevice = setting.getSystemDevice();
        setting.m_pBootDevice = setting.getBootDevice();
        setting.setRecommendSetting(0x13);
        CSetupDevice *cache = setting.m_pCacheDevice;
        for (int i = 0; i < setting.getDeviceCount(); ++i)
        {
            CSetupDevice *d = setting.getDevice(i);
            QUOR_ESTIMATE_SCORE estimate;
            setting.getEstimateScore(cache, d, &estimate);
            print(L"disk " + std::to_wstring(d->m_ulDiskNumber) + L" \"" + d->getLabel().GetString() +
                  L"\" type " + hex(d->m_diskInfo.ulDiskType) + L" nvc " + hex(d->getNvcStatus()) + L" \"" +
                  ModelString(d->getNvcStatusTextId()).GetString() + L"\" target " +
                  hex(d->getTargetStatus()) + L" size " + std::to_wstring(d->m_diskInfo.ulDiskSizeMB) +
                  L" free " + std::to_wstring(d->m_ulFreeSizeMB) + L" max " +
                  std::to_wstring(d->m_ulMaxCacheSizeMB) + L" rank " +
                  std::to_wstring(estimate.ulWriteThroughRank) + L"/" +
                  std::to_wstring(estimate.ulWriteInvalidateRank));
        }
        recommendation(setting, 0x13);
        CString cachePath =
            setting.m_pCacheDevice ? CString(setting.m_pCacheDevice->m_szDevicePath) : CString();
        ULONGLONG offset = 0;
        bool needsShrink =
            setting.m_pCacheDevice && shrinkMb && setting.m_pCacheDevice->getShrinkInfo(shrinkMb, &offset);
        // As the RAM-cache-only setup starts: no cache device, no cache area.
        setting.m_ulSetupMode = SETUPMODE_L1ONLY;
        setting.m_pCacheDevice = nullptr;
        setting.m_ulCacheSizeMB = 0;
        recommendation(setting, 0x110);
        int code = setting.check();
        print(L"check " + std::to_wstring(code) + L" \"" +
              ModelString(CSystemCheck::resultTextId(code)).GetString() + L"\"");

        if (shrinkMb)
        {
            typedef ULONG (*PFN_PRESET)(const wchar_t *, ULONG, ULONG, ULONGLONG);
            HMODULE wizard = needsShrink ? LoadLibraryW(ModelLibraryFolder() + L"Qcfgwiz.dll") : nullptr;
            FARPROC proc = wizard ? GetProcAddress(wizard, reinterpret_cast<LPCSTR>(15)) : nullptr;
            if (!proc)
            {
                print(L"shrink not started " + hex(needsShrink ? 0x80000003 : 0x80000002));
                exitCode = 1;
            }
            else
            {
                PFN_PRESET preset = reinterpret_cast<PFN_PRESET>(proc);
                print(L"shrink " + std::to_wstring(preset(cachePath, shrinkMb, 1, offset)));
            }
            if (wizard)
                FreeLibrary(wizard);
        }
    }
    CoUninitialize();
    return exitCode;
}
