// Drives in the test's process: a stand-in for the library's calls that answers INQUIRY from a
// small description of each drive, fails opens as told, and records opens and sleeps; and the
// capture of the lines the library logs.
#pragma once

#include "disk_calls.h"
#include "disk_device.h"
#include "ntddscsi.h"
#include "strsafe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <cwctype>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dmtest
{

// One answer to an INQUIRY: refused with `error`, or ended with `status`, or `data` with a count of
// data bytes returned (by default all of it, cut to what was asked for).
struct Inquiry
{
    // Any other value makes DeviceIoControl itself fail with this as the last error; status and
    // data are then ignored.
    DWORD error = ERROR_SUCCESS;
    // With a nonzero status the call still succeeds, but no data is copied.
    UCHAR status = 0;
    std::vector<BYTE> data;
    // Set this to return fewer bytes than the answer's own length fields claim.
    std::optional<DWORD> dataBytes;
};
using InquiryHandler = std::function<Inquiry(BOOL evpd, BYTE page, USHORT length)>;

// What a plain disk answers: its standard data, the pages it lists and the pages themselves.
struct ScsiAnswers
{
    std::string vendor = "ATA     ";
    std::string product = "TestDisk        ";
    std::string revision = "1.00";
    std::vector<BYTE> pages;                // listed on page 0
    // Kept apart from the list on purpose: a page can be answered without being listed, or listed
    // without having an answer.
    std::map<BYTE, std::vector<BYTE>> page; // the pages' own answers
    UCHAR standardStatus = 0;

    // The requested length is ignored here because DeviceIoControl cuts every answer to size.
    Inquiry operator()(BOOL evpd, BYTE code, USHORT length) const
    {
        Inquiry answer;
        if (!evpd)
        {
            answer.status = standardStatus;
            // Vendor, product and revision sit at offsets 8, 16 and 32 of standard INQUIRY data.
            // The copies are limited to the field widths of 8, 16 and 4, so longer text is cut and
            // shorter text leaves zeros, not blanks, behind it.
            answer.data.assign(44, 0);
            std::memcpy(answer.data.data() + 8, vendor.data(), std::min<size_t>(8, vendor.size()));
            std::memcpy(answer.data.data() + 16, product.data(), std::min<size_t>(16, product.size()));
            std::memcpy(answer.data.data() + 32, revision.data(), std::min<size_t>(4, revision.size()));
            return answer;
        }
        if (code == 0)
        {
            // A 4-byte header whose last byte counts the entries after it.
            answer.data = {0, 0, 0, BYTE(pages.size())};
            answer.data.insert(answer.data.end(), pages.begin(), pages.end());
            return answer;
        }
        auto found = page.find(code);
        if (found == page.end())
        {
            answer.status = 2; // CHECK CONDITION
            return answer;
        }
        answer.data = found->second;
        return answer;
    }
};

// The length takes one byte, so a serial can have at most 255 characters. "X1" gives 0, 0x80, 0,
// 2, 'X', '1'.
inline std::vector<BYTE> serialPage(const std::string &serial)
{
    std::vector<BYTE> page = {0, 0x80, 0, BYTE(serial.size())};
    page.insert(page.end(), serial.begin(), serial.end());
    return page;
}

// A device identification page of the given designators (code set, type, identifier bytes).
struct Designator
{
    BYTE codeSet;
    BYTE type;
    std::vector<BYTE> id;
};
inline std::vector<BYTE> identificationPage(const std::vector<Designator> &designators)
{
    std::vector<BYTE> page = {0, 0x83, 0, 0};
    for (const Designator &d : designators)
    {
        // Each designator has a 4-byte header ending in the identifier's length, which limits an
        // identifier to 255 bytes.
        page.insert(page.end(), {d.codeSet, d.type, 0, BYTE(d.id.size())});
        page.insert(page.end(), d.id.begin(), d.id.end());
    }
    // The length is known only once all designators are in. It leaves out the 4-byte page header
    // and is stored high byte first: one 8-byte identifier makes a page of 16 bytes and a length
    // of 12.
    page[2] = BYTE((page.size() - 4) >> 8);
    page[3] = BYTE(page.size() - 4);
    return page;
}

struct Drive
{
    std::vector<DWORD> openErrors; // the errors of the first opens, one each
    // Applies to each open after openErrors is used up; ERROR_SUCCESS lets the drive open.
    DWORD openError = ERROR_SUCCESS;
    InquiryHandler inquiry = ScsiAnswers{};
};

class StandIn : public CDiskCalls
{
  public:
    StandIn()
    {
        previous_ = SetDiskCalls(this);
    }
    ~StandIn() override
    {
        SetDiskCalls(previous_);
        EXPECT_TRUE(open_.empty()) << open_.size() << " handles left open";
    }

    std::map<std::wstring, Drive> drives; // by path, "\\.\PhysicalDrive0"
    std::vector<std::wstring> opens;
    std::vector<DWORD> sleeps;
    std::vector<BYTE> inquiryPages; // the page of each EVPD INQUIRY sent

    // Asking for a drive creates it with the default answers. A drive never asked for is not in
    // the map, and opening it fails as not found.
    Drive &drive(int number)
    {
        return drives[L"\\\\.\\PhysicalDrive" + std::to_wstring(number)];
    }

    HANDLE CreateFileW(LPCWSTR lpFileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) override
    {
        // Recorded before the outcome is known, so failed attempts count as well.
        opens.emplace_back(lpFileName);
        auto found = drives.find(lpFileName);
        DWORD error = ERROR_FILE_NOT_FOUND;
        if (found != drives.end())
        {
            Drive &d = found->second;
            error = d.openError;
            // Counts earlier opens of this same path, leaving out the one just added. With a
            // single listed error the first open has 0 before it and gets that error; the second
            // has 1 and falls to openError.
            size_t earlier = std::count(opens.begin(), opens.end() - 1, std::wstring(lpFileName));
            if (earlier < d.openErrors.size())
                error = d.openErrors[earlier];
        }
        if (error != ERROR_SUCCESS)
        {
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
        // The handles are only numbers that serve as keys of open_. The counter never goes back,
        // so a closed handle is not mistaken for a later one.
        HANDLE handle = reinterpret_cast<HANDLE>(next_++);
        open_[handle] = lpFileName;
        return handle;
    }
    BOOL CloseHandle(HANDLE hObject) override
    {
        // Closing an unknown handle, or the same one twice, returns FALSE.
        return open_.erase(hObject) ? TRUE : FALSE;
    }
    BOOL DeviceIoControl(HANDLE hDevice, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                         LPDWORD returned, LPOVERLAPPED) override
    {
        auto found = open_.find(hDevice);
        // Only SCSI pass-through on a handle that is still open is answered, and only when the
        // input can hold the whole header read below.
        if (found == open_.end() || code != IOCTL_SCSI_PASS_THROUGH || inSize < sizeof(SCSI_PASS_THROUGH))
        {
            SetLastError(ERROR_INVALID_FUNCTION);
            return FALSE;
        }
        auto header = static_cast<PSCSI_PASS_THROUGH>(in);
        // The request is read from the command block: bit 0 of byte 1 asks for a page, byte 2
        // names it, and bytes 3 and 4 hold the wanted length, high byte first.
        BOOL evpd = header->Cdb[1] & 1;
        BYTE page = header->Cdb[2];
        USHORT length = USHORT((header->Cdb[3] << 8) | header->Cdb[4]);
        if (evpd)
            inquiryPages.push_back(page);
        Inquiry answer = drives[found->second].inquiry(evpd, page, length);
        if (answer.error != ERROR_SUCCESS)
        {
            SetLastError(answer.error);
            return FALSE;
        }
        // The status goes through the input pointer and the data through the output pointer, so a
        // caller that reads both from one buffer has to pass it as both.
        header->ScsiStatus = answer.status;
        DWORD data = 0;
        if (answer.status == 0)
        {
            // The count is cut to what was asked for and then to the room behind the data offset.
            data = answer.dataBytes.value_or(DWORD(answer.data.size()));
            data = std::min<DWORD>(data, length);
            data = std::min<DWORD>(data, outSize - DWORD(header->DataBufferOffset));
            // The second limit keeps the copy inside the vector when dataBytes is larger than the
            // data.
            std::memcpy(static_cast<BYTE *>(out) + header->DataBufferOffset, answer.data.data(),
                        std::min<size_t>(data, answer.data.size()));
        }
        *returned = DWORD(header->DataBufferOffset) + data;
        // A refused command such as CHECK CONDITION also returns TRUE, so callers must look at
        // ScsiStatus.
        return TRUE;
    }
    // Returns at once, so retries cost the test no time.
    void Sleep(DWORD ms) override
    {
        sleeps.push_back(ms);
    }

  protected:
    CDiskCalls *previous_;
    // Maps each open handle to its path, which is how a request finds its drive; whatever is left
    // at the end is a leak.
    std::map<HANDLE, std::wstring> open_;
    uintptr_t next_ = 0x1000;
};

// Collects the lines the library logs (formatted as the debug log formats them) for the test's scope.
class LogCapture
{
  public:
    LogCapture()
    {
        // Set before the writer is installed, so a line logged right afterwards has somewhere to
        // go. There is one such pointer and the destructor clears it, so use one capture at a
        // time.
        current() = this;
        previous_ = SetDiskLogWriter(&LogCapture::write);
    }
    ~LogCapture()
    {
        SetDiskLogWriter(previous_);
        current() = nullptr;
    }
    std::vector<std::wstring> lines;

    bool has(const std::wstring &text) const
    {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::wstring &line) { return line.find(text) != std::wstring::npos; });
    }
    size_t count(const std::wstring &text) const
    {
        // Counts matching lines, not matches: a line that holds the text twice counts once.
        return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::wstring &line) {
            return line.find(text) != std::wstring::npos;
        }));
    }
    std::string all() const
    {
        std::string text;
        for (const std::wstring &line : lines)
            text += std::string(line.begin(), line.end()) + "\n";
        return text;
    }

  private:
    // The writer is a plain function with no object to work on, so it finds the capture through
    // this pointer. It is returned by reference so that the constructor and destructor can assign
    // it.
    static LogCapture *&current()
    {
        static LogCapture *capture = nullptr;
        return capture;
    }
    static void write(LPCWSTR format, ...)
    {
        // Longer lines are cut to 511 characters, so a search for text beyond that finds nothing.
        WCHAR message[512];
        va_list args;
        va_start(args, format);
        StringCchVPrintfW(message, 512, format, args);
        va_end(args);
        if (LogCapture *capture = current())
            capture->lines.emplace_back(message);
    }
    DISK_LOG_WRITER previous_;
};

// A merged record over strings the test keeps; CDiskDevice copies what it is built from.
struct DiskRecord
{
    std::wstring name = L"\\\\?\\PhysicalDrive0";
    std::wstring devicePath =
        L"\\\\?\\scsi#disk&ven_ata&prod_testdisk#4&1a2b3c&0&000000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    std::wstring friendlyName = L"ATA TestDisk";
    std::wstring address = L"Port0Path0Target0Lun0";
    std::wstring adaptor = L"Storage controller";
    std::wstring physicalObject = L"\\Device\\00000042";
    // One identifier with a backslash and one without, because the naming prefers the latter.
    std::vector<std::wstring> hardwareIds = {L"SCSI\\DiskATA_____TestDisk", L"GenDisk"};
    ULONG busType = QUOR_BUS_SATA;
    ULONG flags = 0;
    ULONG mediaType = 12;
    ULONG bytesPerSector = 512;
    ULONGLONG size = 64ULL << 20;

    // Without the device manager's part, the record as the virtual disk service gives it.
    QUOR_DISK_PROP prop(bool withDeviceManager = true)
    {
        VDS_DISK_PROP p{};
        p.pwszName = name.data();
        p.pwszDevicePath = devicePath.data();
        p.pwszFriendlyName = friendlyName.data();
        // Clearing the address is how a test describes a disk that has none.
        p.pwszDiskAddress = address.empty() ? nullptr : address.data();
        p.pwszAdaptorName = adaptor.data();
        // The cast lets a test use bus numbers for which it has no named constant.
        p.BusType = decltype(p.BusType)(busType);
        p.ulFlags = flags;
        p.dwMediaType = mediaType;
        p.ulBytesPerSector = bytesPerSector;
        p.ulSectorsPerTrack = 63;
        p.ullSize = size;
        QUOR_DISK_PROP record;
        record.setDiskProp(p);
        if (withDeviceManager)
        {
            record.setPhysicalObjectName(physicalObject.c_str());
            for (const std::wstring &id : hardwareIds)
                record.appendHardwareId(id.c_str());
        }
        return record;
    }
};

inline std::wstring upperText(std::wstring text)
{
    for (wchar_t &c : text)
        c = wchar_t(std::towupper(c));
    return text;
}

// Cuts each character to one byte, which keeps ASCII text intact and is enough for names and
// messages in the tests.
inline std::string narrow(const std::wstring &text)
{
    return std::string(text.begin(), text.end());
}

} // namespace dmtest
