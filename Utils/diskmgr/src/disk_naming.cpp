/*
 * Turns device paths, object names and raw device answers into the text and numbers that name a
 * disk. The functions share no state and can be called in any order. Those that read an answer
 * page take the number of bytes received and cut the page's own length to it, and the byte fields
 * become text through QuorAnsiText() or QuorHexText().
 */
#include "disk_naming.h"

#include "winbase_codepage.h"

#include <cwchar>
#include <cwctype>
#include <vector>

// Gives 12 for \\.\PhysicalDrive12 and -1 when the key, matched with its case, or the digits after
// it are missing. Text after the digits is ignored.
LONG QuorParseDiskNumber(PCWSTR name)
{
    static const WCHAR key[] = L"PhysicalDrive";
    PCWSTR found = name ? wcsstr(name, key) : nullptr;
    if (!found)
        return -1;
    PCWSTR digits = found + (sizeof(key) / sizeof(WCHAR) - 1);
    LONG number = 0;
    int count = 0;
    // Nine digits always fit; more could not name a disk.
    for (; *digits >= L'0' && *digits <= L'9'; ++digits, ++count)
    {
        if (count == 9)
            return -1;
        number = number * 10 + (*digits - L'0');
    }
    return count ? number : -1;
}

std::wstring QuorAnsiText(const BYTE *bytes, size_t count)
{
    size_t length = 0;
    while (length < count && bytes[length])
        ++length;
    if (length == 0)
        return {};
    // With an explicit length the count has no terminator in it, so the string is sized exactly.
    int wide = MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<LPCSTR>(bytes), int(length), nullptr, 0);
    if (wide <= 0)
        return {};
    std::wstring text(size_t(wide), L'\0');
    MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<LPCSTR>(bytes), int(length), text.data(), wide);
    return text;
}

std::wstring QuorInquiryField(const BYTE *field, size_t count)
{
    std::vector<BYTE> clean(field, field + count);
    // The signed compare also blanks bytes from 0x80 up, which are negative there. Zeros become
    // spaces, so QuorAnsiText() does not stop early and the field keeps its width.
    for (BYTE &b : clean)
        if (static_cast<signed char>(b) < 0x20)
            b = 0x20;
    return QuorAnsiText(clean.data(), clean.size());
}

std::wstring QuorHexText(const BYTE *bytes, size_t count)
{
    static const WCHAR digits[] = L"0123456789ABCDEF";
    std::wstring text;
    for (size_t i = 0; i < count; ++i)
    {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

BOOL QuorPageListed(const BYTE *answer, size_t got, BYTE page)
{
    if (got < 4)
        return FALSE;
    size_t listed = answer[3];
    if (listed > 12)
        listed = 12;
    // No underflow, as got is at least 4 here.
    if (listed > got - 4)
        listed = got - 4;
    for (size_t i = 0; i < listed; ++i)
        if (answer[4 + i] == page)
            return TRUE;
    return FALSE;
}

ULONG QuorUnitSerialFromPage(const BYTE *page, size_t got, std::wstring *serial)
{
    if (got < 4 || page[1] != 0x80 || page[3] == 0)
        return ERROR_INVALID_PARAMETER;
    size_t length = page[3];
    if (length > 192)
        length = 192;
    // With 20 bytes received and a stated length of 32, 16 bytes are read.
    if (length > got - 4)
        length = got - 4;
    *serial = QuorAnsiText(page + 4, length);
    return ERROR_SUCCESS;
}

// Takes the first designator it can use: kind 1 as text for code set 2 and otherwise as hex, kinds
// 2 and 3 as hex for code set 1. The type is written for each one looked at, so it can be set even
// when nothing is found.
ULONG QuorIdentifierFromPage(const BYTE *page, size_t got, std::wstring *identifier, ULONG *type)
{
    if (got > 128)
        got = 128;
    if (got < 4 || page[1] != 0x83)
        return ERROR_NOT_FOUND;
    size_t pageLength = (size_t(page[2]) << 8) | page[3];
    if (pageLength <= 4)
        return ERROR_NOT_FOUND;
    size_t end = 4 + pageLength;
    if (end > got)
        end = got;
    for (size_t at = 4; at + 4 <= end;)
    {
        const BYTE *designator = page + at;
        size_t length = designator[3];
        // A designator that runs past the end stops the search; it is not cut short.
        if (at + 4 + length > end)
            return ERROR_NOT_FOUND;
        ULONG codeSet = designator[0] & 0x0F;
        ULONG kind = designator[1] & 0x0F;
        *type = kind;
        if (kind == 1 && codeSet == 2)
        {
            *identifier = QuorAnsiText(designator + 4, length);
            return ERROR_SUCCESS;
        }
        if (kind == 1 || ((kind == 2 || kind == 3) && codeSet == 1))
        {
            *identifier = QuorHexText(designator + 4, length);
            return ERROR_SUCCESS;
        }
        at += 4 + length;
    }
    return ERROR_NOT_FOUND;
}

BOOL QuorUsbSerialFromPath(const std::wstring &devicePath, std::wstring *serial)
{
    std::wstring path = devicePath;
    for (WCHAR &c : path)
        c = WCHAR(std::towupper(c));
    size_t first = path.find(L'#');
    size_t second = first == std::wstring::npos ? first : path.find(L'#', first + 1);
    if (second == std::wstring::npos)
        return FALSE;
    size_t third = path.find(L'#', second + 1);
    if (third != std::wstring::npos)
    {
        *serial = path.substr(second + 1, third - second - 1);
        return TRUE;
    }
    *serial = path.substr(second + 1);
    return !serial->empty();
}

// Keeps what follows the second-last &: 7&1A2B&0 becomes 1A2B&0, while 1A2B&0 stays whole.
std::wstring QuorCutUsbSerial(const std::wstring &serial)
{
    size_t last = serial.rfind(L'&');
    if (last == std::wstring::npos || last == 0)
        return serial;
    size_t before = serial.rfind(L'&', last - 1);
    if (before == std::wstring::npos)
        return serial;
    return serial.substr(before + 1);
}

// Port2Path0Target1Lun0 gives 2, 0, 1, 0. The keys must come in this order with a digit right
// after each, and a failure can leave the first numbers already written.
BOOL QuorParseScsiAddress(const std::wstring &address, ULONG numbers[4])
{
    static const LPCWSTR keys[] = {L"Port", L"Path", L"Target", L"Lun"};
    size_t at = 0;
    for (int i = 0; i < 4; ++i)
    {
        size_t found = address.find(keys[i], at);
        if (found == std::wstring::npos)
            return FALSE;
        at = found + wcslen(keys[i]);
        ULONG value = 0;
        int digits = 0;
        while (digits < 8 && at < address.size() && address[at] >= L'0' && address[at] <= L'9')
        {
            value = value * 10 + ULONG(address[at] - L'0');
            ++at;
            ++digits;
        }
        if (digits == 0)
            return FALSE;
        numbers[i] = value;
    }
    return TRUE;
}

// \Device\00000042 gives 00000042; a name without a backslash gives eight underscores.
std::wstring QuorObjectNameTail(const std::wstring &physicalObject)
{
    size_t slash = physicalObject.rfind(L'\\');
    if (slash == std::wstring::npos)
        return L"________";
    return physicalObject.substr(slash + 1);
}

// The log line stays null for types answered with NA or UNKNOWN, so callers must test it. Types 8
// and 9 share the SCSI text and differ only in that line.
LPCWSTR QuorBusText(ULONG busType, LPCWSTR *logLine)
{
    *logLine = nullptr;
    switch (busType)
    {
    case 1:
    case 10:
        *logLine = L"CDiskDevice::CDiskDevice() bus type=SCSI/SAS";
        return L"SCSI";
    case 2:
    case 3:
    case 11:
        *logLine = L"CDiskDevice::CDiskDevice() bus type=IDE";
        return L"IDE";
    case 7:
        *logLine = L"CDiskDevice::CDiskDevice() bus type=USB";
        return L"USB";
    case 8:
        *logLine = L"CDiskDevice::CDiskDevice() bus type=RAID";
        return L"SCSI";
    case 9:
        *logLine = L"CDiskDevice::CDiskDevice() bus type=iSCSI";
        return L"SCSI";
    case 4:
    case 5:
    case 6:
    case 12:
    case 13:
        return L"NA";
    default:
        return L"UNKNOWN";
    }
}
