// Handles' windows: memory a process shares with the host so that its requests' data need not cross
// the socket. The process owns the memory, so the host maps only what it may rely on: a memfd sealed
// against shrinking (a shrunk mapping would fault in the host, not in the process), at least as
// long as announced.
#include "internal.h"

#include "plat/fatal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat::bridge
{

SharedWindow::~SharedWindow()
{
    if (data && !kept)
        ::munmap(data, size);
    if (count)
        --*count;
}

bool reliableMemory(int memory, uint64_t size)
{
    struct stat st;
    int seals = ::fcntl(memory, F_GET_SEALS);
    return seals >= 0 && (seals & F_SEAL_SHRINK) && ::fstat(memory, &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<uint64_t>(st.st_size) >= size;
}

bool Connection::attachWindow(const wire::Window &window)
{
    if (passed.size() != 1 || window.size == 0 || window.size > wire::kMaxWindow ||
        window.size % wire::kWindowPage)
        return false;
    int memory = passed.front();
    passed.clear();
    bool usable = reliableMemory(memory, window.size);
    void *data = MAP_FAILED;
    // Past the cap, and out of memory: the file has no window, and the requests that name it are
    // refused.
    if (usable && windows.load() < wire::kMaxWindows)
        data = ::mmap(nullptr, window.size, PROT_READ | PROT_WRITE, MAP_SHARED | (is32Bit ? MAP_32BIT : 0),
                      memory, 0);
    ::close(memory);
    if (!usable)
        return false;
    if (data == MAP_FAILED)
        return true;
    auto shared = std::make_unique<SharedWindow>();
    shared->data = static_cast<char *>(data);
    shared->size = window.size;
    shared->count = &windows;
    ++windows;
    PLAT_CHECK(!is32Bit || reinterpret_cast<uintptr_t>(data) + window.size <= (uintptr_t{1} << 32),
               "a 32-bit process's window was placed above 4 GiB");
    std::lock_guard<BriefLock> guard(books); // `shared` outlives it: a window not kept is unmapped after
    auto it = files.find(window.file);
    if (it == files.end() || it->second->handleClosed)
        return true; // closed meanwhile: the window goes with `shared`
    if (it->second->window)
        return false;
    it->second->window = std::move(shared);
    return true;
}

void Connection::releaseWindowLocked(Request *request)
{
    if (request->window && !request->window->kept)
        request->window->busy = false;
    request->window = nullptr;
}

} // namespace plat::bridge
