// The wizard's binding to the outside benchmark library Qbm.dll, loaded at run time from the folder
// that holds the wizard library. The calls and their results are all that is fixed of the library;
// an unresolved function answers a substitute (0x80000001 for calls, 0 for scores and questions).
#pragma once

#include "windows.h"
#include "winuser_window.h"

#define QBM_UNRESOLVED 0x80000001u
#define QBM_SCORE_INVALID 0xFFFFFFFFFFFFFFFFull
#define QBM_SCORE_RECORD_SIZE 256

// One disk's saved benchmark result, opaque to the wizard.
typedef struct _QBM_SCORE_RECORD
{
    BYTE data[QBM_SCORE_RECORD_SIZE];
} QBM_SCORE_RECORD, *PQBM_SCORE_RECORD;

// The ratios that turn estimated scores into speed ranks.
typedef struct _QBM_THRESHOLD
{
    double dRank4; // cache score / base score at least this: rank 4
    double dRank3;
    double dRank2;
    double dWriteInvalidateFactor; // write-through wins only over write-invalidate times this
} QBM_THRESHOLD, *PQBM_THRESHOLD;
static_assert(sizeof(QBM_THRESHOLD) == 32);

// The library's functions, by these names.
extern "C"
{
    typedef ULONG (*PFN_QBM_create)(ULONGLONG *handle);
    typedef ULONG (*PFN_QBM_destroy)(ULONGLONG handle);
    typedef ULONG (*PFN_QBM_addDisk)(ULONGLONG handle, ULONG diskNumber);
    typedef ULONG (*PFN_QBM_removeDiskAll)(ULONGLONG handle);
    // Reports to the window with the message: wParam 0 for each step, 1 once when the run is over.
    typedef ULONG (*PFN_QBM_execute)(ULONGLONG handle, HWND window, UINT message);
    typedef ULONG (*PFN_QBM_terminate)(ULONGLONG handle);
    typedef ULONG (*PFN_QBM_getProgress)(ULONGLONG handle, ULONG *done, ULONG *all, ULONG *diskNumber);
    typedef ULONG (*PFN_QBM_getDiskInformation)(ULONG diskNumber, void *information);
    typedef ULONGLONG (*PFN_QBM_getWriteThroughScore)(const QBM_SCORE_RECORD *cache,
                                                      const QBM_SCORE_RECORD *target);
    typedef ULONGLONG (*PFN_QBM_getWriteInvalidateScore)(const QBM_SCORE_RECORD *cache,
                                                         const QBM_SCORE_RECORD *target);
    typedef ULONGLONG (*PFN_QBM_getBaseScore)(const QBM_SCORE_RECORD *record);
    typedef ULONG (*PFN_QBM_getSavedScore)(ULONG diskNumber, QBM_SCORE_RECORD *record);
    typedef void (*PFN_QBM_getThreshold)(double *four);
    typedef ULONG (*PFN_QBM_isExclusionUsbDisk)(ULONG cacheCandidate, USHORT vendorId, USHORT productId);
    typedef ULONG (*PFN_QBM_isValidParameterFile)(void);
}

class CQbm
{
  public:
    CQbm();
    ~CQbm();
    CQbm(const CQbm &) = delete;
    CQbm &operator=(const CQbm &) = delete;

    BOOL isLoaded() const
    {
        return m_hModule != nullptr;
    }

    ULONG wQBM_create(ULONGLONG *handle);
    ULONG wQBM_addDisk(ULONGLONG handle, ULONG diskNumber);
    ULONG wQBM_removeDiskAll(ULONGLONG handle);
    ULONG wQBM_execute(ULONGLONG handle, HWND window, UINT message);
    ULONG wQBM_terminate(ULONGLONG handle);
    ULONG wQBM_getProgress(ULONGLONG handle, ULONG *done, ULONG *all, ULONG *diskNumber);
    // 0: no saved score; non-zero: the record is filled.
    ULONG wQBM_getSavedScore(ULONG diskNumber, QBM_SCORE_RECORD *record);
    ULONGLONG wQBM_getBaseScore(const QBM_SCORE_RECORD *record);
    ULONGLONG wQBM_getWriteThroughScore(const QBM_SCORE_RECORD *cache, const QBM_SCORE_RECORD *target);
    ULONGLONG wQBM_getWriteInvalidateScore(const QBM_SCORE_RECORD *cache, const QBM_SCORE_RECORD *target);
    // Leaves the record as it is when the function is missing.
    void wQBM_getThreshold(QBM_THRESHOLD *threshold);
    ULONG wQBM_isExclusionUsbDisk(ULONG cacheCandidate, USHORT vendorId, USHORT productId);
    ULONG wQBM_isValidParameterFile();

  private:
    HMODULE m_hModule;
    PFN_QBM_create m_pfnCreate;
    PFN_QBM_destroy m_pfnDestroy;
    PFN_QBM_addDisk m_pfnAddDisk;
    PFN_QBM_removeDiskAll m_pfnRemoveDiskAll;
    PFN_QBM_execute m_pfnExecute;
    PFN_QBM_terminate m_pfnTerminate;
    PFN_QBM_getProgress m_pfnGetProgress;
    PFN_QBM_getDiskInformation m_pfnGetDiskInformation;
    PFN_QBM_getWriteThroughScore m_pfnGetWriteThroughScore;
    PFN_QBM_getWriteInvalidateScore m_pfnGetWriteInvalidateScore;
    PFN_QBM_getBaseScore m_pfnGetBaseScore;
    PFN_QBM_getSavedScore m_pfnGetSavedScore;
    PFN_QBM_getThreshold m_pfnGetThreshold;
    PFN_QBM_isExclusionUsbDisk m_pfnIsExclusionUsbDisk;
    PFN_QBM_isValidParameterFile m_pfnIsValidParameterFile;
};
