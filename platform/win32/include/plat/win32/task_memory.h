// Test seams of the system calls: the task allocator's failures, the platform's own exports.
#pragma once

#include <cstdint>
#include <string>

namespace plat::win32
{

// The next `skip` task allocations (CoTaskMemAlloc, CoTaskMemRealloc) succeed, then `count` fail.
// failTaskAllocations(0, 0) ends the injection.
void failTaskAllocations(uint32_t skip, uint32_t count);
// Task memory blocks not yet freed.
size_t liveTaskAllocations();

// Makes GetProcAddress on Kernel32 miss a name (an older Windows without it); empty shows all.
void hideKernel32Export(const std::string &name);

} // namespace plat::win32
