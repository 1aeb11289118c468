// Fuzzes the device-inspection classes, the disk classification and the checker's disk policy
// with arbitrary device answers: every open, request, device-tree answer, environment value and
// byte count comes from the input, through a stand-in for the platform's calls in this process.
// The input also supplies hybrid-drive patterns, models and whole INI files (read by the
// platform's own profile reader from a machine folder of this process).
//
// Promises checked: no access outside a buffer (AddressSanitizer), no leak (LeakSanitizer and the
// stand-in's own count of handles, sets and task memory), no bad format (the platform's formatter
// aborts on one), and every device walk ends.
#include "chk_env.h"
#include "restricted_disk_info.h"

#include "strsafe.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;

// The abort makes the fuzzer stop and keep the input that broke a promise; being noreturn, it
// needs no return value after it in the callers.
[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "chkenv_fuzz: %s\n", what);
    std::abort();
}

// The list mixes plain failures with codes that can steer a caller, such as
// ERROR_INSUFFICIENT_BUFFER (ask again with more room) and ERROR_NO_MORE_ITEMS (end of a walk), so
// these also turn up where they do not belong.
const DWORD kErrors[] = {ERROR_FILE_NOT_FOUND,    ERROR_ACCESS_DENIED, ERROR_INVALID_FUNCTION,
                         ERROR_SHARING_VIOLATION, ERROR_NOT_READY,     ERROR_INSUFFICIENT_BUFFER,
                         ERROR_INVALID_PARAMETER, ERROR_NO_MORE_ITEMS, ERROR_INVALID_USER_BUFFER,
                         ERROR_IO_DEVICE,         ERROR_GEN_FAILURE,   ERROR_DEVICE_NOT_CONNECTED};

// Answers the device calls from the fuzz input and keeps books on what it hands out. Answers are
// drawn in call order from one provider, so adding, removing or moving a draw changes what
// existing inputs mean. Once the input is used up, a ranged draw gives its lower bound; the calls
// that fail on a drawn 0 then keep failing, which brings a run to its end.
class FuzzDevices : public CDeviceCalls
{
  public:
    explicit FuzzDevices(FuzzedDataProvider &input) : in_(input)
    {
        // At most four interfaces, fixed for the object's life, so repeated enumerations in one
        // run agree on where the list ends.
        interfaces_ = in_.ConsumeIntegralInRange<DWORD>(0, 4);
        SetDeviceCalls(this);
    }
    ~FuzzDevices() override
    {
        SetDeviceCalls(nullptr);
    }
    // What must be gone once the classes are done.
    void checkReleased() const
    {
        // Must run after the inspected objects are destroyed but while this object still exists,
        // because their destructors are what give handles, sets and blocks back.
        if (!handles_.empty())
            fail("a handle left open");
        if (setOpen_)
            fail("a device information set left open");
        if (!blocks_.empty())
            fail("task memory left");
    }

    HANDLE CreateFileW(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) override
    {
        if (in_.ConsumeIntegralInRange<int>(0, 7) == 0)
        {
            ::SetLastError(error());
            return INVALID_HANDLE_VALUE;
        }
        // Numbers rise from 0x10001 and are not reused within a run, so a handle closed twice or
        // used after closing is missing from the set and is caught. The value is only compared,
        // not dereferenced.
        HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x10000 + next_++));
        handles_.insert(handle);
        return handle;
    }
    BOOL CloseHandle(HANDLE handle) override
    {
        if (!handles_.erase(handle))
            fail("a handle closed that is not open");
        return TRUE;
    }
    BOOL DeviceIoControl(HANDLE handle, DWORD, LPVOID, DWORD, LPVOID out, DWORD outSize, LPDWORD returned,
                         LPOVERLAPPED) override
    {
        // The count is written without a null check on both outcomes, so callers must pass a place
        // for it.
        if (!handles_.count(handle))
            fail("a request on a handle that is not open");
        if (in_.ConsumeIntegralInRange<int>(0, 5) == 0)
        {
            *returned = 0;
            ::SetLastError(error());
            return FALSE;
        }
        // The length is drawn up to outSize, so the copy stays inside the caller's buffer; the
        // bytes after it keep what the caller had there. With outSize 12 and 8 bytes drawn, the
        // reported count is 8, 12, something from 0 to 12, or any 32-bit number.
        std::vector<BYTE> bytes = in_.ConsumeBytes<BYTE>(in_.ConsumeIntegralInRange<size_t>(0, outSize));
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!bytes.empty())
            std::memcpy(out, bytes.data(), bytes.size());
        // A count of its own: short, exact or (as no driver should) beyond the buffer.
        switch (in_.ConsumeIntegralInRange<int>(0, 3))
        {
        case 0:
            *returned = static_cast<DWORD>(bytes.size());
            break;
        // Claims a full answer even when fewer bytes were written, so the caller may go on to read
        // its own earlier contents as device data.
        case 1:
            *returned = outSize;
            break;
        case 2:
            *returned = in_.ConsumeIntegralInRange<DWORD>(0, outSize);
            break;
        default:
            *returned = in_.ConsumeIntegral<DWORD>();
            break;
        }
        return TRUE;
    }

    HDEVINFO SetupDiGetClassDevsW(const GUID *, PCWSTR, HWND, DWORD) override
    {
        // One set value serves the whole run, so a set must be destroyed before the next is asked
        // for.
        if (setOpen_)
            fail("a second set while one is open");
        if (in_.ConsumeIntegralInRange<int>(0, 9) == 0)
        {
            ::SetLastError(error());
            return INVALID_HANDLE_VALUE;
        }
        setOpen_ = true;
        return kSet;
    }
    BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA, const GUID *, DWORD index,
                                     PSP_DEVICE_INTERFACE_DATA data) override
    {
        if (set != kSet || !setOpen_)
            fail("an unknown set");
        // This end of the list uses no input, so an enumeration ends after interfaces_ steps even
        // when the rest of the answers are arbitrary.
        if (index >= interfaces_)
        {
            ::SetLastError(ERROR_NO_MORE_ITEMS);
            return FALSE;
        }
        data->Reserved = index;
        return TRUE;
    }
    BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO, PSP_DEVICE_INTERFACE_DATA,
                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size,
                                          PDWORD required, PSP_DEVINFO_DATA info) override
    {
        constexpr DWORD kPath = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
        std::wstring path = text(300);
        // The honest size counts the terminator: a path of 10 characters needs kPath plus 11
        // characters.
        DWORD needed = kPath + static_cast<DWORD>((path.size() + 1) * sizeof(WCHAR));
        // Half the time the size is unrelated to the path, from 0 to 131072 bytes. Sizes above
        // kLargestBlock lead a caller that allocates what it is told into a refused allocation.
        if (in_.ConsumeBool())
            needed = in_.ConsumeIntegralInRange<DWORD>(0, 0x20000);
        if (required)
            *required = needed;
        if (info)
            info->DevInst = in_.ConsumeIntegralInRange<DEVINST>(0, 64);
        if (in_.ConsumeIntegralInRange<int>(0, 5) == 0)
        {
            ::SetLastError(error());
            return FALSE;
        }
        // The second test matters when the drawn size is tiny: with needed 0 and size 0 the first
        // would pass, and size - kPath below would wrap to a huge number.
        if (size < needed || size < kPath)
        {
            ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        // The path as given, terminated or not, within the size the caller named.
        size_t chars = std::min<size_t>(path.size(), (size - kPath) / sizeof(WCHAR));
        // No terminator is written, so the path ends only where the caller's buffer already holds
        // a zero. With room for 8 characters and a path of 10, 8 are copied and the buffer is
        // full.
        std::memcpy(reinterpret_cast<BYTE *>(detail) + kPath, path.data(), chars * sizeof(WCHAR));
        return TRUE;
    }
    BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) override
    {
        if (set != kSet || !setOpen_)
            fail("destroying an unknown set");
        setOpen_ = false;
        return TRUE;
    }

    // Parents are always lower numbers, so every walk up the tree ends.
    CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST devInst, ULONG) override
    {
        // Device 0 is the root; testing it first also keeps devInst - 1 from wrapping. Device 5
        // gets a parent from 0 to 4, and since instances start at 64 at most, a walk takes no more
        // than 64 steps up.
        if (devInst == 0 || in_.ConsumeIntegralInRange<int>(0, 9) == 0)
            return CR_NO_SUCH_DEVNODE;
        *parent = in_.ConsumeIntegralInRange<DEVINST>(0, devInst - 1);
        return CR_SUCCESS;
    }
    CONFIGRET CM_Get_Device_IDW(DEVINST, PWSTR buffer, ULONG length, ULONG) override
    {
        if (in_.ConsumeIntegralInRange<int>(0, 9) == 0)
            return CR_INVALID_DEVNODE;
        std::wstring id;
        // Random text would hardly ever begin with one of these prefixes, so they are supplied;
        // the last case leaves the ID wholly random.
        switch (in_.ConsumeIntegralInRange<int>(0, 3))
        {
        case 0:
            id = L"USB\\";
            break;
        case 1:
            id = L"nusb3\\";
            break;
        case 2:
            id = L"PCI\\";
            break;
        default:
            break;
        }
        // Up to four characters more than the buffer holds are drawn, so both sides of the limit
        // are reached. With length 200, an ID of 199 is terminated, one of 200 fills the buffer
        // without a terminator, and one of 201 gives CR_BUFFER_SMALL.
        id += text(length + 4);
        if (id.size() > length)
            return CR_BUFFER_SMALL;
        std::wmemcpy(buffer, id.data(), id.size()); // the terminator only when it fits
        if (id.size() < length)
            buffer[id.size()] = L'\0';
        return CR_SUCCESS;
    }
    CONFIGRET CM_Get_Device_Interface_List_SizeW(PULONG length, LPGUID, DEVINSTID_W id, ULONG) override
    {
        // CM_Get_Device_IDW above may leave an ID unterminated; a caller that passes it on without
        // ending it itself is stopped here.
        checkTerminated(id, MAX_DEVICE_ID_LEN);
        if (in_.ConsumeIntegralInRange<int>(0, 7) == 0)
            return CR_FAILURE;
        *length = in_.ConsumeIntegralInRange<ULONG>(0, 400);
        return CR_SUCCESS;
    }
    CONFIGRET CM_Get_Device_Interface_ListW(LPGUID, DEVINSTID_W id, PZZWSTR buffer, ULONG length,
                                            ULONG) override
    {
        checkTerminated(id, MAX_DEVICE_ID_LEN);
        if (in_.ConsumeIntegralInRange<int>(0, 7) == 0)
            return CR_BUFFER_SMALL;
        // The list is cut to the caller's length but may hold zeros anywhere, and at most one is
        // added after it, so the double zero that normally ends such a list is not assured.
        std::wstring list = text(length);
        std::wmemcpy(buffer, list.data(), list.size()); // unterminated when it fills the buffer
        if (list.size() < length)
            buffer[list.size()] = L'\0';
        return CR_SUCCESS;
    }
    CONFIGRET CM_Get_DevNode_Registry_PropertyW(DEVINST, ULONG, PULONG, PVOID buffer, PULONG length,
                                                ULONG) override
    {
        if (in_.ConsumeIntegralInRange<int>(0, 7) == 0)
            return CR_NO_SUCH_VALUE;
        // On entry *length is the buffer's capacity and bounds the copy; on return it is the true
        // count or any number at all. The value's type is not reported.
        std::vector<BYTE> bytes = in_.ConsumeBytes<BYTE>(in_.ConsumeIntegralInRange<size_t>(0, *length));
        if (!bytes.empty())
            std::memcpy(buffer, bytes.data(), bytes.size());
        *length = in_.ConsumeBool() ? static_cast<ULONG>(bytes.size()) : in_.ConsumeIntegral<ULONG>();
        return CR_SUCCESS;
    }

    LPVOID CoTaskMemAlloc(SIZE_T cb) override
    {
        // The size cap keeps an invented byte count from using up real memory, and the
        // one-in-sixteen refusal exercises the callers' out-of-memory paths.
        if (cb > kLargestBlock || in_.ConsumeIntegralInRange<int>(0, 15) == 0)
            return nullptr;
        // A request for zero bytes still gets a real block, so a null result means refusal only.
        LPVOID block = std::malloc(cb ? cb : 1);
        blocks_.insert(block);
        return block;
    }
    LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) override
    {
        if (pv && !blocks_.count(pv))
            fail("reallocating a block that was not handed out");
        // A refusal leaves the old block valid and still on the books, so the caller must keep its
        // old pointer and free it.
        if (cb > kLargestBlock || in_.ConsumeIntegralInRange<int>(0, 15) == 0)
            return nullptr;
        LPVOID block = std::realloc(pv, cb ? cb : 1);
        blocks_.erase(pv);
        blocks_.insert(block);
        return block;
    }
    void CoTaskMemFree(LPVOID pv) override
    {
        // Freeing null is allowed, as with the COM allocator; a second free of the same block
        // finds it gone from the set and fails.
        if (pv && !blocks_.erase(pv))
            fail("freeing a block that was not handed out");
        std::free(pv);
    }

    DWORD GetEnvironmentVariableW(LPCWSTR, LPWSTR buffer, DWORD size) override
    {
        if (in_.ConsumeIntegralInRange<int>(0, 7) == 0)
        {
            ::SetLastError(ERROR_ENVVAR_NOT_FOUND);
            return 0;
        }
        std::wstring value = in_.ConsumeBool() ? std::wstring(L"C:") : text(400);
        // The two results differ by the terminator, as on the platform: for "C:" a buffer of 3 is
        // filled and 2 is returned, while a buffer of 2 is left alone and 3 is returned.
        if (value.size() + 1 > size)
            return static_cast<DWORD>(value.size() + 1);
        std::wmemcpy(buffer, value.c_str(), value.size() + 1);
        return static_cast<DWORD>(value.size());
    }
    // Returns at once, so waits between retries cost no fuzzing time.
    void Sleep(DWORD) override
    {
    }

    std::wstring text(size_t most)
    {
        size_t length = in_.ConsumeIntegralInRange<size_t>(0, most);
        std::wstring out;
        // Stops early when the input runs out, so the result may be shorter than the drawn length.
        // Zero is among the characters drawn, so the text may hold embedded terminators.
        for (size_t i = 0; i < length && in_.remaining_bytes(); ++i)
            out += static_cast<wchar_t>(in_.ConsumeIntegralInRange<int>(0, 0x2FF));
        return out;
    }

  private:
    static constexpr SIZE_T kLargestBlock = 1 << 16;
    inline static const HDEVINFO kSet = reinterpret_cast<HDEVINFO>(uintptr_t(0x5E70));

    DWORD error()
    {
        return in_.PickValueInArray(kErrors);
    }
    static void checkTerminated(const wchar_t *text, size_t capacity)
    {
        // Null passes, since there is no text to check; otherwise a zero must lie within the first
        // capacity characters.
        if (text && std::wmemchr(text, L'\0', capacity) == nullptr)
            fail("an unterminated device ID handed on");
    }

    FuzzedDataProvider &in_;
    DWORD interfaces_ = 0;
    std::set<HANDLE> handles_;
    std::set<LPVOID> blocks_;
    bool setOpen_ = false;
    int next_ = 1;
};

// Formats every line as the debug log would, so that a format and its arguments are checked, and
// keeps nothing.
void FormatOnly(LPCWSTR format, ...)
{
    WCHAR line[512];
    va_list args;
    va_start(args, format);
    // A line beyond 511 characters is cut; the result is ignored because only the formatting
    // itself is being exercised.
    StringCchVPrintfW(line, 512, format, args);
    va_end(args);
}

fs::path g_machine;

void fuzzProfile(FuzzedDataProvider &in)
{
    // The two places match the two ways of naming a profile: a full path is read as given, while a
    // bare name is looked up in the Windows directory. The lookup below must use the form that
    // fits the file written here.
    std::string name = in.ConsumeBool() ? "list.ini" : "Windows/list.ini";
    std::string bytes = in.ConsumeRandomLengthString(4096);
    // A ready section header and count let the input reach the pattern lookup without guessing
    // them; the count may be negative or far larger than the entries that follow.
    if (in.ConsumeBool())
        bytes = "[Pelmora HybridHDD List]\r\nNUM_OF_HYBRID-HDD=" + std::to_string(in.ConsumeIntegral<int>()) +
                "\r\n" + bytes;
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the lookup reads them; trunc drops what an earlier input left.
    std::ofstream(g_machine / "drives" / "C" / name, std::ios::binary | std::ios::trunc) << bytes;
    std::wstring model;
    // Going through unsigned char keeps bytes from 0x80 up as 0x80 to 0xFF instead of
    // sign-extending them.
    for (char c : in.ConsumeRandomLengthString(60))
        model += static_cast<wchar_t>(static_cast<unsigned char>(c));
    CRestrictedDiskInfo::findHybridModel(model, name == "list.ini" ? L"C:\\list.ini" : L"list.ini");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/chkenv_fuzz.XXXXXX";
    if (!::mkdtemp(folder))
        fail("no machine folder");
    g_machine = folder;
    fs::create_directories(g_machine / "drives" / "C" / "Windows");
    ::setenv("PELMORA_MACHINE", folder, 1);
    SetDeviceLogWriter(&FormatOnly);
    // Registered after g_machine was constructed, so it runs before that path is destroyed; the
    // error_code form keeps a failed removal from throwing during exit.
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_machine, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    // 0 and 1 test the hybrid matching without any device; 2 to 6 go on to the device classes, so
    // about five inputs in seven do.
    switch (in.ConsumeIntegralInRange<int>(0, 6))
    {
    case 0: {
        std::wstring model = in.ConsumeBool() ? std::wstring() : std::wstring(L"ZANDOVA VR07XZH ");
        for (char c : in.ConsumeRandomLengthString(64))
            model += static_cast<wchar_t>(static_cast<unsigned char>(c));
        std::wstring pattern;
        // Takes whatever is left of the input, so it has to be the last draw of this case.
        for (char c : in.ConsumeRemainingBytesAsString())
            pattern += static_cast<wchar_t>(static_cast<unsigned char>(c));
        CRestrictedDiskInfo::isHybridModel(model, pattern);
        return 0;
    }
    case 1:
        fuzzProfile(in);
        return 0;
    default:
        break;
    }

    FuzzDevices devices(in);
    {
        switch (in.ConsumeIntegralInRange<int>(0, 4))
        {
        case 0: {
            CRestrictedDiskInfo boot(static_cast<WCHAR>(L'A' + in.ConsumeIntegralInRange<int>(0, 25)));
            break;
        }
        case 1: {
            std::wstring path = devices.text(80);
            CRestrictedDiskInfo disk(path.c_str());
            break;
        }
        case 2: {
            CEumDeviceInterface interfaces;
            // Any error ends the walk, not just the end of the list; a step that reports success
            // must leave a path behind.
            while (interfaces.next() == ERROR_SUCCESS)
                if (!interfaces.getDevicePath())
                    fail("a step without a path");
            break;
        }
        case 3: {
            CUsbHubDeviceInfo hub;
            // The result is ignored on purpose of coverage: when the open fails, the requests
            // below run on an object without a device and must cope with that.
            hub.open(L"\\\\?\\usb#hub", 0);
            ULONG port = 0;
            hub.getConnectionIndex(L"{36fc9e60-c465-11cf-8056-444553540000}\\0001", &port);
            USB_NODE_CONNECTION_INFORMATION_EX connection;
            hub.getUsbNodeConnectionInformationEx(&connection, in.ConsumeIntegral<ULONG>());
            break;
        }
        default:
            QuorIsSystemDiskOK();
            break;
        }
    }
    // The block above has closed, so the inspected objects are already destroyed and anything
    // still on the books is a leak.
    devices.checkReleased();
    return 0;
}
