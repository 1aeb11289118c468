// A fixture for host requests between the framework and an engine: a device whose context is a filter
// device's (slot 2, an identified 512-byte-block disk, a power hold queue), whose queue classifies each
// request and submits it as the interception does, and a fake engine behind the driver's engine
// interface. The fake takes the engine's spin flag around everything it does, makes a host record for
// what it accepts, and answers at once, later (the test completes it) or never (only a cancel ends it).
#pragma once

#include "driver_test_support.h"

#include "cache_control.h"
#include "host_record.h"

#include "plat/nt/io.h"
#include "plat/wdf/io.h"
#include "wdmsec.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace hostrecordtest
{

enum class Answer
{
    Refuse,
    Now,
    Later,
    Never,
};

struct FakeEngine
{
    QB_SPIN_FLAG lock{};
    Answer answer = Answer::Now;
    bool refuseCancels = false;
    NTSTATUS status = STATUS_SUCCESS;
    // Runs under the engine's lock before an answer at once: the record stands for the request.
    std::function<void(PQB_HOST_RECORD)> beforeAnswer;
    std::vector<PQB_HOST_RECORD> held;
    std::atomic<int> accepted{0};
    std::atomic<int> cancels{0};
    std::atomic<int> refused{0};

    static ULONG submit(PVOID engine, PQB_HOST_REQUEST request)
    {
        return static_cast<FakeEngine *>(engine)->take(request);
    }
    static ULONG completeVrp(PVOID, PQB_VRP)
    {
        return 1;
    }

    ULONG take(PQB_HOST_REQUEST request)
    {
        if (request->operation == QB_OP_CANCEL)
        {
            if (refuseCancels)
            {
                ++refused;
                return 0;
            }
            acquireSpinFlag(&lock);
            ++cancels;
            auto target = reinterpret_cast<PQB_HOST_RECORD>(request->source.disk.blockAddress);
            auto found = std::find(held.begin(), held.end(), target);
            NTSTATUS answerStatus = STATUS_REQUEST_NOT_ACCEPTED;
            if (target && found != held.end())
            {
                held.erase(found);
                end(target, STATUS_CANCELLED);
                answerStatus = STATUS_SUCCESS;
            }
            request->status = static_cast<ULONG>(answerStatus);
            completeHostRequest(request, answerStatus);
            releaseSpinFlag(&lock);
            return 1;
        }
        if (answer == Answer::Refuse)
        {
            ++refused;
            return 0;
        }
        acquireSpinFlag(&lock);
        ++accepted;
        if (!allocHostRecord(request, 1, 64))
        {
            completeHostRequest(request, STATUS_INSUFFICIENT_RESOURCES);
            releaseSpinFlag(&lock);
            return 1;
        }
        auto record = reinterpret_cast<PQB_HOST_RECORD>(request->hostRecord);
        if (answer == Answer::Now)
        {
            if (beforeAnswer)
                beforeAnswer(record);
            end(record, status);
        }
        else
        {
            held.push_back(record);
        }
        releaseSpinFlag(&lock);
        return 1;
    }

    // The engine's end of a request: it completes, then its record goes.
    void end(PQB_HOST_RECORD record, NTSTATUS outcome)
    {
        auto request = reinterpret_cast<PQB_HOST_REQUEST>(record);
        request->status = static_cast<ULONG>(outcome);
        EXPECT_TRUE(completeHostRequest(request, outcome));
        finishHostRecord(request);
    }

    // Answers the oldest held request; the completion waits for the next drain.
    bool answerHeld(NTSTATUS outcome)
    {
        acquireSpinFlag(&lock);
        bool any = !held.empty();
        if (any)
        {
            PQB_HOST_RECORD record = held.front();
            held.erase(held.begin());
            end(record, outcome);
        }
        releaseSpinFlag(&lock);
        return any;
    }
};

// One request sent as the I/O manager sends it, waited for when the test wants its outcome.
struct Sent
{
    KEVENT done{};
    IO_STATUS_BLOCK iosb{};
    PIRP irp = nullptr;

    bool finished()
    {
        return KeReadStateEvent(&done) != 0;
    }
};

// An SRB in an IRP the test keeps after completion, so that a cancel from another thread may come
// before or after the completion without touching freed memory, as an I/O manager's cancel may.
struct OwnedSrb
{
    PIRP irp = nullptr;
    KEVENT done{};
    NTSTATUS status = STATUS_PENDING;
    int order = 0; // of its completion among all owned SRBs
    static inline std::atomic<int> completions{0};

    bool finished()
    {
        return KeReadStateEvent(&done) != 0;
    }
    static NTSTATUS completed(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto self = static_cast<OwnedSrb *>(context);
        self->status = irp->IoStatus.Status;
        self->order = ++completions;
        KeSetEvent(&self->done, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    ~OwnedSrb()
    {
        if (irp)
            IoFreeIrp(irp);
    }
};

struct HostRecordTest : drvtest::DriverTest
{
    WDFDEVICE device = nullptr;
    PDEVICE_OBJECT deviceObject = nullptr;
    PQB_DEV_CTX dev = nullptr;
    FakeEngine engine;
    QB_DISK_IDENTITY identity{};
    static inline HostRecordTest *current = nullptr;
    WDFREQUEST lastRequest = nullptr;

    void SetUp() override
    {
        DriverTest::SetUp();
        current = this;
        PWDFDEVICE_INIT init = WdfControlDeviceInitAllocate(host.driver(), &SDDL_DEVOBJ_SYS_ALL);
        ASSERT_NE(init, nullptr);
        UNICODE_STRING name = RTL_CONSTANT_STRING(L"\\Device\\PelmoraHostRecordTest");
        ASSERT_EQ(WdfDeviceInitAssignName(init, &name), STATUS_SUCCESS);
        WdfDeviceInitSetIoType(init, WdfDeviceIoBuffered);
        WDF_OBJECT_ATTRIBUTES requestAttributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&requestAttributes, QB_REQUEST_CTX);
        WdfDeviceInitSetRequestAttributes(init, &requestAttributes);
        WDF_OBJECT_ATTRIBUTES deviceAttributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&deviceAttributes, QB_DEV_CTX);
        ASSERT_EQ(WdfDeviceCreate(&init, &deviceAttributes, &device), STATUS_SUCCESS);
        WDF_IO_QUEUE_CONFIG config;
        WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
        config.EvtIoDeviceControl = onDeviceControl;
        config.EvtIoInternalDeviceControl = onInternalDeviceControl;
        ASSERT_EQ(WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, nullptr), STATUS_SUCCESS);
        WDF_IO_QUEUE_CONFIG manual;
        WDF_IO_QUEUE_CONFIG_INIT(&manual, WdfIoQueueDispatchManual);
        dev = getDeviceContext(device);
        dev->device = device;
        dev->driverContext = ctx;
        dev->slot = 2;
        dev->systemPowerState = QB_S0;
        dev->devicePowerState = QB_D0;
        dev->frameworkPowerState = QB_D0;
        ASSERT_EQ(
            WdfIoQueueCreate(device, &manual, WDF_NO_OBJECT_ATTRIBUTES, &dev->held[QB_HELD_POWER].queue),
            STATUS_SUCCESS);
        identity.kind = 'S';
        identity.blockSize = 512;
        identity.lastLba = (1 << 20) - 1;
        dev->identity = &identity;
        WdfControlFinishInitializing(device);
        deviceObject = WdfDeviceWdmGetDeviceObject(device);

        ctx->parameters.running = 1;
        ctx->engine.engine = &engine;
        ctx->engine.submit = reinterpret_cast<PVOID>(FakeEngine::submit);
        ctx->engine.completeVrp = reinterpret_cast<PVOID>(FakeEngine::completeVrp);
    }

    void TearDown() override
    {
        // Whatever the fake still holds ends now, so that nothing is left at unload.
        while (engine.answerHeld(STATUS_CANCELLED))
            drainCompletions(ctx);
        drainCompletions(ctx);
        if (device)
            WdfObjectDelete(device);
        ctx->engine = QB_ENGINE_INTERFACE{};
        ctx->parameters.running = 0;
        current = nullptr;
        DriverTest::TearDown();
    }

    // What the interception does with a cache request, for both queues.
    static VOID dispatch(WDFQUEUE queue, WDFREQUEST request, BOOLEAN srb)
    {
        HostRecordTest *t = current;
        PQB_REQUEST_CTX rc = getRequestContext(request);
        rc->request = request;
        rc->queue = queue;
        t->lastRequest = request;
        lockDirectPassThrough(request, rc);
        QB_HOST_REQUEST record;
        QB_CLASSIFY_RESULT result;
        ULONG cls = classifyFilterRequest(t->dev, t->dev->identity, request, &record, &result);
        if (cls != QB_CLASS_CACHE)
        {
            completeFilterRequest(request, STATUS_NOT_SUPPORTED, 0);
            return;
        }
        NTSTATUS status = submitWithCancel(t->ctx, &record);
        if (status == STATUS_SUCCESS || status == STATUS_PENDING)
            return;
        if (status == STATUS_REQUEST_NOT_ACCEPTED)
            status = STATUS_INVALID_DEVICE_REQUEST;
        if (srb)
            completeLater(t->ctx, request, status, 0);
        else
            completeFilterRequest(request, status, 0);
    }
    static VOID onDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t, size_t, ULONG)
    {
        dispatch(queue, request, FALSE);
    }
    static VOID onInternalDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t, size_t, ULONG)
    {
        dispatch(queue, request, TRUE);
    }

    std::unique_ptr<Sent> send(ULONG code, void *buffer, ULONG inputLength, ULONG outputLength,
                               PSCSI_REQUEST_BLOCK srb = nullptr, PEPROCESS process = nullptr)
    {
        auto sent = std::make_unique<Sent>();
        KeInitializeEvent(&sent->done, NotificationEvent, FALSE);
        sent->irp = IoBuildDeviceIoControlRequest(code, deviceObject, buffer, inputLength, buffer,
                                                  outputLength, srb != nullptr, &sent->done, &sent->iosb);
        EXPECT_NE(sent->irp, nullptr);
        if (srb)
            IoGetNextIrpStackLocation(sent->irp)->Parameters.Others.Argument1 = srb;
        if (process)
        {
            // A user-mode caller: its direct buffer is locked in its context, as on arrival.
            sent->irp->RequestorMode = UserMode;
            sent->irp->PlatformProcess = process;
            plat::nt::ProcessContext context(process);
            IoCallDriver(deviceObject, sent->irp);
        }
        else
        {
            IoCallDriver(deviceObject, sent->irp);
        }
        // Completions the driver queued go out the way the engine's caller would send them.
        completionKick();
        return sent;
    }
    std::unique_ptr<OwnedSrb> sendOwned(PSCSI_REQUEST_BLOCK srb)
    {
        auto owned = std::make_unique<OwnedSrb>();
        KeInitializeEvent(&owned->done, NotificationEvent, FALSE);
        owned->irp = IoAllocateIrp(deviceObject->StackSize, FALSE);
        EXPECT_NE(owned->irp, nullptr);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(owned->irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.Others.Argument1 = srb;
        IoSetCompletionRoutine(owned->irp, OwnedSrb::completed, owned.get(), TRUE, TRUE, TRUE);
        IoCallDriver(deviceObject, owned->irp);
        completionKick();
        return owned;
    }
    void wait(OwnedSrb &owned)
    {
        drainCompletions(ctx);
        KeWaitForSingleObject(&owned.done, Executive, KernelMode, FALSE, nullptr);
    }
    void wait(Sent &sent)
    {
        drainCompletions(ctx);
        KeWaitForSingleObject(&sent.done, Executive, KernelMode, FALSE, nullptr);
    }

    // Every request the device received was completed once, every submission to the engine came back
    // once, every record went.
    void expectBalanced()
    {
        plat::wdf::DeviceIoCounts counts = plat::wdf::deviceIoCounts(device);
        EXPECT_EQ(counts.received, counts.completed);
        // A submission the engine refused is not counted: it never comes back.
        EXPECT_TRUE(hostRequestsBalanced(ctx));
        EXPECT_TRUE(hostRecordsBalanced(ctx));
    }
};

// A READ(10) SRB of `blocks` blocks into `data`, with a sense buffer.
struct ReadSrb
{
    SCSI_REQUEST_BLOCK srb{};
    UCHAR data[4096]{};
    UCHAR sense[32]{};

    explicit ReadSrb(ULONG blocks = 8)
    {
        srb.Length = sizeof(srb);
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.SrbFlags = SRB_FLAGS_DATA_IN;
        srb.CdbLength = 10;
        srb.DataTransferLength = blocks * 512;
        srb.DataBuffer = data;
        srb.SenseInfoBuffer = sense;
        srb.SenseInfoBufferLength = sizeof(sense);
        const UCHAR read[10] = {0x28, 0, 0, 0, 0x10, 0, 0, 0, static_cast<UCHAR>(blocks), 0};
        std::memcpy(srb.Cdb, read, sizeof(read));
    }
};

} // namespace hostrecordtest
