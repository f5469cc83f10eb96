// vandrel: the program's storage on POSIX hosts: huge pages for lines of megabytes, where
// Linux offers them, and buffers that start at a cache line.
//
// Linked into the program only, not into the tests, which count and fail allocations with
// an allocator of their own.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#ifdef __GLIBC__
#include <malloc.h>
#endif

// Storage of a huge page or more, which only a line of megabytes asks for, is taken in
// huge pages where the host offers them: such a line is held in several forms at once, and
// touching it a small page at a time costs more than converting it (on a virtual machine a
// page fault can cost more than converting the page several times over).
namespace {

constexpr size_t HugePage = 2 * 1024 * 1024;
constexpr size_t HugeStorage = HugePage;

#ifdef __GLIBC__
// Storage of a MiB or more is always mapped on its own, so that freeing it gives it back at
// once: a long line's blocks go one by one as the line is put together. (Left to itself,
// the GNU C library raises this bound after the first such free and keeps what is freed.)
const int FixedMapThreshold = mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif

// Storage of a channel's buffer or more starts at a cache line: the kernel's copies into and
// out of the buffers, most of a conversion's time, run slower from a place inside one.
constexpr size_t CacheLine = 64;
constexpr size_t LineAlignedStorage = 64 * 1024;

void* TakeStorage(size_t size) {
  if (size >= LineAlignedStorage && size < HugeStorage) {
    if (void* storage =
            std::aligned_alloc(CacheLine, (size + CacheLine - 1) / CacheLine * CacheLine))
      return storage;
  }
  if (size >= HugeStorage && size <= SIZE_MAX - HugePage) {
    const size_t rounded = (size + HugePage - 1) / HugePage * HugePage;
    if (void* storage = std::aligned_alloc(HugePage, rounded)) {
#ifdef MADV_HUGEPAGE
      madvise(storage, rounded, MADV_HUGEPAGE);  // a refusal leaves small pages, no harm
#endif
      return storage;
    }
  }
  return std::malloc(size != 0 ? size : 1);
}

}  // namespace

void* operator new(size_t size) {
  if (void* storage = TakeStorage(size)) return storage;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  return operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return TakeStorage(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return TakeStorage(size);
}
void operator delete(void* storage) noexcept {
  std::free(storage);
}
void operator delete[](void* storage) noexcept {
  std::free(storage);
}
void operator delete(void* storage, size_t) noexcept {
  std::free(storage);
}
void operator delete[](void* storage, size_t) noexcept {
  std::free(storage);
}
