// The adapter from a framework request to the classification core: what it fetches from the
// request and its IRP. A small control device stands in for the filter device; on arrival it locks a
// direct buffer the way the interception does, then classifies and completes.
#include "driver_test_support.h"

#include "classify.h"

#include "plat/nt/io.h"
#include "wdmsec.h"

#include <cstring>
#include <vector>

namespace
{

using drvtest::DriverTest;

// The verdict of the most recent request, copied out by onRequest because the request and its
// context are gone once it completes. Each send overwrites it, so a test checks one request before
// it sends the next.
struct Seen
{
    ULONG cls = 0;
    QB_HOST_REQUEST hostRequest{};
    QB_CLASSIFY_RESULT result{};
    // Whether a buffer was locked while classification ran. It is read before the unlock clears
    // the context's MDL.
    bool locked = false;
};

// Shared between the queue callback and the test bodies without a lock. That works because send
// does not return before its request has completed, so callback and test take turns.
Seen g_seen;
// The disk that onRequest classifies against. A test may change it between two sends, as the SRB
// test does with cachingRuns.
QB_CLASSIFY_DISK g_disk;

// What the interception does in the caller's context: lock what classification will serve through.
void lockOnArrival(WDFREQUEST request, PQB_REQUEST_CTX context)
{
    WDF_REQUEST_PARAMETERS params;
    WDF_REQUEST_PARAMETERS_INIT(&params);
    WdfRequestGetParameters(request, &params);
    // Internal controls, which carry SRBs, leave here with nothing locked. They have no
    // pass-through structure to parse.
    if (params.Type != WdfRequestTypeDeviceControl)
        return;
    PVOID buffer = nullptr;
    size_t size = 0;
    // The minimum of one byte makes an empty input fail here. The request then stays unlocked and
    // classification judges it without a lock.
    if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, 1, &buffer, &size)))
        return;
    QB_PASS_THROUGH_INPUT input{};
    input.controlCode = params.Parameters.DeviceIoControl.IoControlCode;
    input.buffer = static_cast<const UCHAR *>(buffer);
    input.inputLength = ULONG(params.Parameters.DeviceIoControl.InputBufferLength);
    input.outputLength = ULONG(params.Parameters.DeviceIoControl.OutputBufferLength);
    // The layout of the structure follows the caller: pointers and offsets take four bytes for a
    // 32-bit process and eight for a 64-bit one.
    input.is32Bit = WdfRequestIsFrom32BitProcess(request);
    PVOID user;
    ULONG length;
    LOCK_OPERATION operation;
    // False means that nothing has to be locked, and the three results are not used then.
    if (!directBufferLock(&input, &user, &length, &operation))
        return;
    // The MDL is not attached to an IRP (the last argument is null), so completing the request
    // does not free it. The failure path below and onRequest have to do that.
    PMDL mdl = IoAllocateMdl(user, length, FALSE, TRUE, nullptr);
    ASSERT_NE(mdl, nullptr);
    // MmProbeAndLockPages reports a bad address or a missing access right by raising an exception,
    // not by a status. Without the handler the exception would leave the callback.
    __try
    {
        MmProbeAndLockPages(mdl, WdfRequestGetRequestorMode(request), operation);
    }
    __except (EXCEPTION_EXECUTE_HANDLER)
    {
        // The pages were never locked, so the MDL is freed without an unlock. The context keeps
        // its null mdl, which means "not locked" to the code that follows.
        IoFreeMdl(mdl);
        return;
    }
    // The context is filled only after the lock has succeeded: a non-null mdl promises locked
    // pages, and onRequest unlocks on the strength of it.
    context->mdl = mdl;
    context->userBuffer = user;
    context->userLength = length;
    context->lockOperation = operation;
}

// Serves both kinds of device control. The order matters: the buffer is locked first because a
// direct request is judged by its lock, the verdict is copied next, and the pages are released
// before completion, after which neither request nor context may be touched.
VOID onRequest(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG)
{
    PQB_REQUEST_CTX context = getRequestContext(request);
    lockOnArrival(request, context);
    g_seen.cls = classifyRequest(request, &g_disk, &g_seen.hostRequest, &g_seen.result);
    g_seen.locked = context->mdl != nullptr;
    if (context->mdl)
    {
        MmUnlockPages(context->mdl);
        IoFreeMdl(context->mdl);
        context->mdl = nullptr;
    }
    // Every request completes with success, whatever its class. The status that send returns
    // therefore proves delivery only, and the verdict is in g_seen.
    WdfRequestComplete(request, STATUS_SUCCESS);
}

// Builds a control device whose requests end in onRequest, and two processes, one per structure
// layout, to send from.
struct ClassifyRequestTest : DriverTest
{
    WDFDEVICE device = nullptr;
    PDEVICE_OBJECT deviceObject = nullptr;
    PEPROCESS process64 = nullptr;
    PEPROCESS process32 = nullptr;

    void SetUp() override
    {
        DriverTest::SetUp();
        g_seen = Seen{};
        g_disk = QB_CLASSIFY_DISK{};
        g_disk.cachingRuns = TRUE;
        g_disk.slot = 3;
        g_disk.kind = 'A';
        g_disk.blockSize = 512;
        g_disk.capacityBlocks = 1 << 20;
        // The SRB test compares the count with the absolute value 1, so it has to start from zero.
        for (QB_REQUEST_COUNTS &counts : ctx->requestCounts)
            counts.requestsClassified = 0;

        PWDFDEVICE_INIT init = WdfControlDeviceInitAllocate(host.driver(), &SDDL_DEVOBJ_SYS_ALL);
        ASSERT_NE(init, nullptr);
        UNICODE_STRING name = RTL_CONSTANT_STRING(L"\\Device\\PelmoraClassifyTest");
        ASSERT_EQ(WdfDeviceInitAssignName(init, &name), STATUS_SUCCESS);
        WdfDeviceInitSetIoType(init, WdfDeviceIoBuffered);
        // The context type is set on the init structure before the device is created. It gives
        // each request the QB_REQUEST_CTX that onRequest fetches.
        WDF_OBJECT_ATTRIBUTES requestAttributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&requestAttributes, QB_REQUEST_CTX);
        WdfDeviceInitSetRequestAttributes(init, &requestAttributes);
        ASSERT_EQ(WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device), STATUS_SUCCESS);
        WDF_IO_QUEUE_CONFIG config;
        WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
        // One callback takes both paths: plain device controls and the internal ones that carry an
        // SRB.
        config.EvtIoDeviceControl = onRequest;
        config.EvtIoInternalDeviceControl = onRequest;
        ASSERT_EQ(WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, nullptr), STATUS_SUCCESS);
        // A control device receives no I/O until this call, so it comes after the queue exists.
        WdfControlFinishInitializing(device);
        deviceObject = WdfDeviceWdmGetDeviceObject(device);
        process64 = plat::nt::createProcess(200, false, nullptr);
        process32 = plat::nt::createProcess(201, true, nullptr);
    }

    void TearDown() override
    {
        // The device is null when SetUp stopped at an earlier assertion.
        if (device)
            WdfObjectDelete(device);
        plat::nt::destroyProcess(process64);
        plat::nt::destroyProcess(process32);
        DriverTest::TearDown();
    }

    // Sends one device control (or, with an SRB, an internal one) as the I/O manager would.
    NTSTATUS send(ULONG code, void *buffer, ULONG inputLength, ULONG outputLength,
                  PSCSI_REQUEST_BLOCK srb = nullptr, IO_PRIORITY_HINT hint = IoPriorityNormal,
                  PEPROCESS process = nullptr, KPROCESSOR_MODE mode = KernelMode)
    {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        // Input and output share one buffer, as pass-through callers do. A non-null SRB turns the
        // request into an internal device control.
        PIRP irp = IoBuildDeviceIoControlRequest(code, deviceObject, buffer, inputLength, buffer,
                                                 outputLength, srb != nullptr, &done, &iosb);
        EXPECT_NE(irp, nullptr);
        if (!irp)
            return STATUS_INSUFFICIENT_RESOURCES;
        // Argument1 overlays the place where a storage driver looks for the SRB in its stack
        // location.
        if (srb)
            IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = srb;
        IoSetIoPriorityHint(irp, hint);
        // The IRP is built by kernel code, so the mode and process of the pretended caller are set
        // by hand. The mode decides how strictly the buffer is probed, the process which layout
        // applies.
        irp->RequestorMode = mode;
        irp->PlatformProcess = process;
        if (process)
        {
            // The user address means something only inside its own process, so the call is made
            // there. The context ends with this block.
            plat::nt::ProcessContext context(process);
            IoCallDriver(deviceObject, irp);
        }
        else
        {
            IoCallDriver(deviceObject, irp);
        }
        // The event and the status block live on this stack frame, so the function must not return
        // before completion has written both.
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        return iosb.Status;
    }
};

TEST_F(ClassifyRequestTest, AnSrbTakesItsPriorityFromTheIrpAndIsCounted)
{
    SCSI_REQUEST_BLOCK srb{};
    srb.Length = sizeof(srb);
    srb.SrbFlags = SRB_FLAGS_DATA_IN | SRB_FLAGS_BYPASS_LOCKED_QUEUE;
    srb.CdbLength = 10;
    srb.DataTransferLength = 2 * 512;
    // The address bytes 00 00 10 00 give block 0x1000 and the count bytes 00 02 give two blocks,
    // which matches the transfer length of 2 * 512.
    const UCHAR read[10] = {0x28, 0, 0, 0, 0x10, 0x00, 0, 0, 2, 0};
    std::memcpy(srb.Cdb, read, sizeof(read));
    ASSERT_EQ(send(0, nullptr, 0, 0, &srb, IoPriorityLow), STATUS_SUCCESS);
    EXPECT_EQ(g_seen.cls, ULONG(QB_CLASS_CACHE));
    EXPECT_EQ(g_seen.result.dispatchClass, ULONG(QB_CLASS_CACHE));
    EXPECT_TRUE(g_seen.result.bypassLockedQueue);
    EXPECT_EQ(g_seen.hostRequest.operation, QB_OP_READ);
    EXPECT_EQ(g_seen.hostRequest.priority, QB_PRIORITY_LOW);
    EXPECT_EQ(g_seen.hostRequest.source.disk.blockAddress, 0x1000u);
    EXPECT_EQ(g_seen.hostRequest.source.disk.blockCount, 2u);
    EXPECT_EQ(g_seen.hostRequest.source.disk.slot, 3);
    // The test never sees the framework's handle, so it asks for a non-null one and for the same
    // one in the memory descriptor.
    EXPECT_NE(g_seen.hostRequest.request, nullptr);
    EXPECT_EQ(g_seen.hostRequest.destination.memory.request, g_seen.hostRequest.request);
    EXPECT_EQ(requestCount(ctx, &QB_REQUEST_COUNTS::requestsClassified), 1u);

    g_disk.cachingRuns = FALSE;
    ASSERT_EQ(send(0, nullptr, 0, 0, &srb), STATUS_SUCCESS);
    EXPECT_EQ(g_seen.cls, ULONG(QB_CLASS_PASS_DOWN));
    // Still 1: a request that passes down because caching is stopped is not counted.
    EXPECT_EQ(requestCount(ctx, &QB_REQUEST_COUNTS::requestsClassified), 1u);
}

TEST_F(ClassifyRequestTest, ABufferedPassThroughIsReadInTheLayoutOfItsCaller)
{
    // The 32-bit structure takes 44 bytes, so the sense area starts at 44 and the data at 64, 576
    // bytes in all.
    struct
    {
        SCSI_PASS_THROUGH32 spt;
        UCHAR sense[20];
        UCHAR data[512];
    } r{};
    r.spt.Length = sizeof(r.spt);
    r.spt.CdbLength = 10;
    r.spt.DataIn = SCSI_IOCTL_DATA_IN;
    r.spt.DataTransferLength = 512;
    r.spt.DataBufferOffset = offsetof(decltype(r), data);
    r.spt.SenseInfoLength = sizeof(r.sense);
    r.spt.SenseInfoOffset = offsetof(decltype(r), sense);
    const UCHAR read[10] = {0x28, 0, 0, 0, 0, 9, 0, 0, 1, 0};
    std::memcpy(r.spt.Cdb, read, sizeof(read));
    ASSERT_EQ(
        send(IOCTL_SCSI_PASS_THROUGH, &r, sizeof(r), sizeof(r), nullptr, IoPriorityHigh, process32, UserMode),
        STATUS_SUCCESS);
    EXPECT_EQ(g_seen.cls, ULONG(QB_CLASS_CACHE));
    EXPECT_EQ(g_seen.hostRequest.priority, QB_PRIORITY_HIGH);
    EXPECT_EQ(g_seen.hostRequest.source.disk.blockAddress, 9u);
    EXPECT_EQ(g_seen.result.dataOffset, offsetof(decltype(r), data));
    EXPECT_EQ(g_seen.result.senseOffset, offsetof(decltype(r), sense));

    // The same bytes from a 64-bit caller are a malformed structure.
    ASSERT_EQ(
        send(IOCTL_SCSI_PASS_THROUGH, &r, sizeof(r), sizeof(r), nullptr, IoPriorityHigh, process64, UserMode),
        STATUS_SUCCESS);
    // Length still says 44, while the 64-bit structure takes 56 bytes.
    EXPECT_EQ(g_seen.cls, ULONG(QB_CLASS_REFUSED));
    EXPECT_EQ(g_seen.result.status, STATUS_INVALID_PARAMETER);
}

TEST_F(ClassifyRequestTest, ADirectWriteIsServedThroughTheBufferLockedForReadingOnArrival)
{
    alignas(16) static UCHAR user[1024];
    plat::nt::addUserRegion(process64, user, sizeof(user), false); // the caller lent it for reading only
    ATA_PASS_THROUGH_DIRECT apt{};
    apt.Length = sizeof(apt);
    apt.AtaFlags = ATA_FLAGS_DATA_OUT | ATA_FLAGS_48BIT_COMMAND;
    apt.DataTransferLength = sizeof(user);
    apt.DataBuffer = user;
    // Two blocks of 512 bytes are the 1024 bytes of the user buffer. A count that disagreed with
    // the transfer length would be refused.
    apt.CurrentTaskFile[ATA_TASKFILE_SECTOR_COUNT] = 2;
    apt.CurrentTaskFile[ATA_TASKFILE_LBA_LOW] = 0x20;
    apt.CurrentTaskFile[ATA_TASKFILE_DEVICE_HEAD] = 0x40;
    apt.CurrentTaskFile[ATA_TASKFILE_COMMAND] = 0x35; // WRITE DMA EXT
    ASSERT_EQ(send(IOCTL_ATA_PASS_THROUGH_DIRECT, &apt, sizeof(apt), sizeof(apt), nullptr, IoPriorityNormal,
                   process64, UserMode),
              STATUS_SUCCESS);
    EXPECT_TRUE(g_seen.locked);
    EXPECT_EQ(g_seen.cls, ULONG(QB_CLASS_CACHE));
    EXPECT_EQ(g_seen.hostRequest.operation, QB_OP_WRITE);
    EXPECT_EQ(g_seen.hostRequest.destination.disk.blockAddress, 0x20u);
    EXPECT_EQ(g_seen.result.userBuffer, static_cast<PVOID>(user));
    // A disk write reads the caller's memory, so a buffer lent for reading is enough.
    EXPECT_EQ(g_seen.result.lockOperation, IoReadAccess);

    // A read into the same buffer needs write access, which the caller did not lend: nothing is
    // locked, and classification refuses what it cannot serve safely.
    apt.AtaFlags = ATA_FLAGS_DATA_IN | ATA_FLAGS_48BIT_COMMAND;
    apt.CurrentTaskFile[ATA_TASKFILE_COMMAND] = 0x25; // READ DMA EXT
    ASSERT_EQ(send(IOCTL_ATA_PASS_THROUGH_DIRECT, &apt, sizeof(apt), sizeof(apt), nullptr, IoPriorityNormal,
                   process64, UserMode),
              STATUS_SUCCESS);
    // The probe raised its exception in lockOnArrival, which freed the MDL and left the context
    // empty.
    EXPECT_FALSE(g_seen.locked);
    EXPECT_EQ(g_seen.cls, ULONG(QB_CLASS_REFUSED));
    EXPECT_EQ(g_seen.result.status, STATUS_INVALID_DEVICE_REQUEST);
    // Zero also shows that the lock of the earlier write was released.
    EXPECT_EQ(plat::nt::lockedRegionCount(process64), 0u);
    EXPECT_TRUE(plat::nt::removeUserRegion(process64, user));
}

TEST_F(ClassifyRequestTest, AnyOtherControlCodeIsAnEngineControlOnTheSystemBuffer)
{
    UCHAR record[48] = {'$', 'Q', 'u', 'o', 'r', 'B', 'I', '$'};
    // Byte 16 is the first one behind the 16-byte header, and it comes back as parameters[0].
    record[16] = 7;
    ASSERT_EQ(send(0xCB63E050, record, sizeof(record), sizeof(record)), STATUS_SUCCESS);
    EXPECT_EQ(g_seen.cls, ULONG(QB_CLASS_CACHE));
    EXPECT_EQ(g_seen.hostRequest.operation, QB_OP_CONTROL);
    EXPECT_EQ(g_seen.hostRequest.source.control.controlCode, 0xCB63E050u);
    EXPECT_EQ(g_seen.hostRequest.source.control.parameters[0], 7);
    EXPECT_EQ(g_seen.hostRequest.destination.memory.kind, QB_MEMORY_KERNEL);
    // The answer goes behind the header: 48 - 16 = 32 bytes.
    EXPECT_EQ(g_seen.hostRequest.destination.memory.length, sizeof(record) - 16);

    // Without an output buffer there is nothing to answer into.
    ASSERT_EQ(send(0xCB63E050, record, sizeof(record), 0), STATUS_SUCCESS);
    EXPECT_EQ(g_seen.cls, ULONG(QB_CLASS_NO_BUFFER));
}

TEST_F(ClassifyRequestTest, TheDiskIsDescribedFromTheDriverTheDeviceAndItsIdentity)
{
    ctx->parameters.running = 1;
    ctx->parameters.Value = 0xE84001;
    static QB_DISK_IDENTITY identity{};
    identity.kind = 'S';
    identity.lastLba = 999;
    identity.blockSize = 4096;
    static QB_DEV_CTX dev{};
    dev.slot = 7;
    dev.identity = &identity;
    // Left uninitialised, so the checked fields hold only if describeDisk writes them.
    QB_CLASSIFY_DISK disk;
    describeDisk(ctx, &dev, dev.identity, &disk);
    EXPECT_TRUE(disk.cachingRuns);
    EXPECT_EQ(disk.Value, 0xE84001u);
    EXPECT_EQ(disk.slot, 7);
    EXPECT_EQ(disk.kind, ULONG('S'));
    EXPECT_EQ(disk.blockSize, 4096u);
    // The identity names the last block, so the capacity is one more: 999 + 1.
    EXPECT_EQ(disk.capacityBlocks, 1000u);

    // Without a slot the engine refuses the slot byte; without an identity nothing is served.
    dev.slot = -1;
    dev.identity = nullptr;
    ctx->parameters.running = 0;
    describeDisk(ctx, &dev, dev.identity, &disk);
    EXPECT_FALSE(disk.cachingRuns);
    // The slot is a byte in the description, so -1 becomes 0xFF.
    EXPECT_EQ(disk.slot, 0xFF);
    EXPECT_EQ(disk.blockSize, 0u);
    EXPECT_EQ(disk.capacityBlocks, 0u);
    describeDisk(ctx, nullptr, nullptr, &disk); // the control device
    EXPECT_EQ(disk.capacityBlocks, 0u);
}

} // namespace
