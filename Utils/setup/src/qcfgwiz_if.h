// The setup program's interface to the configuration wizard library Qcfgwiz.dll, whose QCFG_
// functions it binds by ordinal when it starts.
#pragma once

#include "atlstr.h"
#include "windows.h"

#include <vector>

#define QCFGWIZ_FLAGS_WELCOME 0x1
#define QCFGWIZ_FLAGS_INSTDIR 0x4
#define QCFGWIZ_FLAGS_SELTARGET 0x40
#define QCFGWIZ_FLAGS_FINISH 0x80
#define QCFGWIZ_FLAGS_L1ONLY 0x40000
#define QCFGWIZ_FLAGS_SILENT_INSTALL 0x80000

#define QCFGWIZ_EXIT_CANCEL 0
#define QCFGWIZ_EXIT_FINISH 1
#define QCFGWIZ_EXIT_ERROR 2
#define QCFGWIZ_EXIT_SUSPEND 3

struct QcfgwizImports
{
    void (*init)(DWORD flags);                                                         // 18
    DWORD (*start)(DWORD l1SizeKB, const void *version);                               // 1
    DWORD (*end)();                                                                    // 2
    int (*getInstDir)(LPWSTR buffer, int capacity);                                    // 7
    DWORD (*getTargetDiskCount)(DWORD all);                                            // 20
    int (*getTargetDiskId)(DWORD index, LPWSTR buffer, int capacity, DWORD *flag);     // 9
    int (*getTargetDiskQuorId)(DWORD index, LPWSTR buffer, int capacity, DWORD *flag); // 28
    DWORD (*getAutoTarget)();                                                          // 21
};

// Loads Qcfgwiz.dll from the program's folder and binds the eight functions: FALSE (with the
// missing library's or function's name) when the program cannot start.
BOOL bindQcfgwiz(CString *missing);
const QcfgwizImports &qcfgwiz();
// Tests bind their own functions.
void setQcfgwizForTest(const QcfgwizImports &imports);

class CQcfgWizIf
{
  public:
    void init(DWORD flags);
    DWORD start(DWORD dwL1SizeKB);
    void end();
    CString getInstDir();
    // The device paths (getTargetDiskIds) or disk identifiers (getTargetDiskQuorIds) of the entries
    // whose flag is set.
    void getTargetDiskIds(std::vector<CString> &list);
    void getTargetDiskQuorIds(std::vector<CString> &list);
    // AutoTarget and one subkey per target entry under the product's Device key.
    void writeTargetSetting();
};
