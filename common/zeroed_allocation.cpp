// Zeroed page allocation for the large records.
#include "common/zeroed_allocation.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>

// The leak checker of the address sanitizer looks for pointers only in memory it handed out
// itself, and the records hold the only pointers to some heap blocks (the FFT plan's tables):
// in that build each mapping is registered with it as a place to look.
#if defined(__SANITIZE_ADDRESS__)
#define TESSERA_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSERA_LEAK_CHECKER 1
#endif
#endif
#ifdef TESSERA_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

namespace tessera {

void* ZeroedAllocation::operator new(std::size_t size) {
    void* memory =
        ::mmap(nullptr, size == 0 ? 1 : size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    // The record is written sparsely; where transparent huge pages are on for every mapping,
    // one written byte would back 2 MiB. (Advice only: without it the record still works.)
    ::madvise(memory, size == 0 ? 1 : size, MADV_NOHUGEPAGE);
#ifdef TESSERA_LEAK_CHECKER
    __lsan_register_root_region(memory, size == 0 ? 1 : size);
#endif
    return memory;
}

void ZeroedAllocation::operator delete(void* memory, std::size_t size) noexcept {
    if (memory == nullptr) return;
#ifdef TESSERA_LEAK_CHECKER
    __lsan_unregister_root_region(memory, size == 0 ? 1 : size);
#endif
    ::munmap(memory, size == 0 ? 1 : size);
}

// For a private anonymous mapping, pages dropped with MADV_DONTNEED come back zero-filled on
// the next access. The object starts on a page (mmap above), and the kernel rounds the
// length up to whole pages, which are all the object's. Should the kernel refuse, the
// zeros are written.
void rezeroPages(void* object, std::size_t size) {
    if (::madvise(object, size == 0 ? 1 : size, MADV_DONTNEED) != 0) std::memset(object, 0, size);
}

void rezeroRange(void* begin, std::size_t size) {
    const auto pageSize = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    const auto from = reinterpret_cast<std::uintptr_t>(begin), to = from + size;
    const std::uintptr_t firstPage = (from + pageSize - 1) / pageSize * pageSize,
                         endPage = to / pageSize * pageSize;
    if (firstPage >= endPage) {
        std::memset(begin, 0, size);
        return;
    }
    std::memset(begin, 0, firstPage - from);
    std::memset(reinterpret_cast<void*>(endPage), 0, to - endPage);
    if (::madvise(reinterpret_cast<void*>(firstPage), endPage - firstPage, MADV_DONTNEED) != 0)
        std::memset(reinterpret_cast<void*>(firstPage), 0, endPage - firstPage);
}

}  // namespace tessera
