// CMyMbr: puts the product's boot record (the image QBRIMG.BIN) into LBA 0 of the system disk while
// an NVC partition is in use, keeping the disk's own first sector as MBRORG.BIN in the install
// folder, and puts the disk's boot code back.
#pragma once

#include "windows.h"

class CDiskDevice;
class CPartitionProp;

#define QUOR_QBR_MARKER "$QBR"
#define QUOR_QBR_MAX_BYTES 0xFE00
#define QUOR_QBR_MIN_SECTORS 4

class CMyMbr
{
  public:
    static BOOL install(CDiskDevice *systemDisk, LPCWSTR imagePath, CPartitionProp *nvcPartition);
    static BOOL uninstall(CDiskDevice *systemDisk);
};
