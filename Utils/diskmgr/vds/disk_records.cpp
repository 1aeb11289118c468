/*
 * Manages the memory a disk record owns: five service strings, three lists and a name, all zero
 * when empty. Strings are copied by duplicate and lists grow through append, so everything the
 * record holds can go with array delete. Copying starts from an empty record and refills it
 * through the same setters and append methods that callers use.
 */
#include "disk_records.h"

#include <cstring>
#include <cwchar>
#include <new>

namespace
{

// Null comes back both for null input and when memory runs out.
LPWSTR duplicate(LPCWSTR text)
{
    if (!text)
        return nullptr;
    size_t length = std::wcslen(text);
    auto copy = new (std::nothrow) WCHAR[length + 1];
    if (copy)
        std::wmemcpy(copy, text, length + 1);
    return copy;
}

// Grows by exactly one: with three items it allocates four, copies three and puts the new one at
// index 3. The old array goes last, so a failed allocation leaves the list as it was.
template <typename T> BOOL append(QUOR_LIST<T> &list, const T &item)
{
    auto grown = new (std::nothrow) T[list.ulCount + 1];
    if (!grown)
        return FALSE;
    for (ULONG i = 0; i < list.ulCount; ++i)
        grown[i] = list.pItems[i];
    grown[list.ulCount] = item;
    delete[] list.pItems;
    list.pItems = grown;
    ++list.ulCount;
    return TRUE;
}

// Views the strings from pwszDiskAddress to pwszDevicePath as an array; the assert proves a span
// of four pointers, so indexes 0 to 4 are valid.
LPWSTR *stringsOf(VDS_DISK_PROP &p)
{
    static_assert(offsetof(VDS_DISK_PROP, pwszDevicePath) - offsetof(VDS_DISK_PROP, pwszDiskAddress) ==
                  4 * sizeof(LPWSTR));
    return &p.pwszDiskAddress;
}

} // namespace

QUOR_DISK_PROP::QUOR_DISK_PROP()
{
    std::memset(static_cast<void *>(this), 0, sizeof(*this));
}

QUOR_DISK_PROP::~QUOR_DISK_PROP()
{
    clear();
}

void QUOR_DISK_PROP::clear()
{
    LPWSTR *strings = stringsOf(vdsDiskProp);
    for (int i = 0; i < 5; ++i)
        delete[] strings[i];
    delete[] extents.pItems;
    delete[] partitions.pItems;
    delete[] pwszPhysicalObjectName;
    for (ULONG i = 0; i < hardwareIds.ulCount; ++i)
        delete[] hardwareIds.pItems[i];
    delete[] hardwareIds.pItems;
    // Null pointers and zero counts make a second clear harmless.
    std::memset(static_cast<void *>(this), 0, sizeof(*this));
}

QUOR_DISK_PROP::QUOR_DISK_PROP(const QUOR_DISK_PROP &other) : QUOR_DISK_PROP()
{
    *this = other;
}

QUOR_DISK_PROP &QUOR_DISK_PROP::operator=(const QUOR_DISK_PROP &other)
{
    // Without this test clear would destroy the source.
    if (this == &other)
        return *this;
    clear();
    setDiskProp(other.vdsDiskProp);
    for (ULONG i = 0; i < other.extents.ulCount; ++i)
        appendExtent(other.extents.pItems[i]);
    for (ULONG i = 0; i < other.partitions.ulCount; ++i)
        appendPartition(other.partitions.pItems[i]);
    setPhysicalObjectName(other.pwszPhysicalObjectName);
    for (ULONG i = 0; i < other.hardwareIds.ulCount; ++i)
        appendHardwareId(other.hardwareIds.pItems[i]);
    ulUsbSpeed = other.ulUsbSpeed;
    return *this;
}

void QUOR_DISK_PROP::setDiskProp(const VDS_DISK_PROP &prop)
{
    LPWSTR *mine = stringsOf(vdsDiskProp);
    for (int i = 0; i < 5; ++i)
        delete[] mine[i];
    // Brings in the source's pointers, which the loop below replaces with own copies.
    vdsDiskProp = prop;
    LPWSTR *theirs = stringsOf(const_cast<VDS_DISK_PROP &>(prop));
    for (int i = 0; i < 5; ++i)
        mine[i] = duplicate(theirs[i]);
}

void QUOR_DISK_PROP::setPhysicalObjectName(LPCWSTR name)
{
    delete[] pwszPhysicalObjectName;
    pwszPhysicalObjectName = duplicate(name);
}

BOOL QUOR_DISK_PROP::appendExtent(const VDS_DISK_EXTENT &extent)
{
    return append(extents, extent);
}

BOOL QUOR_DISK_PROP::appendPartition(const VDS_PARTITION_PROP &partition)
{
    return append(partitions, partition);
}

BOOL QUOR_DISK_PROP::appendHardwareId(LPCWSTR id)
{
    LPWSTR copy = duplicate(id);
    // On success the list owns the copy.
    if (!copy || !append(hardwareIds, copy))
    {
        delete[] copy;
        return FALSE;
    }
    return TRUE;
}
