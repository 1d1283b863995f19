// Heap records whose memory arrives zeroed, so that their constructors write only the members
// that do not start at zero and every page nothing writes stays unbacked.
#pragma once

#include <cstddef>

namespace tessera {

// A class that derives from this is allocated in fresh anonymous pages of its own by new and
// std::make_unique. Such pages read as zero without having been written, and a page that
// nothing writes is never backed by memory. The constructors of such a class, and of the
// members it holds, rely on the zeros: they leave every member whose first value is zero
// unwritten (the large arrays have no initialisers). So build one only with new, or as a
// member of such a record; never on the stack, as a static, in an array of its own, or in
// storage allocated some other way.
struct ZeroedAllocation {
    static void* operator new(std::size_t size);
    static void operator delete(void* memory, std::size_t size) noexcept;
    static void* operator new[](std::size_t size) = delete;
    static void operator delete[](void* memory) = delete;
};

// Hands the pages of an object allocated as above back to the operating system: they read
// as zero again, unbacked until written. For building a record anew in its place: destroy
// it, rezero it, construct it.
void rezeroPages(void* object, std::size_t size);

// Zeroes a range inside such an object: its whole pages are handed back as above, the parts
// of pages at either end are written. For scratch areas that are done with for a while and
// should stop holding memory.
void rezeroRange(void* begin, std::size_t size);

}  // namespace tessera
