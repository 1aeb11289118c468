#include "quor_log.h"

#include "debug_log.h"
#include "public.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

static_assert(sizeof(QB_BCD_TIME) == sizeof(LSL_ENTRY::time));

namespace
{

constexpr DWORD kOpenRetries = 3;
constexpr DWORD kLockWaitMs = 1000; // the longest a log operation waits for another process's

LARGE_INTEGER fileBytes()
{
    LARGE_INTEGER size;
    size.QuadPart = LSL_FILE_BYTES;
    return size;
}

UCHAR bcd(unsigned value)
{
    return static_cast<UCHAR>(((value / 10 % 10) << 4) | (value % 10));
}

// The entry's time stamp: local time to the second, hundredths 0.
void stamp(UCHAR (&time)[8])
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    QB_BCD_TIME packed;
    packed.century = bcd(now.wYear / 100);
    packed.year = bcd(now.wYear % 100);
    packed.month = bcd(now.wMonth);
    packed.day = bcd(now.wDay);
    packed.hour = bcd(now.wHour);
    packed.minute = bcd(now.wMinute);
    packed.second = bcd(now.wSecond);
    packed.hundredths = 0;
    std::memcpy(time, &packed, sizeof(time));
}

void newHeader(LSL_HEADER &header)
{
    std::memset(&header, 0, sizeof(header));
    std::memcpy(header.signature, LSL_SIGNATURE, 4);
    header.highestIndex = LSL_HIGHEST_INDEX;
    header.newestIndex = -1;
    header.oldestIndex = -1;
}

} // namespace

bool IsSoundLogHeader(const LSL_HEADER &h)
{
    if (std::memcmp(h.signature, LSL_SIGNATURE, 4) != 0)
        return false;
    if (h.highestIndex < 0 || h.highestIndex > LSL_HIGHEST_INDEX)
        return false;
    const bool wrapped = h.flags & LSL_FLAG_WRAPPED;
    if (h.newestIndex == -1 || h.oldestIndex == -1)
        return h.newestIndex == -1 && h.oldestIndex == -1 && !wrapped; // empty
    if (h.newestIndex < 0 || h.newestIndex > h.highestIndex || h.oldestIndex < 0 ||
        h.oldestIndex > h.highestIndex)
        return false;
    // Before the ring comes round the oldest entry is the first; after, it is the one past the
    // newest, in a ring that was filled to its end.
    if (!wrapped)
        return h.oldestIndex == 0;
    return h.highestIndex == LSL_HIGHEST_INDEX && h.oldestIndex == (h.newestIndex + 1) % LSL_ENTRY_COUNT;
}

CQuorLog::CQuorLog() = default;

CQuorLog::~CQuorLog()
{
    closeAll();
}

std::wstring CQuorLog::logFileName() const
{
    std::wstring name = LSL_DEFAULT_FILE_NAME;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, LSL_REGISTRY_KEY, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS)
        return name;
    WCHAR value[MAX_PATH];
    DWORD size = sizeof(value), type = 0;
    if (RegQueryValueExW(key, LSL_REGISTRY_FILE_NAME, nullptr, &type, reinterpret_cast<LPBYTE>(value),
                         &size) == ERROR_SUCCESS &&
        type == REG_SZ)
        name.assign(value, wcsnlen(value, size / sizeof(WCHAR)));
    RegCloseKey(key);
    return name;
}

BOOL CQuorLog::openFile(DWORD access, DWORD disposition, DWORD pauseMs, LPCWSTR retryLine, LPCWSTR finalLine)
{
    // Both kinds of user share reading and writing: readers beside writers, writers beside writers.
    for (DWORD attempt = 0;; ++attempt)
    {
        m_hFile = CreateFileW(m_fileName.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (m_hFile != INVALID_HANDLE_VALUE)
            return TRUE;
        DWORD error = GetLastError();
        if (attempt == kOpenRetries)
        {
            if (finalLine)
                WriteDebugLog(finalLine, error);
            return FALSE;
        }
        WriteDebugLog(retryLine, error);
        Sleep(pauseMs);
    }
}

BOOL CQuorLog::IsLogHeaderValid()
{
    LSL_HEADER read;
    DWORD got = 0;
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(m_hFile, start, nullptr, FILE_BEGIN) ||
        !ReadFile(m_hFile, &read, sizeof(read), &got, nullptr) || got != sizeof(read) ||
        std::memcmp(read.signature, LSL_SIGNATURE, 4) != 0)
    {
        WriteDebugLog(L"CQuorLog::IsLogHeaderValid() Invalid file signature");
        return FALSE;
    }
    if (!IsSoundLogHeader(read))
    {
        WriteDebugLog(L"CQuorLog::IsLogHeaderValid() Invalid header indices");
        return FALSE;
    }
    return TRUE;
}

BOOL CQuorLog::sizeFile()
{
    LARGE_INTEGER size{};
    if (GetFileSizeEx(m_hFile, &size) && size.QuadPart == LSL_FILE_BYTES)
        return TRUE;
    return SetFilePointerEx(m_hFile, fileBytes(), nullptr, FILE_BEGIN) && SetEndOfFile(m_hFile);
}

BOOL CQuorLog::writeNewHeader()
{
    LSL_HEADER fresh;
    newHeader(fresh);
    DWORD written = 0;
    LARGE_INTEGER start{};
    return SetFilePointerEx(m_hFile, start, nullptr, FILE_BEGIN) &&
           WriteFile(m_hFile, &fresh, sizeof(fresh), &written, nullptr) && written == sizeof(fresh);
}

BOOL CQuorLog::mapForWriting()
{
    m_hMap = CreateFileMappingW(m_hFile, nullptr, PAGE_READWRITE, 0, LSL_FILE_BYTES, LSL_MAPPING_NAME);
    if (!m_hMap)
        return FALSE;
    // The size is given: a smaller section of that name (not ours) cannot be mapped.
    m_pView = static_cast<BYTE *>(MapViewOfFile(m_hMap, FILE_MAP_WRITE, 0, 0, LSL_FILE_BYTES));
    return m_pView != nullptr;
}

BOOL CQuorLog::mapForReading()
{
    // A reader never makes the named section itself: made read-only, it would refuse every writer
    // that comes after. Its own file is mapped without a name; both map the same pages of the file.
    HANDLE own = CreateFileMappingW(m_hFile, nullptr, PAGE_READONLY, 0, LSL_FILE_BYTES, nullptr);
    if (!own)
        return FALSE;
    m_hMap = OpenFileMappingW(FILE_MAP_READ, FALSE, LSL_MAPPING_NAME);
    if (m_hMap)
        CloseHandle(own);
    else
        m_hMap = own;
    m_pView = static_cast<BYTE *>(MapViewOfFile(m_hMap, FILE_MAP_READ, 0, 0, LSL_FILE_BYTES));
    return m_pView != nullptr;
}

BOOL CQuorLog::lock()
{
    // Bounded: whoever may open the mutex may also keep it. A writer that cannot have it in time
    // gives up that entry; an open gives up.
    DWORD result = WaitForSingleObject(m_hMutex, kLockWaitMs);
    if (result == WAIT_TIMEOUT)
        WriteDebugLog(L"CQuorLog::lock() Timed out waiting the mutex");
    // An owner that died mid-append left at most an entry past the newest: the header decides.
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

void CQuorLog::unlock()
{
    ReleaseMutex(m_hMutex);
}

BOOL CQuorLog::refreshLocked()
{
    LSL_HEADER current;
    std::memcpy(&current, header(), sizeof(current));
    if (!IsSoundLogHeader(current))
        return FALSE;
    m_highestIndex = current.highestIndex;
    m_newestIndex = current.newestIndex;
    m_oldestIndex = current.oldestIndex;
    m_totalWritten = current.totalWritten;
    m_wrapped = current.flags & LSL_FLAG_WRAPPED;
    return TRUE;
}

void CQuorLog::InitEnum()
{
    m_cursor = m_newestIndex;
    WriteDebugLog(L"CQuorLog::InitEnum() starting entry = %x", m_cursor);
}

BOOL CQuorLog::initialize()
{
    WriteDebugLog(L"CQuorLog::initialize() IN");
    if (isOpen())
        return TRUE;
    m_fileName = logFileName();
    if (!openFile(GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, 1000,
                  L"CQuorLog::initialize() Failed to open the file. err=%d retry", nullptr))
        return FALSE;
    m_hMutex = CreateMutexW(nullptr, FALSE, LSL_MUTEX_NAME);
    if (!m_hMutex || !lock())
    {
        closeAll();
        return FALSE;
    }
    // Under the mutex: two writers that meet a new file start it once.
    BOOL ready = FALSE;
    if (IsLogHeaderValid())
    {
        sizeFile(); // a longer file mapped elsewhere keeps its tail; the section is what counts
        ready = TRUE;
    }
    else
        ready = sizeFile() && writeNewHeader();
    if (ready)
        ready = mapForWriting();
    if (ready && !refreshLocked())
    {
        WriteDebugLog(L"CQuorLog::initialize() Invalid header in the mapping");
        ready = FALSE;
    }
    if (ready)
    {
        m_writable = true;
        InitEnum();
    }
    unlock();
    if (!ready)
        closeAll();
    return ready;
}

BOOL CQuorLog::open()
{
    if (isOpen())
    {
        WriteDebugLog(L"CQuorLog::open() File opened");
        return TRUE;
    }
    m_fileName = logFileName();
    if (!openFile(GENERIC_READ, OPEN_EXISTING, 900, L"CQuorLog::open() Failed to open the file. err=%d retry",
                  L"CQuorLog::open() Failed to open the file. err=%d"))
        return FALSE;
    m_hMutex = CreateMutexW(nullptr, FALSE, LSL_MUTEX_NAME);
    if (!m_hMutex || !lock())
    {
        closeAll();
        return FALSE;
    }
    BOOL ready = IsLogHeaderValid() && mapForReading();
    if (ready && !refreshLocked())
    {
        WriteDebugLog(L"CQuorLog::open() Invalid header in the mapping");
        ready = FALSE;
    }
    if (ready)
        InitEnum();
    unlock();
    if (!ready)
        closeAll();
    return ready;
}

void CQuorLog::writeLog(const void *data, ULONG length, ULONG type)
{
    if (!isOpen() || !m_writable)
        return;
    LSL_ENTRY fresh;
    std::memset(&fresh, 0, sizeof(fresh));
    fresh.type = LOBYTE(type);
    stamp(fresh.time);
    if (data)
        std::memcpy(fresh.payload, data, std::min<ULONG>(length, LSL_PAYLOAD_BYTES));
    if (!lock())
        return;
    // Appends work from the shared header, never from what this process saw last: another writer
    // may have appended since.
    const bool sound = refreshLocked();
    SHORT previous = m_newestIndex;
    if (sound)
    {
        LSL_HEADER *h = header();
        fresh.previousIndex = previous;
        fresh.sequence = previous == -1 ? 0 : entry(previous)->sequence + 1;
        SHORT index = static_cast<SHORT>(previous + 1);
        if (index > m_capacityIndex)
        {
            index = 0;
            h->flags |= LSL_FLAG_WRAPPED;
        }
        // The entry first, then the header that makes it the newest.
        std::memcpy(entry(index), &fresh, sizeof(fresh));
        h->newestIndex = index;
        if (h->flags & LSL_FLAG_WRAPPED)
            h->oldestIndex =
                static_cast<SHORT>(h->oldestIndex + 1 > h->highestIndex ? 0 : h->oldestIndex + 1);
        else
            h->oldestIndex = 0;
        h->totalWritten += 1;
        h->highestIndex = std::max(h->highestIndex, index);
        refreshLocked();
        m_cursor = index;
    }
    unlock();
    if (sound)
        WriteDebugLog(L"QuorLSL::LSL_write_log() last index = %d", previous);
    else
        WriteDebugLog(L"QuorLSL::LSL_write_log() Invalid log header");
}

const LSL_ENTRY *CQuorLog::readLog(ULONG mode)
{
    if (!isOpen() || !lock())
        return nullptr;
    const LSL_ENTRY *result = nullptr;
    if (refreshLocked() && m_newestIndex != -1)
    {
        const bool cursorInRing = m_cursor >= 0 && m_cursor <= m_highestIndex;
        SHORT next = -1;
        switch (mode & 0xFFFF)
        {
        case LSL_READ_OLDEST:
            next = m_oldestIndex;
            break;
        case LSL_READ_NEWEST:
            next = m_newestIndex;
            break;
        case LSL_READ_NEWER:
            if (cursorInRing && m_cursor != m_newestIndex)
                next =
                    m_cursor + 1 <= m_highestIndex ? static_cast<SHORT>(m_cursor + 1) : (m_wrapped ? 0 : -1);
            break;
        case LSL_READ_OLDER:
            if (cursorInRing)
                next = m_cursor > 0 ? static_cast<SHORT>(m_cursor - 1) : (m_wrapped ? m_highestIndex : -1);
            if (next == m_newestIndex)
                next = -1; // round to the newest again: the walk is complete
            break;
        default:
            break;
        }
        if (next >= 0)
        {
            m_cursor = next;
            result = entry(next);
        }
    }
    unlock();
    return result;
}

void CQuorLog::uninitialize()
{
    closeAll();
}

void CQuorLog::closeAll()
{
    if (m_pView)
    {
        UnmapViewOfFile(m_pView);
        m_pView = nullptr;
        WriteDebugLog(L"CQuorLog::uninitialize() Unmapped");
    }
    if (m_hMap)
    {
        CloseHandle(m_hMap);
        m_hMap = nullptr;
        WriteDebugLog(L"CQuorLog::uninitialize() Map handle closed");
    }
    if (m_hMutex)
    {
        CloseHandle(m_hMutex);
        m_hMutex = nullptr;
    }
    if (m_hFile != INVALID_HANDLE_VALUE)
    {
        CloseHandle(m_hFile);
        m_hFile = INVALID_HANDLE_VALUE;
    }
    m_writable = false;
}
