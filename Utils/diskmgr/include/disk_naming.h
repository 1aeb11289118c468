// The pieces of a disk's cache name that depend on outside text only: the disk number in the
// service's name of the disk, INQUIRY fields and pages, the USB serial in a device path and its
// cut, the SCSI address text, the bus text. Pure functions, so the fuzzer runs them on any input.
#pragma once

#include "windows.h"

#include <string>

// The number after "PhysicalDrive", or -1 when the name has none, no digit follows or the digits
// are more than a disk number can have.
LONG QuorParseDiskNumber(PCWSTR name);

// An INQUIRY text field: bytes below 0x20 or at and above 0x80 become blanks, the rest read as ANSI.
std::wstring QuorInquiryField(const BYTE *field, size_t count);
// Up to `count` bytes read as a NUL-terminated ANSI string.
std::wstring QuorAnsiText(const BYTE *bytes, size_t count);
// Two upper-case hexadecimal digits per byte.
std::wstring QuorHexText(const BYTE *bytes, size_t count);

// The supported-pages answer (`got` bytes of data): whether `page` is listed.
BOOL QuorPageListed(const BYTE *answer, size_t got, BYTE page);
// The unit serial number page (`got` bytes of data): 0 and the serial, or 87.
ULONG QuorUnitSerialFromPage(const BYTE *page, size_t got, std::wstring *serial);
// The device identification page (`got` bytes of data, at most 128 looked at): 0 with the
// identifier text, or 1168; *type is the type of the last designator looked at.
ULONG QuorIdentifierFromPage(const BYTE *page, size_t got, std::wstring *identifier, ULONG *type);

// The text between the second and third '#' of the upper-case device path (or from the second to
// the end, when not empty).
BOOL QuorUsbSerialFromPath(const std::wstring &devicePath, std::wstring *serial);
// A USB serial from its second-to-last '&' on, or whole when it has fewer than two.
std::wstring QuorCutUsbSerial(const std::wstring &serial);
// Port, path, target and LUN from "Port%dPath%dTarget%dLun%d"-like text.
BOOL QuorParseScsiAddress(const std::wstring &address, ULONG numbers[4]);
// The last part of the physical device object name, or eight underscores.
std::wstring QuorObjectNameTail(const std::wstring &physicalObject);

// The bus text of a bus type, and the log line that names it (NULL for none).
LPCWSTR QuorBusText(ULONG busType, LPCWSTR *logLine);
