// Until the partition manager, the NVC partition, the boot record and the dump files are built in
// src/, the cache object and the exports link against these: no layout can be read, nothing is
// created, there is no boot record to put back and no dump file. CMakeLists.txt drops each part
// once its own source exists.
#include "my_mbr.h"
#include "partition_mgr.h"
#include "quor_dump.h"

#ifndef PENDING_PARTITION_MGR_BUILT
CPartitionProp::CPartitionProp() = default;
BOOL CPartitionProp::Initialize(const VDS_PARTITION_PROP *, CDiskDevice *)
{
    return FALSE;
}

CPartitionMgr::CPartitionMgr(CDiskDevice *disk) : m_pDisk(disk)
{
}
CPartitionMgr::~CPartitionMgr() = default;
BOOL CPartitionMgr::Initialize()
{
    return FALSE;
}
BOOL CPartitionMgr::GetPartitionInfo()
{
    return FALSE;
}
BOOL CPartitionMgr::findMaxFreeSpace(ULONGLONG *, ULONGLONG *)
{
    return FALSE;
}
BOOL CPartitionMgr::createPartition(ULONGLONG, ULONGLONG, BYTE, CDiskDevice *const *, ULONG,
                                    CPartitionProp **)
{
    return FALSE;
}
BOOL CPartitionMgr::deleteNvcPartition(BOOL, BOOL)
{
    return TRUE;
}
CPartitionProp *CPartitionMgr::getNvcPartition()
{
    return nullptr;
}
BOOL CPartitionMgr::deletePartition(ULONG)
{
    return FALSE;
}
BOOL CPartitionMgr::clean()
{
    return FALSE;
}
#endif

#ifndef PENDING_MY_MBR_BUILT
BOOL CMyMbr::install(CDiskDevice *, LPCWSTR, CPartitionProp *)
{
    return FALSE;
}
BOOL CMyMbr::uninstall(CDiskDevice *)
{
    return TRUE;
}
#endif

#ifndef PENDING_QUOR_DUMP_BUILT
CQuorDump::CQuorDump() = default;
CQuorDump::~CQuorDump() = default;
ULONG CQuorDump::deleteSysFiles()
{
    return QUOR_DUMP_OK;
}
ULONG CQuorDump::createSysFiles()
{
    return QUOR_DUMP_E_VOLUME_OPEN;
}
#endif
