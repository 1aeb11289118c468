/*
 * Turns what a disk reports about itself into a text identifier, gives the disk a slot number and
 * ties it to the stored configuration entry with the same text. The chain runs from
 * attachConfiguredDisk through identifyDisk, which collects answers in one identify buffer at
 * fixed offsets, builds the identifier by the first path that works and publishes the record, to
 * the entry lookup and the attach. A slot has to be assigned beforehand, because SCSI requests and
 * the identity array are both addressed by it. Records and slot pointers are shared with readers
 * that take no lock, so the order in which they are filled, published and unlinked matters
 * throughout.
 */
#include "identification.h"

#include "cache_control.h"
#include "disk_io.h"
#include "driver_core.h"

#include "ntstrsafe.h"

#include "ntddscsi.h"
#include "ntddstor.h"
#include "scsi.h"

#include <cstring>
#include <cwchar>
#include <initializer_list>

namespace
{

// Where each answer lives in the identify buffer.
constexpr ULONG kStandardAt = 0;
constexpr ULONG kStandardLength = 96;
constexpr ULONG kSupportedAt = 128;
// One byte short of the 128-byte spacing: the page at 128 ends before 256, and the page at 256
// ends before the capacity answer at 384.
constexpr ULONG kVpdLength = 127;
constexpr ULONG kPageAt = 256;
constexpr ULONG kCapacityAt = 384;
// Takes one 512-byte block, which ends exactly where the capabilities start at 1024.
constexpr ULONG kSectorAt = 512;
constexpr ULONG kCapabilitiesAt = 1024;
constexpr ULONG kDesignatorAt = 1088;
constexpr ULONG kDesignatorLengthAt = 1216;

// In the standard INQUIRY data the vendor fills bytes 8 to 15 and the product bytes 16 to 31,
// hence 24 bytes. The product revision after them stays out of the identifier.
constexpr ULONG kInquiryBytesAt = 8; // vendor and product identification
constexpr USHORT kInquiryBytes = 24;
// Both limits count the terminator but not the kind letter. With 60, the 24 inquiry bytes leave
// room for a serial of up to 35 characters.
constexpr USHORT kScsiPathLimit = 60;
constexpr USHORT kOtherPathLimit = 127;

constexpr ULONG kPartTag = 'pIbQ'; // "QbIp"

// The capabilities must not run into the designator text, and the stored designator length must
// still lie inside the buffer. Moving an offset above has to keep both true.
static_assert(kCapabilitiesAt + sizeof(DEVICE_CAPABILITIES) <= kDesignatorAt);
static_assert(kDesignatorLengthAt + sizeof(ULONG) <= QB_IDENTIFY_BUFFER_SIZE);

// The release store pairs with the acquire load in deviceIdentity: a reader that sees the pointer
// also sees every field written to the record before it. Fill the record first, then call this.
VOID publishIdentity(PQB_DEV_CTX device, PQB_DISK_IDENTITY identity)
{
    __atomic_store_n(&device->identity, identity, __ATOMIC_RELEASE);
}

VOID publishSlot(PQB_DRV_CTX ctx, LONG slot, PQB_DEV_CTX device)
{
    __atomic_store_n(&ctx->slotDevices[slot], device, __ATOMIC_SEQ_CST);
}

// A null item marks the end of the collection. The index is written only when the device is found.
BOOLEAN inCollection(PQB_DRV_CTX ctx, WDFDEVICE device, ULONG *index)
{
    for (ULONG i = 0;; ++i)
    {
        WDFOBJECT item = WdfCollectionGetItem(ctx->devices, i);
        if (!item)
            return FALSE;
        if (item == device)
        {
            *index = i;
            return TRUE;
        }
    }
}

CHAR upper(CHAR c)
{
    return c >= 'a' && c <= 'z' ? static_cast<CHAR>(c - 'a' + 'A') : c;
}

BOOLEAN printable(UCHAR c)
{
    return c >= 0x20 && c <= 0x7E;
}

// A VPD page's length is its bytes 2 and 3.
ULONG vpdPageLength(const UCHAR *page)
{
    // Big-endian: bytes 0x00 0x14 give 20. The four header bytes are not counted.
    return (ULONG(page[2]) << 8) | page[3];
}

// SCSI answers are big-endian. Building the value byte by byte works on any alignment: 00 00 02 00
// gives 512.
ULONG readBig32(const UCHAR *p)
{
    return (ULONG(p[0]) << 24) | (ULONG(p[1]) << 16) | (ULONG(p[2]) << 8) | p[3];
}

ULONGLONG readBig64(const UCHAR *p)
{
    return (ULONGLONG(readBig32(p)) << 32) | readBig32(p + 4);
}

PUCHAR bufferOf(PQB_DISK_IDENTITY identity)
{
    return static_cast<PUCHAR>(identity->identifyBuffer);
}

// SCSI requests of identification: a synchronous pass-through VRP of the driver itself. Waiting
// needs PASSIVE_LEVEL; above it the request counts as failed.
ULONG scsiCommand(PQB_DEV_CTX device, const UCHAR *cdb, ULONG cdbLength, PVOID data, ULONG length)
{
    // The request names its disk by slot, so a device that has none (-1) fails here before
    // anything is queued.
    LONG slot = readShared(&device->slot);
    if (KeGetCurrentIrql() > PASSIVE_LEVEL || slot < 0)
        return QB_VRP_INVALID;
    // While the disk waits for re-evaluation nothing queued for it is sent, so a request now
    // would wait for ever: it counts as failed.
    if (readShared(&device->sendLock.flag))
        return QB_VRP_BUSY;
    // The request block is on this stack frame, so syncVrp must not return while the request is
    // still queued.
    QB_VRP vrp;
    initPassThroughVrp(&vrp, static_cast<UCHAR>(slot), length ? QB_PASS_THROUGH_IN : QB_PASS_THROUGH_NONE,
                       cdb, cdbLength, data, length);
    return syncVrp(&vrp);
}

// With evpd set, bit 0 of CDB byte 1 asks for the given VPD page instead of the standard data. The
// length travels in the single CDB byte 4. A caller that has to tell a failed request from a short
// answer passes state and gets the raw result.
BOOLEAN inquiry(PQB_DEV_CTX device, PUCHAR into, BOOLEAN evpd, UCHAR page, UCHAR length,
                ULONG *state = nullptr)
{
    std::memset(into, 0, length);
    UCHAR cdb[6] = {SCSIOP_INQUIRY, static_cast<UCHAR>(evpd ? 1 : 0), page, 0, length, 0};
    ULONG result = scsiCommand(device, cdb, sizeof(cdb), into, length);
    if (state)
        *state = result;
    // Disks answer INQUIRY with fewer bytes than asked (an underrun); the rest stays zero.
    return result == QB_VRP_SUCCESS || result == QB_VRP_OVERRUN;
}

// Last LBA and block size; a removable-medium reader without medium reads as capacity 0.
BOOLEAN readCapacity(PQB_DEV_CTX device, PQB_DISK_IDENTITY identity, BOOLEAN removableMedium)
{
    PUCHAR answer = bufferOf(identity) + kCapacityAt;
    std::memset(answer, 0, 12);
    UCHAR cdb10[10] = {SCSIOP_READ_CAPACITY};
    // READ CAPACITY(10) has 32 bits for the last LBA and reports 0xFFFFFFFF when the disk is
    // larger. That value, like a failed request, leads on to the 16-byte command. An answer of
    // 0x0003FFFF and 512 means 262144 blocks of 512 bytes.
    if (scsiCommand(device, cdb10, sizeof(cdb10), answer, 8) == QB_VRP_SUCCESS &&
        readBig32(answer) != 0xFFFFFFFF)
    {
        identity->lastLba = readBig32(answer);
        identity->blockSize = readBig32(answer + 4);
        return TRUE;
    }
    std::memset(answer, 0, 12);
    // 0x10 is the service action for READ CAPACITY(16). The allocation length of 12 covers just
    // the 8-byte last LBA and the 4-byte block size.
    UCHAR cdb16[16] = {SCSIOP_SERVICE_ACTION_IN16, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0};
    if (scsiCommand(device, cdb16, sizeof(cdb16), answer, 12) == QB_VRP_SUCCESS)
    {
        identity->lastLba = readBig64(answer);
        identity->blockSize = readBig32(answer + 8);
        return TRUE;
    }
    // Both values are zeroed together because noteMedium recognises a missing medium by that pair.
    // A disk with a fixed medium must report a capacity, so for it this result ends the calling
    // path.
    identity->lastLba = 0;
    identity->blockSize = 0;
    return removableMedium;
}

// Has to run after readCapacity. Both values are tested because a last LBA of 0 alone would also
// fit a medium with a single block.
VOID noteMedium(PQB_DISK_IDENTITY identity, BOOLEAN removableMedium)
{
    if (!removableMedium)
        return;
    identity->identityFlags |= QB_IDENTITY_REMOVABLE_MEDIUM;
    if (!identity->lastLba && !identity->blockSize)
        identity->identityFlags |= QB_IDENTITY_NO_MEDIUM;
}

// Bit 7 of byte 1 in the standard INQUIRY data is the removable-medium bit, so the standard data
// must have been requested first.
BOOLEAN rmbOf(PQB_DISK_IDENTITY identity)
{
    return (bufferOf(identity)[kStandardAt + 1] & 0x80) != 0;
}

// Puts the kind letter before the joined parts.
BOOLEAN buildIdentifier(PQB_DISK_IDENTITY identity, CHAR letter, USHORT limit)
{
    // The parts are joined from index 1 on, which leaves index 0 free for the letter. The text
    // array therefore needs limit + 1 bytes. For letter 'S', 24 inquiry bytes and a serial of 10,
    // the joined length is 34 and the identifier's Length is 35.
    ANSI_STRING text;
    text.Buffer = identity->identifierText + 1;
    text.Length = 0;
    text.MaximumLength = limit;
    std::memset(identity->identifierText, 0, sizeof(identity->identifierText));
    // Joining fails when the first part alone does not fit. The Length of 0 then marks the record
    // as having no identifier, which sameIdentifier and recordConfiguredDisk both check.
    if (!concatIdentifier(&text, &identity->firstPart, &identity->secondPart))
    {
        std::memset(identity->identifierText, 0, sizeof(identity->identifierText));
        identity->identifier.Length = 0;
        return FALSE;
    }
    identity->identifierText[0] = letter;
    identity->identifier.Buffer = identity->identifierText;
    identity->identifier.Length = static_cast<USHORT>(text.Length + 1);
    identity->identifier.MaximumLength = static_cast<USHORT>(sizeof(identity->identifierText));
    return TRUE;
}

// Only points at the text and copies nothing, so the text must stay in place until buildIdentifier
// has joined the parts. The length excludes any terminator.
VOID setPart(PANSI_STRING part, const VOID *text, ULONG length)
{
    part->Buffer = static_cast<PCHAR>(const_cast<VOID *>(text));
    part->Length = static_cast<USHORT>(length);
    part->MaximumLength = static_cast<USHORT>(length);
}

// Wide text to ANSI in a framework memory object of the driver (ANSI size plus 3 bytes).
BOOLEAN ansiPart(PCWSTR text, ULONG characters, PANSI_STRING part, WDFMEMORY *memory)
{
    UNICODE_STRING wide;
    wide.Buffer = const_cast<PWSTR>(text);
    wide.Length = wide.MaximumLength = static_cast<USHORT>(characters * sizeof(WCHAR));
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The parent is the driver, not the disk, so the memory does not go away with the device:
    // dropParts has to delete it.
    attributes.ParentObject = WdfGetDriver();
    PVOID buffer;
    ULONG size = characters + 1 + 3;
    if (!NT_SUCCESS(WdfMemoryCreate(&attributes, NonPagedPool, kPartTag, size, memory, &buffer)))
    {
        *memory = nullptr;
        return FALSE;
    }
    std::memset(buffer, 0, size);
    part->Buffer = static_cast<PCHAR>(buffer);
    part->Length = 0;
    part->MaximumLength = static_cast<USHORT>(size);
    // FALSE makes the routine convert into the buffer given here instead of allocating its own. On
    // failure the handle is nulled after the delete, so dropParts does not delete it a second
    // time.
    if (!NT_SUCCESS(RtlUnicodeStringToAnsiString(part, &wide, FALSE)))
    {
        WdfObjectDelete(*memory);
        *memory = nullptr;
        std::memset(part, 0, sizeof(*part));
        return FALSE;
    }
    return TRUE;
}

// Deletes just the memory objects made by ansiPart. Parts set by setPart point into the identify
// buffer and are merely cleared, which is why this runs before that buffer is freed.
VOID dropParts(PQB_DISK_IDENTITY identity)
{
    if (identity->firstPartMemory)
        WdfObjectDelete(identity->firstPartMemory);
    if (identity->secondPartMemory)
        WdfObjectDelete(identity->secondPartMemory);
    identity->firstPartMemory = identity->secondPartMemory = nullptr;
    std::memset(&identity->firstPart, 0, sizeof(identity->firstPart));
    std::memset(&identity->secondPart, 0, sizeof(identity->secondPart));
}

// SCSI path: kinds 'S', 'R' and, with the fallback, 's'.
BOOLEAN scsiPath(PQB_DEV_CTX device, PQB_DISK_IDENTITY identity, BOOLEAN addressFallback)
{
    PUCHAR buffer = bufferOf(identity);
    if (!inquiry(device, buffer + kStandardAt, FALSE, 0, kStandardLength))
        return FALSE;
    // Stays 0 when the list of supported pages cannot be read. Neither serial page is then
    // requested, and the address fallback is the one choice left.
    ULONG pages = 0;
    if (inquiry(device, buffer + kSupportedAt, TRUE, 0x00, kVpdLength))
        pages = parseSupportedPages(buffer + kStandardAt, buffer + kSupportedAt, kVpdLength);

    CHAR letter = 0;
    const UCHAR *serial = nullptr;
    ULONG serialLength = 0;
    BOOLEAN asciiDesignator = FALSE;
    // Page 0x80 is tried before page 0x83. Both are read to the same place, and serial may point
    // into it, so nothing may overwrite that area between a successful parse and buildIdentifier.
    if ((pages & QB_VPD_UNIT_SERIAL) && inquiry(device, buffer + kPageAt, TRUE, 0x80, kVpdLength))
    {
        serialLength = parseUnitSerial(buffer + kPageAt, kVpdLength, &serial);
        if (serialLength)
            letter = 'S';
    }
    if (!letter && (pages & QB_VPD_DEVICE_IDENTIFICATION) &&
        inquiry(device, buffer + kPageAt, TRUE, 0x83, kVpdLength))
    {
        auto text = reinterpret_cast<PCHAR>(buffer + kDesignatorAt);
        ULONG length = parseDeviceIdentification(buffer + kPageAt, kVpdLength, text, QB_DESIGNATOR_TEXT_SIZE,
                                                 &asciiDesignator);
        // The length is kept in the buffer next to the designator text, also when it is 0.
        std::memcpy(buffer + kDesignatorLengthAt, &length, sizeof(length));
        if (length)
        {
            letter = 'R';
            serial = buffer + kDesignatorAt;
            serialLength = length;
        }
    }
    if (!letter)
    {
        // The address comes from getScsiAddress, which identifyDisk calls before it tries any
        // path.
        if (!addressFallback || !device->scsiAddressValid)
            return FALSE;
        auto text = reinterpret_cast<PCHAR>(buffer + kPageAt + 4);
        std::memset(buffer + kPageAt, 0, kVpdLength);
        if (!NT_SUCCESS(RtlStringCchPrintfA(text, 124, "%d.%d.%d.%d", device->scsiPort, device->scsiPath,
                                            device->scsiTarget, device->scsiLun)))
            return FALSE;
        serialLength = static_cast<ULONG>(strnlen(text, 123));
        buffer[kPageAt + 3] = static_cast<UCHAR>(serialLength);
        serial = buffer + kPageAt + 4;
        letter = 's';
    }

    BOOLEAN removableMedium = rmbOf(identity);
    if (!readCapacity(device, identity, removableMedium))
        return FALSE;
    noteMedium(identity, removableMedium);

    // An ASCII designator is of the T10 vendor type, which begins with the vendor name itself, so
    // it stands alone. Anything else follows the vendor and product text: an 8-byte binary
    // designator becomes 16 hex digits, and the identifier has 1 + 24 + 16 = 41 characters.
    if (letter == 'R' && asciiDesignator)
    {
        setPart(&identity->firstPart, serial, serialLength);
        setPart(&identity->secondPart, nullptr, 0);
    }
    else
    {
        setPart(&identity->firstPart, buffer + kStandardAt + kInquiryBytesAt, kInquiryBytes);
        setPart(&identity->secondPart, serial, serialLength);
    }
    return buildIdentifier(identity, letter, kScsiPathLimit);
}

// STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from completing the IRP any further. It
// stays with sendPnp, which still reads its status and then frees it.
NTSTATUS completionSignal(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A PnP request of the driver's own to `target`, waited for.
NTSTATUS sendPnp(PDEVICE_OBJECT target, UCHAR minor, PIO_STACK_LOCATION parameters, ULONG_PTR *information)
{
    if (!target)
        return STATUS_NO_SUCH_DEVICE;
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    // A PnP IRP has to start out with this status: drivers that do not handle the minor code pass
    // it on unchanged, and the sender can tell that nobody answered.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->Parameters = parameters->Parameters;
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = minor;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The routine is asked for on success, error and cancel alike. If one of them were left out,
    // that outcome would never set the event and the wait below would not end.
    IoSetCompletionRoutine(irp, completionSignal, &done, TRUE, TRUE, TRUE);
    IoCallDriver(target, irp);
    // Waits whatever IoCallDriver returned, because the completion routine runs in either case.
    // The event is on this stack, and a KernelMode wait keeps the stack from being paged out.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    if (information)
        *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return status;
}

// The Address and UINumber values of all ones mean "unknown" until a driver below fills them in.
// The answer stays in the identify buffer, where identifyDisk later reads the removable and eject
// bits.
BOOLEAN queryCapabilities(PQB_DEV_CTX device, PQB_DISK_IDENTITY identity)
{
    auto caps = reinterpret_cast<PDEVICE_CAPABILITIES>(bufferOf(identity) + kCapabilitiesAt);
    std::memset(caps, 0, sizeof(*caps));
    caps->Size = sizeof(*caps);
    caps->Version = 1;
    caps->Address = 0xFFFFFFFF;
    caps->UINumber = 0xFFFFFFFF;
    IO_STACK_LOCATION parameters;
    std::memset(&parameters, 0, sizeof(parameters));
    parameters.Parameters.DeviceCapabilities.Capabilities = caps;
    PDEVICE_OBJECT below = WdfIoTargetWdmGetTargetDeviceObject(device->ioTarget);
    return NT_SUCCESS(sendPnp(below, IRP_MN_QUERY_CAPABILITIES, &parameters, nullptr));
}

// One identification string of the disk's physical device object.
BOOLEAN queryId(PQB_DEV_CTX device, BUS_QUERY_ID_TYPE type, PANSI_STRING part, WDFMEMORY *memory)
{
    IO_STACK_LOCATION parameters;
    std::memset(&parameters, 0, sizeof(parameters));
    parameters.Parameters.QueryId.IdType = type;
    ULONG_PTR information = 0;
    // For this request a successful IRP returns the address of a string in its Information field.
    // The string then belongs to the sender, so it is freed below once ansiPart has made its copy.
    if (!NT_SUCCESS(sendPnp(device->physicalDevice, IRP_MN_QUERY_ID, &parameters, &information)) ||
        !information)
        return FALSE;
    auto text = reinterpret_cast<PWCHAR>(information);
    // The cap keeps the byte count within a USHORT: 0x7FFF characters are 65534 bytes.
    ULONG characters = static_cast<ULONG>(wcsnlen(text, 0x7FFF));
    BOOLEAN converted = characters && ansiPart(text, characters, part, memory);
    ExFreePool(text);
    return converted;
}

// Joins the INQUIRY vendor and product with a serial obtained through PnP, for disks whose serial
// the SCSI pages did not give.
BOOLEAN usbPath(PQB_DEV_CTX device, PQB_DISK_IDENTITY identity)
{
    PUCHAR buffer = bufferOf(identity);
    if (!inquiry(device, buffer + kStandardAt, FALSE, 0, kStandardLength))
        return FALSE;
    PQB_DRV_CTX ctx = device->driverContext;
    BOOLEAN answered = FALSE;
    // The serial-number query is sent only from Windows 7 on. If it is not sent or gives nothing,
    // the instance ID takes its place.
    if (ctx->isWin7OrLater)
        answered =
            queryId(device, BusQueryDeviceSerialNumber, &identity->secondPart, &identity->secondPartMemory);
    if (!answered)
        answered = queryId(device, BusQueryInstanceID, &identity->secondPart, &identity->secondPartMemory);
    if (!answered)
        return FALSE;
    BOOLEAN removableMedium = rmbOf(identity);
    if (!readCapacity(device, identity, removableMedium))
        return FALSE;
    noteMedium(identity, removableMedium);
    setPart(&identity->firstPart, buffer + kStandardAt + kInquiryBytesAt, kInquiryBytes);
    return buildIdentifier(identity, 'U', kOtherPathLimit);
}

// A device property as wide text in paged pool (freed by the caller), or null.
PWCHAR deviceProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, ULONG *bytes)
{
    // The first call passes no buffer and just learns the size, so STATUS_BUFFER_TOO_SMALL is the
    // expected answer. Any other status, or a size of 0, counts as no property.
    ULONG needed = 0;
    NTSTATUS status = IoGetDeviceProperty(pdo, property, 0, nullptr, &needed);
    if (status != STATUS_BUFFER_TOO_SMALL || !needed)
        return nullptr;
    // Room for a terminator the answer may lack, and the list's closing one.
    ULONG size = needed + 2 * sizeof(WCHAR);
    auto text = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, size, kPartTag));
    if (!text)
        return nullptr;
    std::memset(text, 0, size);
    if (!NT_SUCCESS(IoGetDeviceProperty(pdo, property, needed, text, &needed)))
    {
        ExFreePoolWithTag(text, kPartTag);
        return nullptr;
    }
    *bytes = needed;
    return text;
}

// Folds the letters a to z only. A text shorter than the prefix stops at its own terminator, which
// differs from the prefix character there. An empty prefix matches every text, so callers check
// for that first.
BOOLEAN startsWithNoCase(PCWSTR text, PCWSTR prefix)
{
    for (; *prefix; ++text, ++prefix)
    {
        WCHAR a = *text, b = *prefix;
        if (a >= L'a' && a <= L'z')
            a = static_cast<WCHAR>(a - L'a' + L'A');
        if (b >= L'a' && b <= L'z')
            b = static_cast<WCHAR>(b - L'a' + L'A');
        if (a != b)
            return FALSE;
    }
    return TRUE;
}

BOOLEAN hardwareIdPath(PQB_DEV_CTX device, PQB_DISK_IDENTITY identity)
{
    // Joins a hardware ID with the tail of the device object's name. It needs no serial, but all
    // three properties must be readable and the list must hold at least one ID.
    PDEVICE_OBJECT pdo = device->physicalDevice;
    ULONG bytes = 0;
    PWCHAR enumerator = deviceProperty(pdo, DevicePropertyEnumeratorName, &bytes);
    PWCHAR ids = deviceProperty(pdo, DevicePropertyHardwareID, &bytes);
    PWCHAR objectName = deviceProperty(pdo, DevicePropertyPhysicalDeviceObjectName, &bytes);
    BOOLEAN built = FALSE;
    if (enumerator && ids && objectName && *ids)
    {
        PCWSTR chosen = ids;
        // Hardware IDs form a list of terminated strings closed by an empty one. The first ID that
        // begins with the enumerator name or with "DISK" is taken; if none does, the first of the
        // list stays chosen.
        for (PCWSTR id = ids; *id; id += wcslen(id) + 1)
            if ((*enumerator && startsWithNoCase(id, enumerator)) || startsWithNoCase(id, L"DISK"))
            {
                chosen = id;
                break;
            }
        // Strips the directory part of the name: "\Device\Ide\IdeDeviceP0T0L0-3" becomes
        // "IdeDeviceP0T0L0-3", and "\Device\0000003a" becomes "0000003a".
        PCWSTR rest = objectName;
        if (startsWithNoCase(rest, L"\\Device\\"))
            rest += 8;
        if (startsWithNoCase(rest, L"IDE\\"))
            rest += 4;
        else if (startsWithNoCase(rest, L"SCSI\\"))
            rest += 5;
        ULONG restLength = static_cast<ULONG>(wcslen(rest));
        // An empty tail is allowed, and the hardware ID then stands alone. Both parts are copied
        // to ANSI memory here, so the property texts can be freed whatever the result.
        built = ansiPart(chosen, static_cast<ULONG>(wcslen(chosen)), &identity->firstPart,
                         &identity->firstPartMemory) &&
                (restLength == 0 ||
                 ansiPart(rest, restLength, &identity->secondPart, &identity->secondPartMemory));
    }
    for (PWCHAR text : {enumerator, ids, objectName})
        if (text)
            ExFreePoolWithTag(text, kPartTag);
    if (!built)
        return FALSE;
    PUCHAR buffer = bufferOf(identity);
    ULONG state = 0;
    // A failed INQUIRY does not end this path. The medium then counts as fixed, which means
    // readCapacity must get a real answer.
    inquiry(device, buffer + kStandardAt, FALSE, 0, kStandardLength, &state);
    BOOLEAN removableMedium = (state == QB_VRP_SUCCESS || state == QB_VRP_OVERRUN) && rmbOf(identity);
    if (!readCapacity(device, identity, removableMedium))
        return FALSE;
    noteMedium(identity, removableMedium);
    return buildIdentifier(identity, 'e', kOtherPathLimit);
}

// The letter picks the paths in identifyDisk: 'S' and 'U' have their own, while 'A', 'D' and 0 go
// straight to hardwareIdPath. A nonzero identifyMethod moves ATA and SATA disks from 'A' to the
// SCSI path.
ULONG kindForBus(PQB_DEV_CTX device, ULONG bus)
{
    switch (bus)
    {
    case 0:
        return 0;
    case BusTypeAta:
    case BusTypeSata:
        return device->identifyMethod ? 'S' : 'A';
    case BusTypeUsb:
        return 'U';
    case BusTypeSd:
    case BusTypeMmc:
        return 'D';
    default:
        return 'S';
    }
}

// Judges by the status alone and does not look at the number of bytes returned. The output should
// be zeroed by the caller, so that a short answer leaves zeros behind it.
BOOLEAN queryProperty(PQB_DEV_CTX device, STORAGE_PROPERTY_ID id, PVOID out, ULONG length)
{
    STORAGE_PROPERTY_QUERY query;
    std::memset(&query, 0, sizeof(query));
    query.PropertyId = id;
    query.QueryType = PropertyStandardQuery;
    WDF_MEMORY_DESCRIPTOR input, output;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&input, &query, sizeof(query));
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&output, out, length);
    ULONG_PTR returned = 0;
    return NT_SUCCESS(WdfIoTargetSendIoctlSynchronously(
        device->ioTarget, nullptr, IOCTL_STORAGE_QUERY_PROPERTY, &input, &output, nullptr, &returned));
}

} // namespace

// A region's end is exclusive, and flags of 0xFFFFFFFF mark an unused region. With a last LBA of
// 999 there are 1000 blocks: 900 to 1200 is cut to 900 to 1000, and a region that starts at 1000
// is cleared. Without a medium the count is 0, and every region in use is cleared.
VOID fitRegionsToDisk(PQB_DISK_IDENTITY identity)
{
    ULONGLONG blocks = identity->blockSize ? identity->lastLba + 1 : 0;
    for (QB_DISK_REGION &region : identity->regions)
    {
        if (region.flags == 0xFFFFFFFF)
            continue;
        if (region.start >= blocks)
            region = {0, 0, 0xFFFFFFFF};
        else if (region.end > blocks)
            region.end = blocks;
    }
}

ULONG parseSupportedPages(const UCHAR *standard, const UCHAR *page, ULONG returned)
{
    if (returned > kVpdLength)
        returned = kVpdLength;
    if (returned < 4 || page[1] != 0x00)
        return 0;
    // A device that ignores EVPD answers with its standard data again.
    if (std::memcmp(page, standard, returned < kStandardLength ? returned : kStandardLength) == 0)
        return 0;
    // The count is the disk's own claim, so it is limited to the bytes at hand: 127 returned bytes
    // hold at most 123 page codes.
    ULONG count = page[3];
    if (count > returned - 4)
        count = returned - 4;
    ULONG pages = 0;
    for (ULONG i = 0; i < count; ++i)
    {
        if (page[4 + i] == 0x80)
            pages |= QB_VPD_UNIT_SERIAL;
        else if (page[4 + i] == 0x83)
            pages |= QB_VPD_DEVICE_IDENTIFICATION;
    }
    return pages;
}

// Hands back a pointer into the page, not a copy, and a length that excludes any terminator. A
// result of 0 sends scsiPath on to page 0x83.
ULONG parseUnitSerial(const UCHAR *page, ULONG returned, const UCHAR **serial)
{
    *serial = nullptr;
    if (returned > kVpdLength)
        returned = kVpdLength;
    if (returned < 4)
        return 0;
    ULONG length = vpdPageLength(page);
    if (length > returned - 4)
        return 0; // cut short: not the whole serial
    BOOLEAN blanksOnly = TRUE;
    for (ULONG i = 0; i < length; ++i)
    {
        // One unprintable byte rejects the whole serial rather than shortening it, since a
        // shortened one could match another disk.
        if (!printable(page[4 + i]))
            return 0;
        blanksOnly &= page[4 + i] == ' ';
    }
    // A blank serial would give all disks of the same vendor and product the same identifier.
    if (!length || blanksOnly)
        return 0;
    *serial = page + 4;
    return length;
}

// Walks the designators in page order and takes the first usable one. A T10 vendor designator in
// ASCII is copied as it is; binary T10, EUI-64 and NAA designators are written as hex digits. The
// returned length leaves out the terminator, which comes from clearing the text first.
ULONG parseDeviceIdentification(const UCHAR *page, ULONG returned, PCHAR text, ULONG textSize, BOOLEAN *ascii)
{
    static const char kHex[] = "0123456789ABCDEF";
    *ascii = FALSE;
    if (textSize)
        std::memset(text, 0, textSize);
    if (returned > kVpdLength)
        returned = kVpdLength;
    if (returned < 4 || textSize < 2)
        return 0;
    ULONG pageLength = vpdPageLength(page);
    ULONG end = 4 + pageLength < returned ? 4 + pageLength : returned;
    // Each designator has a 4-byte header whose last byte is the length of what follows. One at 4
    // with length 8 puts the next at 16. Even a length of 0 moves on by 4, so the loop ends.
    for (ULONG at = 4; at + 4 <= end; at += 4 + page[at + 3])
    {
        ULONG codeSet = page[at] & 0x0F;
        ULONG type = page[at + 1] & 0x0F;
        ULONG length = page[at + 3];
        if (at + 4 + length > end)
            break; // runs past what the disk returned
        const UCHAR *designator = page + at + 4;
        if (type == 1 && codeSet == 2)
        {
            BOOLEAN blanksOnly = TRUE;
            ULONG n = 0;
            while (n < length && printable(designator[n]))
                blanksOnly &= designator[n++] == ' ';
            // A text that is blank, has unprintable bytes or would leave no room for the
            // terminator is passed over, and the walk goes on with the next designator.
            if (n != length || !length || blanksOnly || length >= textSize)
                continue;
            std::memcpy(text, designator, length);
            *ascii = TRUE;
            return length;
        }
        if ((type == 1 || type == 2 || type == 3) && codeSet == 1 && length)
        {
            // Two characters a byte, as many bytes as fit the text with its terminator.
            ULONG bytes = length < (textSize - 1) / 2 ? length : (textSize - 1) / 2;
            for (ULONG i = 0; i < bytes; ++i)
            {
                text[2 * i] = kHex[designator[i] >> 4];
                text[2 * i + 1] = kHex[designator[i] & 0x0F];
            }
            return 2 * bytes;
        }
    }
    return 0;
}

// Ignores the case of ASCII letters. Empty identifiers match nothing, not even each other, so an
// entry whose Length was set to 0 cannot be found by text.
BOOLEAN sameIdentifier(PCANSI_STRING a, PCANSI_STRING b)
{
    if (!a->Buffer || !b->Buffer || !a->Length || a->Length != b->Length)
        return FALSE;
    for (USHORT i = 0; i < a->Length; ++i)
        if (upper(a->Buffer[i]) != upper(b->Buffer[i]))
            return FALSE;
    return TRUE;
}

LONG assignDiskSlot(PQB_DRV_CTX ctx, PQB_DEV_CTX device)
{
    ULONG index;
    if (!inCollection(ctx, device->device, &index))
        WdfCollectionAdd(ctx->devices, device->device);
    // The slot freed last is passed over in the scan and used only when no other is free. A new
    // disk thus avoids the number, and the identity record, that another disk has just given up.
    LONG reserved = ctx->lastFreedSlot;
    LONG slot = -1;
    for (ULONG i = 0; i < QB_MAX_SLOTS; ++i)
    {
        LONG candidate = static_cast<LONG>((ctx->nextSlotHint + i) % QB_MAX_SLOTS);
        if (!(readShared(&ctx->presentSlotMask) & (1u << candidate)) && candidate != reserved)
        {
            slot = candidate;
            break;
        }
    }
    if (slot < 0)
    {
        // With no slot left the device keeps -1 but stays in the collection. attachConfiguredDisk
        // and scsiCommand both turn such a device away.
        if (reserved < 0 || (readShared(&ctx->presentSlotMask) & (1u << reserved)))
        {
            writeShared(&device->slot, -1);
            return -1;
        }
        slot = reserved;
        ctx->lastFreedSlot = -1;
    }
    writeShared(&device->slot, slot);
    // The next search starts behind this slot and wraps round, so numbers are handed out in turn.
    ctx->nextSlotHint = static_cast<ULONG>(slot + 1) % QB_MAX_SLOTS;
    // The pointer goes in before the mask bit is set, and releaseDiskSlot clears them in the
    // opposite order. The bit is therefore not set ahead of the pointer it announces.
    publishSlot(ctx, slot, device);
    orShared(&ctx->presentSlotMask, 1u << slot);
    return slot;
}

// Takes the device out of the collection even if it never got a slot. The slot number becomes the
// one that assignDiskSlot hands out last.
VOID releaseDiskSlot(PQB_DRV_CTX ctx, PQB_DEV_CTX device)
{
    ULONG index;
    if (inCollection(ctx, device->device, &index))
        WdfCollectionRemoveItem(ctx->devices, index);
    LONG slot = device->slot;
    if (slot < 0)
        return;
    ctx->lastFreedSlot = slot;
    andShared(&ctx->presentSlotMask, ~(1u << slot));
    // Cleared only while the slot still points at this device, so another device's entry is left
    // alone.
    if (slotDevice(ctx, slot) == device)
        publishSlot(ctx, slot, nullptr);
    writeShared(&device->slot, -1);
}

PQB_DISK_IDENTITY deviceIdentity(PQB_DEV_CTX device)
{
    return __atomic_load_n(&device->identity, __ATOMIC_ACQUIRE);
}

// Gives null for an empty slot and also for a disk whose record is not published, so a disk still
// being identified for the first time is not found.
PQB_DEV_CTX deviceBySlot(PQB_DRV_CTX ctx, LONG slot)
{
    PQB_DEV_CTX device = slotDevice(ctx, slot);
    return device && deviceIdentity(device) ? device : nullptr;
}

// An answer shorter than the whole structure counts as a failure. The address fields then keep
// their old values, so scsiAddressValid has to be checked before they are used.
ULONG getScsiAddress(PQB_DEV_CTX device)
{
    SCSI_ADDRESS address;
    std::memset(&address, 0, sizeof(address));
    WDF_MEMORY_DESCRIPTOR output;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&output, &address, sizeof(address));
    ULONG_PTR returned = 0;
    if (!NT_SUCCESS(WdfIoTargetSendIoctlSynchronously(device->ioTarget, nullptr, IOCTL_SCSI_GET_ADDRESS,
                                                      nullptr, &output, nullptr, &returned)) ||
        returned < sizeof(address))
    {
        device->scsiAddressValid = 0;
        return 0;
    }
    device->scsiPort = address.PortNumber;
    device->scsiPath = address.PathId;
    device->scsiTarget = address.TargetId;
    device->scsiLun = address.Lun;
    device->scsiAddressValid = 1;
    return 1;
}

// MaximumLength counts the terminator, the resulting Length does not. The first part must fit or
// the call fails; the second is added whole or left out. With a limit of 60 and a first part of
// 24, a second part of 35 fits and one of 36 is left out.
ULONG concatIdentifier(PANSI_STRING destination, PCANSI_STRING firstPart, PCANSI_STRING secondPart)
{
    ULONG limit = destination->MaximumLength;
    ULONG first = firstPart && firstPart->Buffer ? firstPart->Length : 0;
    ULONG second = secondPart && secondPart->Buffer ? secondPart->Length : 0;
    if (first + 1 > limit)
        return 0;
    if (first)
        std::memcpy(destination->Buffer, firstPart->Buffer, first);
    ULONG length = first;
    if (second && first + second + 1 <= limit)
    {
        std::memcpy(destination->Buffer + first, secondPart->Buffer, second);
        length += second;
    }
    destination->Buffer[length] = '\0';
    // The text crosses into registry strings and user-mode records: no control characters.
    for (ULONG i = 0; i < length; ++i)
    {
        UCHAR c = static_cast<UCHAR>(destination->Buffer[i]);
        if (c < 0x20 || c == 0x7F)
            destination->Buffer[i] = ' ';
    }
    destination->Length = static_cast<USHORT>(length);
    return 1;
}

ULONG identifyDisk(PQB_DEV_CTX device, PQB_DISK_IDENTITY identity)
{
    // A record that already has its buffer keeps its identifier. Only the address is read again,
    // and the record is published anew.
    if (identity->identifyBuffer)
    {
        if (readShared(&device->systemPowerState) == QB_S0 &&
            !(identity->identityFlags & QB_IDENTITY_NO_MEDIUM))
        {
            ULONG lba = 0;
            UCHAR cdb[10] = {
                SCSIOP_READ, 0, UCHAR(lba >> 24), UCHAR(lba >> 16), UCHAR(lba >> 8), UCHAR(lba), 0, 0, 1, 0};
            // Reads one block at LBA 0 when the system is in S0 and a medium is present. The
            // result is not checked: the record is published either way.
            scsiCommand(device, cdb, sizeof(cdb), bufferOf(identity) + kSectorAt, 512);
        }
        getScsiAddress(device);
        publishIdentity(device, identity);
        return 1;
    }
    getScsiAddress(device);
    UCHAR deviceDescriptor[72] = {};
    UCHAR adapterDescriptor[32] = {};
    // Both descriptors go to local arrays first, so a failure here leaves the identity record as
    // it was.
    if (!queryProperty(device, StorageDeviceProperty, deviceDescriptor, sizeof(deviceDescriptor)) ||
        !queryProperty(device, StorageAdapterProperty, adapterDescriptor, sizeof(adapterDescriptor)))
        return 0;
    std::memcpy(identity->deviceDescriptor, deviceDescriptor, sizeof(identity->deviceDescriptor));
    std::memcpy(identity->adapterDescriptor, adapterDescriptor, sizeof(identity->adapterDescriptor));
    ULONG bus = identity->deviceDescriptor[offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType)];
    PVOID buffer = allocIdentifyBuffer();
    if (!buffer)
        return 0;
    std::memset(buffer, 0, QB_IDENTIFY_BUFFER_SIZE);
    identity->kind = kindForBus(device, bus);
    identity->identifyBuffer = buffer;
    identity->identityFlags = 0;
    identity->lastLba = 0;
    identity->blockSize = 0;
    identity->words[0] = identity->words[1] = 0;
    // The record goes to the device once it is complete (below): the I/O paths read it unlocked.
    auto fail = [device, identity] {
        if (deviceIdentity(device) == identity)
            publishIdentity(device, nullptr);
        dropParts(identity);
        freeIdentifyBuffer(identity->identifyBuffer);
        identity->identifyBuffer = nullptr;
        identity->identifier.Length = 0;
        return 0;
    };
    // Unlike the identifier paths, the capabilities have no substitute: without them the
    // identification fails and the buffer is given back.
    if (!queryCapabilities(device, identity))
        return fail();
    BOOLEAN built;
    switch (identity->kind)
    {
    case 'S':
        // The paths are tried from left to right until one builds an identifier. The address
        // fallback is open only with a nonzero identifyMethod.
        built = scsiPath(device, identity, device->identifyMethod != 0) || hardwareIdPath(device, identity);
        break;
    case 'U':
        // The address fallback is off here, so a USB disk without a usable serial page goes on to
        // the PnP serial instead of being named after its address.
        built = scsiPath(device, identity, FALSE) || usbPath(device, identity) ||
                hardwareIdPath(device, identity);
        break;
    default:
        built = hardwareIdPath(device, identity);
        break;
    }
    if (!built)
        return fail();
    auto caps = reinterpret_cast<const DEVICE_CAPABILITIES *>(bufferOf(identity) + kCapabilitiesAt);
    if (caps->Removable || caps->EjectSupported)
        identity->identityFlags |= QB_IDENTITY_REMOVABLE_DEVICE;
    identity->identityFlags |= QB_IDENTITY_IDENTIFIED;
    STORAGE_ADAPTER_DESCRIPTOR adapter;
    std::memcpy(&adapter, identity->adapterDescriptor, sizeof(adapter));
    ULONGLONG pages = ULONGLONG(adapter.MaximumPhysicalPages) * 4096;
    // Takes the smaller of the byte limit and the page limit. With 131072 bytes allowed, 17 pages
    // give 69632 and win, while 33 pages give 135168 and the 131072 stays. A page count below 2 is
    // ignored. The product is 64 bits wide, so a huge page count cannot wrap.
    identity->maxTransfer = adapter.MaximumPhysicalPages < 2 || adapter.MaximumTransferLength < pages
                                ? adapter.MaximumTransferLength
                                : static_cast<ULONG>(pages);
    for (QB_DISK_REGION &region : identity->regions)
        region = {0, 0, 0xFFFFFFFF};
    // This comes last: from here on, readers without a lock can reach the record.
    publishIdentity(device, identity);
    return 1;
}

// Also takes a null record or one whose identification failed. The configured entry keeps its
// identifier and only loses its slot, so findConfiguredEntry can find it again when the disk
// returns.
VOID releaseIdentity(PQB_DEV_CTX device, PQB_DISK_IDENTITY identity)
{
    if (!identity)
        return;
    // Unlinked before it is torn down, so no new request finds it half cleared.
    if (device && deviceIdentity(device) == identity)
        publishIdentity(device, nullptr);
    // The entry is absent from now on. The link goes too, so a different disk that later takes this
    // slot is never attached in the configured disk's place.
    if (identity->configuredEntry)
        identity->configuredEntry->slot = -1;
    identity->configuredEntry = nullptr;
    dropParts(identity);
    if (identity->identifyBuffer)
        freeIdentifyBuffer(identity->identifyBuffer);
    identity->identifyBuffer = nullptr;
    identity->identifier.Length = 0;
    identity->identityFlags = 0;
}

// The regions are copied before they are cut to size, so the entry keeps its configured values
// even if the present medium is smaller. The result tells the caller whether the disk belongs in
// the cache map and should be attached.
ULONG linkConfiguredEntry(LONG slot, PQB_DISK_IDENTITY identity, PQB_CONFIGURED_DEVICE entry)
{
    entry->slot = slot;
    identity->configuredEntry = entry;
    std::memcpy(identity->regions, entry->regions, sizeof(identity->regions));
    fitRegionsToDisk(identity);
    if (entry->kindFlags & QB_OFLAGS_IN_CACHE_MAP)
        orShared(&identity->identityFlags, QB_IDENTITY_IN_CACHE_MAP);
    return (readShared(&identity->identityFlags) & QB_IDENTITY_IN_CACHE_MAP) != 0;
}

// Entries with index -1 are unused. One linked to another slot is skipped, so two disks with the
// same text do not share an entry. A slot of -1 finds unlinked entries only.
PQB_CONFIGURED_DEVICE findConfiguredEntry(PQB_DRV_CTX ctx, PCANSI_STRING identifier, LONG slot)
{
    for (QB_CONFIGURED_DEVICE &entry : ctx->configuredDevices)
        if (entry.index != -1 && (entry.slot == -1 || entry.slot == slot) &&
            sameIdentifier(&entry.identifier, identifier))
            return &entry;
    return nullptr;
}

ULONG attachConfiguredDisk(PQB_DRV_CTX ctx, PQB_DEV_CTX device)
{
    if (device->slot < 0)
        return 0;
    PQB_DISK_IDENTITY identity = &ctx->identities[device->slot];
    if (!identifyDisk(device, identity))
    {
        releaseIdentity(device, identity);
        return 0;
    }
    // While caching is not running, the disk is identified and its slot noted in savedSlotMask,
    // but no entry is linked.
    if (!cachingRuns(ctx))
    {
        orShared(&ctx->savedSlotMask, 1u << device->slot);
        return 1;
    }
    // A link is trusted only while it names this disk: the slot may have had another disk before.
    PQB_CONFIGURED_DEVICE entry = identity->configuredEntry;
    if (entry && (entry->index == -1 || !sameIdentifier(&entry->identifier, &identity->identifier)))
    {
        identity->configuredEntry = nullptr;
        entry = nullptr;
    }
    if (!entry)
        entry = findConfiguredEntry(ctx, &identity->identifier, -1);
    // A disk without a configured entry still counts as a success: it was identified and is simply
    // not attached.
    if (!entry)
        return 1;
    if (linkConfiguredEntry(device->slot, identity, entry))
        attachDisk(ctx, device);
    return 1;
}

NTSTATUS recordConfiguredDisk(PQB_DRV_CTX ctx, PQB_DEV_CTX device)
{
    PQB_DISK_IDENTITY identity = device->identity;
    if (!identity || !identity->identifier.Length)
        return STATUS_INVALID_DEVICE_STATE;
    PQB_CONFIGURED_DEVICE entry = identity->configuredEntry;
    // A link whose entry is unused or names another disk is ignored, and the search below starts
    // afresh.
    if (entry && (entry->index == -1 || !sameIdentifier(&entry->identifier, &identity->identifier)))
        entry = nullptr;
    // Passing the disk's own slot also finds an entry that is already linked to it, which keeps a
    // second entry from being made for the same disk.
    if (!entry)
        entry = findConfiguredEntry(ctx, &identity->identifier, device->slot);
    BOOLEAN fresh = FALSE;
    if (!entry)
        for (QB_CONFIGURED_DEVICE &candidate : ctx->configuredDevices)
            if (candidate.index == -1 && candidate.slot == -1)
            {
                entry = &candidate;
                fresh = TRUE;
                break;
            }
    if (!entry)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (fresh)
    {
        // The entry keeps its own copy: the identity record's text goes with the disk.
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = WdfGetDriver();
        WDFMEMORY memory;
        PVOID buffer;
        USHORT size = static_cast<USHORT>(identity->identifier.Length + 1);
        // Allocated before the entry is touched, so a failure leaves the entry unused.
        if (!NT_SUCCESS(
                WdfMemoryCreate(&attributes, NonPagedPool, QB_IDENTIFIER_TAG, size, &memory, &buffer)))
            return STATUS_INSUFFICIENT_RESOURCES;
        if (entry->identifierMemory)
            WdfObjectDelete(entry->identifierMemory);
        std::memcpy(buffer, identity->identifier.Buffer, identity->identifier.Length);
        static_cast<PCHAR>(buffer)[identity->identifier.Length] = '\0';
        entry->identifierMemory = memory;
        entry->identifier.Buffer = static_cast<PCHAR>(buffer);
        entry->identifier.Length = identity->identifier.Length;
        entry->identifier.MaximumLength = size;
        // An entry's index is its position in the array, and setting it takes the entry out of the
        // unused ones.
        entry->index = static_cast<LONG>(entry - ctx->configuredDevices);
    }
    ULONG bus = identity->deviceDescriptor[offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType)];
    // The flags are built from scratch each time: the cache-map flag from the identity, plus one
    // bit for the bus group. A bus type of 0 adds no bit.
    ULONG kind = (identity->identityFlags & QB_IDENTITY_IN_CACHE_MAP) ? QB_OFLAGS_IN_CACHE_MAP : 0;
    if (bus == BusTypeAta || bus == BusTypeSata)
        kind |= 0x100000;
    else if (bus == BusTypeUsb)
        kind |= 0x2000000;
    else if (bus == BusTypeSd || bus == BusTypeMmc)
        kind |= 0x400000;
    else if (bus != 0)
        kind |= 0x200000;
    entry->kindFlags = kind;
    std::memcpy(entry->regions, identity->regions, sizeof(entry->regions));
    // Entry and identity point at each other. Both sides are set here, and releaseIdentity and
    // unlinkConfiguredEntry undo both.
    entry->slot = device->slot;
    identity->configuredEntry = entry;
    entry->dirty = 1;
    return STATUS_SUCCESS;
}

// Empties the identifier's Length but keeps its memory and the entry's index. With the Length at
// 0, sameIdentifier no longer matches the entry, and the dirty mark records the change.
VOID unlinkConfiguredEntry(PQB_DEV_CTX device)
{
    PQB_DISK_IDENTITY identity = device->identity;
    if (!identity || !identity->configuredEntry)
        return;
    PQB_CONFIGURED_DEVICE entry = identity->configuredEntry;
    entry->dirty = 1;
    entry->identifier.Length = 0;
    entry->kindFlags = 0;
    entry->slot = -1;
    identity->configuredEntry = nullptr;
}
