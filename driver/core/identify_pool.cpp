#include "identify_pool.h"

#include "driver.h"

#include <cstring>

namespace
{
constexpr size_t kHandleBytes = 8;
static_assert(sizeof(WDFMEMORY) <= kHandleBytes);
} // namespace

BOOLEAN initIdentifyPool()
{
    PQB_DRV_CTX ctx = driverContext();
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = WdfGetDriver();
    if (!NT_SUCCESS(WdfSpinLockCreate(&attributes, &ctx->identifyLock)))
        return FALSE;
    if (!NT_SUCCESS(WdfCollectionCreate(&attributes, &ctx->identifyBuffers)))
    {
        WdfObjectDelete(ctx->identifyLock);
        ctx->identifyLock = nullptr;
        ctx->identifyBuffers = nullptr;
        return FALSE;
    }
    return TRUE;
}

PVOID allocIdentifyBuffer()
{
    PQB_DRV_CTX ctx = driverContext();
    if (!ctx->identifyBuffers)
        return nullptr;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = WdfGetDriver();
    WDFMEMORY memory;
    PVOID buffer;
    if (!NT_SUCCESS(WdfMemoryCreate(&attributes, NonPagedPool, QB_TAG_IDENTIFY,
                                    kHandleBytes + QB_IDENTIFY_BUFFER_SIZE, &memory, &buffer)))
        return nullptr;
    std::memset(buffer, 0, kHandleBytes + QB_IDENTIFY_BUFFER_SIZE);
    std::memcpy(buffer, &memory, sizeof(memory));

    WdfSpinLockAcquire(ctx->identifyLock);
    NTSTATUS status = WdfCollectionAdd(ctx->identifyBuffers, memory);
    WdfSpinLockRelease(ctx->identifyLock);
    if (!NT_SUCCESS(status))
    {
        WdfObjectDelete(memory);
        return nullptr;
    }
    return static_cast<PUCHAR>(buffer) + kHandleBytes;
}

VOID freeIdentifyBuffer(PVOID buffer)
{
    PQB_DRV_CTX ctx = driverContext();
    if (!buffer || !ctx->identifyBuffers)
        return;
    WDFMEMORY stored;
    std::memcpy(&stored, static_cast<PUCHAR>(buffer) - kHandleBytes, sizeof(stored));
    if (!stored)
        return;
    // Compared as values, never dereferenced: a stray pointer must not reach the framework.
    BOOLEAN found = FALSE;
    WdfSpinLockAcquire(ctx->identifyLock);
    for (ULONG i = 0;; ++i)
    {
        WDFOBJECT item = WdfCollectionGetItem(ctx->identifyBuffers, i);
        if (!item)
            break;
        if (item == stored)
        {
            WdfCollectionRemoveItem(ctx->identifyBuffers, i);
            found = TRUE;
            break;
        }
    }
    WdfSpinLockRelease(ctx->identifyLock);
    if (found)
        WdfObjectDelete(stored);
}
