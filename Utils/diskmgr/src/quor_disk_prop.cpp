/*
 * Copies, fills and frees disk property records whose strings and arrays are separate COM task
 * memory blocks owned by the record. QuorDiskPropFree is the common way out: a failed copy ends
 * there, and so does each record of the list when it is cleared. The hardware id count is kept
 * equal to the number of filled slots, so a half-built record can still be freed. The list takes
 * records over by moving their bytes and zeroing the caller's.
 */
#include "quor_disk_prop.h"

#include "combaseapi.h"

#include <cstring>
#include <cwchar>
#include <string>

// Null comes back both for null text and for a failed allocation; lost() tells the two apart. The
// size includes the terminator, so "ab" takes three WCHARs.
PWSTR QuorDupString(PCWSTR text)
{
    if (!text)
        return nullptr;
    size_t bytes = (wcslen(text) + 1) * sizeof(WCHAR);
    auto copy = static_cast<PWSTR>(CoTaskMemAlloc(bytes));
    if (copy)
        std::memcpy(copy, text, bytes);
    return copy;
}

namespace
{

// The strings go before the array that holds their pointers. Resetting pointer and count makes a
// second call do nothing.
void freeHardwareIds(QUOR_DISK_PROP *record)
{
    if (record->ppwszHardwareIds)
    {
        for (ULONG i = 0; i < record->ulHardwareIds; ++i)
            CoTaskMemFree(record->ppwszHardwareIds[i]);
        CoTaskMemFree(record->ppwszHardwareIds);
    }
    record->ppwszHardwareIds = nullptr;
    record->ulHardwareIds = 0;
}

// A byte copy, so T must not own memory of its own. A missing or empty source gives a null target
// and TRUE.
template <class T> BOOL copyList(T **target, const T *source, ULONG count)
{
    *target = nullptr;
    if (!source || count == 0)
        return TRUE;
    *target = static_cast<T *>(CoTaskMemAlloc(sizeof(T) * count));
    if (!*target)
        return FALSE;
    std::memcpy(*target, source, sizeof(T) * count);
    return TRUE;
}

// A string of the source that is there but could not be copied.
bool lost(PCWSTR source, PCWSTR copy)
{
    return source && !copy;
}

BOOL copyHardwareIds(QUOR_DISK_PROP *record, PWSTR const *ids, ULONG count)
{
    record->ppwszHardwareIds = nullptr;
    record->ulHardwareIds = 0;
    if (!ids || count == 0)
        return TRUE;
    record->ppwszHardwareIds = static_cast<PWSTR *>(CoTaskMemAlloc(sizeof(PWSTR) * count));
    if (!record->ppwszHardwareIds)
        return FALSE;
    for (ULONG i = 0; i < count; ++i)
    {
        record->ppwszHardwareIds[i] = QuorDupString(ids[i]);
        // The count grows with each filled slot because the array is not cleared: if the third
        // copy fails, freeing touches three slots and none of the unset ones.
        record->ulHardwareIds = i + 1;
        if (lost(ids[i], record->ppwszHardwareIds[i]))
            return FALSE;
    }
    return TRUE;
}

} // namespace

void QuorDiskPropFree(QUOR_DISK_PROP *record)
{
    if (!record)
        return;
    CoTaskMemFree(record->prop.pwszDiskAddress);
    CoTaskMemFree(record->prop.pwszName);
    CoTaskMemFree(record->prop.pwszFriendlyName);
    CoTaskMemFree(record->prop.pwszAdaptorName);
    CoTaskMemFree(record->prop.pwszDevicePath);
    CoTaskMemFree(record->pExtents);
    CoTaskMemFree(record->pPartitions);
    CoTaskMemFree(record->pwszPhysicalObjectName);
    freeHardwareIds(record);
    // With all pointers null and counts zero, freeing the record again has no effect.
    std::memset(record, 0, sizeof(*record));
}

// Whatever target held before is overwritten without being freed, so it must not own anything yet.
BOOL QuorDiskPropCopy(QUOR_DISK_PROP *target, const QUOR_DISK_PROP *source)
{
    // Brings over the plain values, but also the source's pointers. Each of these must be replaced
    // before QuorDiskPropFree may run on target, or it would free the source's memory.
    std::memcpy(target, source, sizeof(*target));
    VDS_DISK_PROP &prop = target->prop;
    const VDS_DISK_PROP &from = source->prop;
    prop.pwszDiskAddress = QuorDupString(from.pwszDiskAddress);
    prop.pwszName = QuorDupString(from.pwszName);
    prop.pwszFriendlyName = QuorDupString(from.pwszFriendlyName);
    prop.pwszAdaptorName = QuorDupString(from.pwszAdaptorName);
    prop.pwszDevicePath = QuorDupString(from.pwszDevicePath);
    target->pwszPhysicalObjectName = QuorDupString(source->pwszPhysicalObjectName);
    bool ok = !lost(from.pwszDiskAddress, prop.pwszDiskAddress) && !lost(from.pwszName, prop.pwszName) &&
              !lost(from.pwszFriendlyName, prop.pwszFriendlyName) &&
              !lost(from.pwszAdaptorName, prop.pwszAdaptorName) &&
              !lost(from.pwszDevicePath, prop.pwszDevicePath) &&
              !lost(source->pwszPhysicalObjectName, target->pwszPhysicalObjectName);
    // The call stands left of && so that it runs even after an earlier failure; skipping it would
    // leave the source's pointer in target.
    ok = copyList(&target->pExtents, source->pExtents, source->ulExtents) && ok;
    ok = copyList(&target->pPartitions, source->pPartitions, source->ulPartitions) && ok;
    ok = copyHardwareIds(target, source->ppwszHardwareIds, source->ulHardwareIds) && ok;
    if (!ok)
        QuorDiskPropFree(target);
    return ok;
}

BOOL QuorDiskPropSetDeviceManager(QUOR_DISK_PROP *record, PCWSTR physicalObject,
                                  const std::vector<std::wstring> &hardwareIds)
{
    // The old values go first, so physicalObject must not point into this record. After a failure
    // the record holds only what was copied so far and can still be freed.
    CoTaskMemFree(record->pwszPhysicalObjectName);
    freeHardwareIds(record);
    record->pwszPhysicalObjectName = QuorDupString(physicalObject);
    if (lost(physicalObject, record->pwszPhysicalObjectName))
        return FALSE;
    if (hardwareIds.empty())
        return TRUE;
    record->ppwszHardwareIds = static_cast<PWSTR *>(CoTaskMemAlloc(sizeof(PWSTR) * hardwareIds.size()));
    if (!record->ppwszHardwareIds)
        return FALSE;
    for (const std::wstring &id : hardwareIds)
    {
        PWSTR copy = QuorDupString(id.c_str());
        if (!copy)
            return FALSE;
        record->ppwszHardwareIds[record->ulHardwareIds++] = copy;
    }
    return TRUE;
}

void CQuorDiskPropList::append(QUOR_DISK_PROP *record)
{
    // Ownership moves with the bytes. Zeroing the caller's record afterwards keeps the same blocks
    // from being freed twice.
    records_.push_back(*record);
    std::memset(record, 0, sizeof(*record));
}

void CQuorDiskPropList::clear()
{
    for (QUOR_DISK_PROP &record : records_)
        QuorDiskPropFree(&record);
    records_.clear();
}
