// The installation checker: whether the machine can take the product (a recent enough Windows,
// enough memory, a boot disk and connected disks the cache can serve). The answer is the exit code
// (0 suitable, 1 not); the reasons go to the debug log.
#pragma once

#include "restricted_disk_info.h"

#include <string>
#include <vector>

// The program's application object: what it knows of itself before any check runs.
class CChkEnvApp
{
  public:
    CChkEnvApp() = default;
    virtual ~CChkEnvApp() = default;
    CChkEnvApp(const CChkEnvApp &) = delete;
    CChkEnvApp &operator=(const CChkEnvApp &) = delete;

    // Takes the module's own file and the command line; FALSE when the program cannot tell which
    // file it runs from.
    virtual BOOL initialize(int argc, WCHAR *argv[]);

    const std::wstring &getModuleFileName() const
    {
        return m_strModuleFileName;
    }

  private:
    std::wstring m_strModuleFileName;
    std::vector<std::wstring> m_arguments;
};

extern CChkEnvApp theApp;
extern BOOL g_bIniFile;
extern std::wstring g_strIniFile;

// The disks of the machine under the checker's policy.
class CGenDiskInfo
{
  public:
    CGenDiskInfo();
    ~CGenDiskInfo();
    CGenDiskInfo(const CGenDiskInfo &) = delete;
    CGenDiskInfo &operator=(const CGenDiskInfo &) = delete;

    // The boot disk's record, from the letter of the system drive.
    BOOL createBootDiskInfo();
    CRestrictedDiskInfo *getBootDiskInfo() const
    {
        return m_pBootDisk;
    }
    // TRUE when every connected disk is acceptable.
    BOOL checkConnectDevice();
    // TRUE when the disk is acceptable: neither a RAID volume nor solid state.
    BOOL addArrivalDisk(LPCWSTR pszDevicePath);
    DWORD getConnectedDisks(std::vector<std::wstring> &disks);

  private:
    CRestrictedDiskInfo *m_pBootDisk;
    std::vector<std::wstring> ConnectedDisks;
};

DWORD QuorIsWindowsVersionOK();
DWORD QuorIsCapacityOfMainMemoryEnough();
DWORD QuorIsSystemDiskOK();

// The checker's run with this application object: the exit code.
int ChkEnvMain(CChkEnvApp &app, int argc, WCHAR *argv[]);
