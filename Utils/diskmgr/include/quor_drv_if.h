// CQuorDrvIf: the driver control library "PelmoraDRV.DLL", loaded at run time from the product's
// install folder (else from the host program's folder), and the ten QDRV_ functions the cache object
// calls. A load that fails, or finds a function missing, leaves nothing loaded and is tried again
// at the next call.
#pragma once

#include "public.h"
#include "windows.h"

#include <string>

class CQuorDrvIf
{
  public:
    typedef INT (*PFN_GET_DRIVER_INFO)(PVOID info32);
    typedef INT (*PFN_GET_DEVICES_INFO)(PQB_DEVICE_INFO devices, PULONG count);
    typedef INT (*PFN_START)(ULONG osiNumber, ULONG uniqueId, ULONG FixedNum, ULONG BitsHdd);
    typedef INT (*PFN_STOP)(void);
    typedef INT (*PFN_ADD_DEVICE_TO_MAP)(ULONG osiNumber, const QB_REGION *regions);
    typedef INT (*PFN_REMOVE_DEVICE_FROM_MAP)(ULONG osiNumber, const void *identifier, ULONG length);
    typedef INT (*PFN_GET_CONF_AND_STATS)(PQB_CONF_AND_STATS record);
    typedef INT (*PFN_READ_NVCMAP)(PVOID map512);
    typedef INT (*PFN_SET_QBR_PARAMETER)(ULONGLONG value);
    typedef INT (*PFN_NOTIFY_FIXED_AREA)(const ULONGLONG *values);

    CQuorDrvIf() = default;
    ~CQuorDrvIf();
    CQuorDrvIf(const CQuorDrvIf &) = delete;
    CQuorDrvIf &operator=(const CQuorDrvIf &) = delete;

    BOOL initialize();

    HMODULE m_hModule = nullptr;
    PFN_GET_DRIVER_INFO QDRV_get_driver_info = nullptr;
    PFN_GET_DEVICES_INFO QDRV_get_devices_info = nullptr;
    PFN_START QDRV_start = nullptr;
    PFN_STOP QDRV_stop = nullptr;
    PFN_ADD_DEVICE_TO_MAP QDRV_add_device_to_map = nullptr;
    PFN_REMOVE_DEVICE_FROM_MAP QDRV_remove_device_from_map = nullptr;
    PFN_GET_CONF_AND_STATS QDRV_get_conf_and_stats = nullptr;
    PFN_READ_NVCMAP QDRV_read_nvcmap = nullptr;
    PFN_SET_QBR_PARAMETER QDRV_set_qbr_parameter = nullptr;
    PFN_NOTIFY_FIXED_AREA QDRV_notify_fixed_area = nullptr;
};

// The path the library is loaded from: InstallPath joined directly with "PelmoraDRV.DLL", or the
// host program's folder with it. FALSE when neither can be had.
BOOL QuorDriverLibraryPath(std::wstring &path);
// The product key's InstallPath (a text of at most 260 characters, any other type counts as
// missing): ERROR_SUCCESS, or the error of the open (*opened false) or of the read.
LSTATUS QuorReadInstallPath(std::wstring &folder, bool *opened = nullptr);
