/*
 * Wraps the functions of PelmoraCDM.dll, through which disks, volumes, free space and shrinking
 * are handled. Construction loads the library and fills the function pointers, and destruction
 * frees it, so the pointers live as long as the object. A wrapper returns QUOR_CDM_UNRESOLVED if
 * its function was not found, and logs the result in either case. Some wrappers also add fixed
 * arguments that callers do not see.
 */
#include "quor_cdm.h"

#include "debug_log.h"
#include "model_env.h"

namespace
{

template <typename T> void resolve(HMODULE module, const char *name, T &function)
{
    function = module ? reinterpret_cast<T>(GetProcAddress(module, name)) : nullptr;
}

ULONG logged(LPCWSTR wrapper, ULONG result)
{
    WriteDebugLog(L"CQuorCDM::%s() : return 0x%X", wrapper, result);
    return result;
}

} // namespace

CQuorCDM::CQuorCDM() : m_hModule(nullptr)
{
    CString path = ModelLibraryFolder() + L"PelmoraCDM.dll";
    m_hModule = LoadLibraryW(path);
    if (m_hModule)
        WriteDebugLog(L"CQuorCDM::CQuorCDM() : load PelmoraCDM(0x%X)",
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_hModule)));
    else
        WriteDebugLog(L"CQuorCDM::CQuorCDM() : cannot load PelmoraCDM(%d)", GetLastError());
    // Each name is looked up on its own, so a library that lacks one function still serves the
    // others.
    resolve(m_hModule, "CDM_set_mode", m_pfnSetMode);
    resolve(m_hModule, "CDM_get_disk_devices", m_pfnGetDiskDevices);
    resolve(m_hModule, "CDM_query_disk_info", m_pfnQueryDiskInfo);
    resolve(m_hModule, "CDM_get_disk_volumes", m_pfnGetDiskVolumes);
    resolve(m_hModule, "CDM_query_freesize", m_pfnQueryFreesize);
    resolve(m_hModule, "CDM_start_shrink_volume", m_pfnStartShrinkVolume);
    resolve(m_hModule, "CDM_get_shrink_progress", m_pfnGetShrinkProgress);
    resolve(m_hModule, "CDM_disable", m_pfnDisable);
    resolve(m_hModule, "fnAllocateDumpFile", m_pfnAllocateDumpFile);
    resolve(m_hModule, "fnFreeDumpFile", m_pfnFreeDumpFile);
}

CQuorCDM::~CQuorCDM()
{
    if (!m_hModule)
        return;
    WriteDebugLog(L"CQuorCDM::~CQuorCDM() : free PelmoraCDM(0x%X)",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_hModule)));
    FreeLibrary(m_hModule);
}

ULONG CQuorCDM::set_mode()
{
    return logged(L"set_mode", m_pfnSetMode ? m_pfnSetMode(0) : QUOR_CDM_UNRESOLVED);
}

// count goes in as the number of handles the array can hold and comes back as the number to read,
// which loadDevice limits to its array again. reloadQuorCDM passes a null array with a count of 0.
ULONG CQuorCDM::get_disk_devices(CDM_DISK_HANDLE *disks, ULONG *count)
{
    return logged(L"get_disk_devices", m_pfnGetDiskDevices ? m_pfnGetDiskDevices(disks, count, CDM_DISKS_ALL)
                                                           : QUOR_CDM_UNRESOLVED);
}

// Without the library the structure keeps what the caller put in, which is why loadDevice presets
// the disk number.
ULONG CQuorCDM::query_disk_info(CDM_DISK_HANDLE disk, PCDM_DISK_INFO info)
{
    return logged(L"query_disk_info",
                  m_pfnQueryDiskInfo ? m_pfnQueryDiskInfo(disk, info) : QUOR_CDM_UNRESOLVED);
}

// count works as in get_disk_devices: room going in, entries to read coming out. checkNvcStatus
// takes any non-zero result as no volumes.
ULONG CQuorCDM::get_disk_volumes(CDM_DISK_HANDLE disk, PCDM_VOLUME_INFO volumes, ULONG *count)
{
    return logged(L"get_disk_volumes",
                  m_pfnGetDiskVolumes ? m_pfnGetDiskVolumes(disk, volumes, count, 1) : QUOR_CDM_UNRESOLVED);
}

ULONG CQuorCDM::query_freesize(CDM_DISK_HANDLE disk, ULONG *sizeMb)
{
    return logged(L"query_freesize",
                  m_pfnQueryFreesize ? m_pfnQueryFreesize(disk, sizeMb) : QUOR_CDM_UNRESOLVED);
}

ULONG CQuorCDM::start_shrink_volume(CDM_DISK_HANDLE disk, ULONGLONG volumeOffset, ULONGLONG bytes,
                                    IVdsAsync **async)
{
    return logged(L"start_shrink_volume", m_pfnStartShrinkVolume
                                              ? m_pfnStartShrinkVolume(disk, volumeOffset, bytes, async)
                                              : QUOR_CDM_UNRESOLVED);
}

// CShrinkProgressDlg calls this once a second and tells three cases apart by the result:
// CDM_E_SHRINK_RUNNING, 0, and anything else as a failure.
ULONG CQuorCDM::get_shrink_progress(IVdsAsync *async, ULONG *percent, ULONGLONG *bytes)
{
    return logged(L"get_shrink_progress", m_pfnGetShrinkProgress
                                              ? m_pfnGetShrinkProgress(async, percent, bytes)
                                              : QUOR_CDM_UNRESOLVED);
}

ULONG CQuorCDM::disable(ULONG extend)
{
    return logged(L"disable", m_pfnDisable ? m_pfnDisable(extend) : QUOR_CDM_UNRESOLVED);
}

ULONG CQuorCDM::AllocateDumpFile()
{
    return logged(L"AllocateDumpFile",
                  m_pfnAllocateDumpFile ? m_pfnAllocateDumpFile(0) : QUOR_CDM_UNRESOLVED);
}

ULONG CQuorCDM::FreeDumpFile()
{
    return logged(L"FreeDumpFile", m_pfnFreeDumpFile ? m_pfnFreeDumpFile(0) : QUOR_CDM_UNRESOLVED);
}
