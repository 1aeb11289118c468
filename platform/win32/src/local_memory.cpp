// The local heap, and descriptors made from SDDL text.
//
// A descriptor is a LocalAlloc block holding a marker and its canonical SDDL text: it only travels
// from the conversion to the calls that take security attributes, which parse it again.
#include "security_attributes.h"

#include "sddl.h"
#include "winbase_io.h"
#include "winbase_memory.h"

#include "ntrtl.h"
#include "plat/immortal.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>

namespace plat::win32
{
namespace
{

// The addresses handed out by LocalAlloc and not yet freed. The lock guards the set, not the
// contents of the blocks.
struct Heap
{
    std::mutex lock;
    std::set<void *> blocks;
};
Heap &heap()
{
    return plat::immortal<Heap>();
}

// Tells a descriptor block from other LocalAlloc memory.
constexpr char kDescriptorMarker[8] = {'P', 'E', 'L', 'S', 'D', 'D', 'L', '1'};

// The text runs on past the one declared element; the block is allocated large enough for chars
// characters and the terminator.
struct DescriptorBlock
{
    char marker[8];
    uint32_t chars; // without the terminator
    uint32_t reserved;
    wchar_t text[1];
};

// Compares the address without reading the memory behind it.
bool isLocalBlock(const void *block)
{
    Heap &h = heap();
    std::lock_guard<std::mutex> guard(h.lock);
    return h.blocks.count(const_cast<void *>(block)) != 0;
}

} // namespace

// True with an empty out means no descriptor was given, which callers must tell apart from a
// parsed one. The error is written only when the result is false.
bool descriptorOf(const SECURITY_ATTRIBUTES *attributes,
                  std::optional<plat::security::SecurityDescriptor> &out, DWORD &error)
{
    out.reset();
    if (!attributes || !attributes->lpSecurityDescriptor)
        return true;
    const auto *block = static_cast<const DescriptorBlock *>(attributes->lpSecurityDescriptor);
    // The address is looked up first, so a pointer that LocalAlloc did not return is refused
    // before its marker is read.
    if (!isLocalBlock(block) || std::memcmp(block->marker, kDescriptorMarker, sizeof(kDescriptorMarker)) != 0)
    {
        error = ERROR_INVALID_SECURITY_DESCR;
        return false;
    }
    plat::security::SecurityDescriptor descriptor;
    if (!NT_SUCCESS(plat::security::parseSddl(std::wstring_view(block->text, block->chars), descriptor)))
    {
        error = ERROR_INVALID_SECURITY_DESCR;
        return false;
    }
    out = std::move(descriptor);
    return true;
}

} // namespace plat::win32

using namespace plat::win32;

HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
    // Zero filling is the one flag supported; movable memory, for instance, is refused.
    if (uFlags & ~static_cast<UINT>(LMEM_ZEROINIT))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A request for zero bytes still gets a block, since malloc(0) may return null and would look
    // like a failure.
    void *block = std::malloc(uBytes ? uBytes : 1);
    if (!block)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (uFlags & LMEM_ZEROINIT)
        std::memset(block, 0, uBytes);
    Heap &h = heap();
    std::lock_guard<std::mutex> guard(h.lock);
    h.blocks.insert(block);
    return block;
}

HLOCAL WINAPI LocalFree(HLOCAL hMem)
{
    if (!hMem)
        return nullptr;
    {
        Heap &h = heap();
        std::lock_guard<std::mutex> guard(h.lock);
        // The entry goes before the memory does. After free, another thread could be given the
        // same address, and a late erase would remove its new entry. A second LocalFree of a block
        // not reallocated since finds no entry and returns the pointer.
        if (!h.blocks.erase(hMem))
        {
            SetLastError(ERROR_INVALID_HANDLE);
            return hMem;
        }
    }
    std::free(hMem);
    return nullptr;
}

// The caller releases the result with LocalFree.
BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor,
                                                                 DWORD StringSDRevision,
                                                                 PSECURITY_DESCRIPTOR *SecurityDescriptor,
                                                                 PULONG SecurityDescriptorSize)
{
    if (!StringSecurityDescriptor || !SecurityDescriptor)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (StringSDRevision != SDDL_REVISION_1)
    {
        SetLastError(ERROR_UNKNOWN_REVISION);
        return FALSE;
    }
    plat::security::SecurityDescriptor descriptor;
    NTSTATUS status = plat::security::parseSddl(StringSecurityDescriptor, descriptor);
    if (!NT_SUCCESS(status))
    {
        // Bad SIDs and ACLs keep their own error codes; other parse failures become an invalid
        // parameter.
        SetLastError(status == STATUS_INVALID_SID || status == STATUS_INVALID_ACL
                         ? RtlNtStatusToDosError(status)
                         : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::wstring text = plat::security::formatSddl(descriptor);
    // Ten characters need the 16 bytes ahead of the text plus 11 times the size of wchar_t.
    size_t bytes = offsetof(DescriptorBlock, text) + (text.size() + 1) * sizeof(wchar_t);
    auto *block = static_cast<DescriptorBlock *>(LocalAlloc(LPTR, bytes));
    // LocalAlloc has already set the last error.
    if (!block)
        return FALSE;
    std::memcpy(block->marker, kDescriptorMarker, sizeof(kDescriptorMarker));
    block->chars = static_cast<uint32_t>(text.size());
    std::memcpy(block->text, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    *SecurityDescriptor = block;
    if (SecurityDescriptorSize)
        *SecurityDescriptorSize = static_cast<ULONG>(bytes);
    return TRUE;
}
