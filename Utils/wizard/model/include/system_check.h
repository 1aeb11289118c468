// Whether the cache can be installed on this machine at all: the benchmark's parameter file,
// encryption products, the boot-memory checker, the system disk's boot sector and the dump file.
#pragma once

#include "atlstr.h"
#include "qbm.h"

#include <memory>

struct IWbemLocator;
struct IWbemServices;
class CSetupDevice;

// Result codes of CSystemCheck::check.
#define SYSCHK_OK 0
#define SYSCHK_VAULTIX 1
#define SYSCHK_BITLOCKER 2
#define SYSCHK_SECUREDOC 3
#define SYSCHK_HIBUN 4
#define SYSCHK_AFT 5
#define SYSCHK_GPT 6
#define SYSCHK_BOOT_MEMORY 7
#define SYSCHK_UNKNOWN_BOOT_DRIVE 8
#define SYSCHK_CANNOT_MONITOR 9
#define SYSCHK_DUMP_FILE 10
#define SYSCHK_PARAMETER_FILE 11
#define SYSCHK_NOT_RUN (-1)

// BitLocker through the volume-encryption namespace of WMI.
class CBitLockerCheck
{
  public:
    CBitLockerCheck();
    ~CBitLockerCheck();
    CBitLockerCheck(const CBitLockerCheck &) = delete;
    CBitLockerCheck &operator=(const CBitLockerCheck &) = delete;

    // 1 when connected to the namespace.
    BOOL wmi_run();
    // 1 when some volume is encrypted or locked.
    BOOL wmi_checkVolumeBitlocker();
    void wmi_release();

    // "Win32_EncryptableVolume.DeviceID='\\\\?\\...'" for a device id "\\?\Volume{...}\", every
    // backslash escaped.
    static CStringW volumeObjectPath(LPCWSTR deviceId);

  private:
    IWbemLocator *m_pLocator;
    IWbemServices *m_pServices;
};

// Runs PelmoraChkQbr.exe "CHECKSIZE" beside the host program: 0 when the memory at boot suffices.
// A checker that does not end within its time, or an abort event set meanwhile, is ended and the
// check fails (0x80000003).
ULONG CheckPreQbr(HANDLE abortEvent = nullptr);

class CSystemCheck
{
  public:
    CSystemCheck();
    ~CSystemCheck();
    CSystemCheck(const CSystemCheck &) = delete;
    CSystemCheck &operator=(const CSystemCheck &) = delete;

    // The first failing test's code, or 0.
    int check();
    // Reads or writes length bytes at offset 0 of the device: 1 done, 0 failed.
    static BOOL readMbr(LPCWSTR devicePath, BYTE *buffer, DWORD length);
    static BOOL writeMbr(LPCWSTR devicePath, const BYTE *buffer, DWORD length);
    // The boot-sector tests on a sector read from the system disk: 0, 1 or 8.
    static int checkMbrSector(const BYTE *sector, DWORD length);
    static UINT resultTextId(int result);

    int m_iCheckResult;
    HANDLE m_hAbortEvent = nullptr; // set while the check runs behind a dialog that can abort it
    CSetupDevice *m_pSystemDevice;
    CSetupDevice *m_pBootDevice;
    std::unique_ptr<CQbm> m_pCheckQbm;

  private:
    int checkMbr();
    int checkDumpFile();
};
