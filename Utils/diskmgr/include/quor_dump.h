// CQuorDump: the dump files PelmoraDump<i>.Dat of 8 MiB in the system folder, each one contiguous
// run of clusters on the system volume so that its place can be given as an LBA range. It creates
// them (moving a scattered file into one free run), opens and checks them, writes into the first,
// and deletes them. One object per operation.
#pragma once

#include "quor_info_view.h"
#include "windows.h"

#include <string>
#include <vector>

#define QUOR_DUMP_FILE_MAX 4
#define QUOR_DUMP_CLUSTERS_PER_FILE 0x4000
#define QUOR_DUMP_BYTES 0x800000

#define QUOR_DUMP_OK 0
#define QUOR_DUMP_NO_AREA 2
#define QUOR_DUMP_E_VOLUME_OPEN 0x80000016u
#define QUOR_DUMP_E_VOLUME_INFO 0x80000017u
#define QUOR_DUMP_E_DELETE 0x8000001Eu
#define QUOR_DUMP_E_IO 0x80000003u
#define QUOR_DUMP_E_BITMAP 0xC0010001u

struct QUOR_DUMP_VOLUME
{
    ULONG sectorsPerCluster;
    ULONG bytesPerSector;
    ULONG diskNumber;
    ULONGLONG startSector;
    ULONGLONG sectors;
};

struct QUOR_FREE_RUN
{
    ULONGLONG firstLcn;
    ULONGLONG clusters;
};

struct QUOR_FILE_EXTENT
{
    ULONGLONG lcn;
    ULONGLONG clusters;
};

struct QUOR_DUMP_FILE_AREA
{
    ULONG fileIndex;
    ULONGLONG firstLba;
    ULONG sectors;
    HANDLE file;
    ULONG fragmented;
};

class CQuorDump
{
  public:
    CQuorDump();
    virtual ~CQuorDump();
    CQuorDump(const CQuorDump &) = delete;
    CQuorDump &operator=(const CQuorDump &) = delete;

    ULONG init();
    ULONG getVolumeInfo(const std::wstring &root, QUOR_DUMP_VOLUME *volume);
    HANDLE openVolume(const std::wstring &mountName);
    ULONG searchFreeClusters(const std::wstring &root, ULONG minimumClusters,
                             std::vector<QUOR_FREE_RUN> &runs);
    ULONG moveFile(const std::wstring &path, ULONGLONG targetLcn, ULONGLONG clusters);
    ULONG analyzeFile(HANDLE file, std::vector<QUOR_FILE_EXTENT> &extents, ULONGLONG *totalClusters);
    ULONG createSysFiles();
    ULONG createSysFile(const std::wstring &path, ULONG clusters, ULONG *assignedClusters);
    ULONG deleteSysFiles();
    ULONG openDumpFiles(ULONG access);
    ULONG openDump(ULONG access, ULONG unused);
    ULONG ioDump(ULONG unused1, ULONG unused2, ULONG sectors, const void *data);
    ULONG closeDump();
    // The open dump areas, {first LBA, sectors}, at most four; the count written.
    ULONG getDumpAreaInfo(QUOR_DUMP_AREA *areas, ULONG capacity);
    ULONG writeDump(ULONG sectors, const void *data);

    // The system folder's PelmoraDump<index>.Dat; empty when the folder is unknown.
    static std::wstring dumpFileName(int index);
    ULONG requiredClusters() const;
    const std::vector<QUOR_DUMP_FILE_AREA> &dumpAreas() const
    {
        return m_areas;
    }

    ULONG m_ulSectorsPerCluster = 0;
    ULONG m_ulBytesPerSector = 0;
    ULONGLONG m_ullVolumeStart = 0;
    std::wstring m_strVolumeRoot;
    int m_iFileCount = 0;
    std::vector<ULONG> m_sizes;  // sectors of each file
    std::wstring m_strImagePath; // empty when there is none
    HANDLE m_hVolume = INVALID_HANDLE_VALUE;

  private:
    std::vector<QUOR_DUMP_FILE_AREA> m_areas;
};
