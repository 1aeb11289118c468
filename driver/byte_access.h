// Fields of a byte buffer at any offset: records that cross a boundary are read and written
// through these, so no field is ever accessed through a pointer of its own, possibly misaligned,
// type. Pure functions, no kernel or framework calls (the fuzzers compile them too).
#pragma once

#include "ntdef.h"

#include <cstring>

inline ULONG readU32(const UCHAR *p)
{
    ULONG value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

inline ULONGLONG readU64(const UCHAR *p)
{
    ULONGLONG value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

inline VOID writeU32(PUCHAR p, ULONG value)
{
    std::memcpy(p, &value, sizeof(value));
}

inline VOID writeU64(PUCHAR p, ULONGLONG value)
{
    std::memcpy(p, &value, sizeof(value));
}
