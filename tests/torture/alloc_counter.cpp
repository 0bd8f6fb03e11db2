// SPDX-License-Identifier: ISC
// See alloc_counter.h. The replacements forward to glibc's own entry points
// (__libc_malloc and friends, and the next pthread_mutex_lock found after this
// executable), so they never recurse into themselves.
#include "alloc_counter.h"

#include <cstddef>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizers through __has_feature, while GCC defines __SANITIZE_ADDRESS__ and
// __SANITIZE_THREAD__, so either compiler sets the same flags.
#define MORVEL_COUNT_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define MORVEL_COUNT_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MORVEL_COUNT_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define MORVEL_COUNT_TSAN 1
#endif

#if defined(__GLIBC__) && !defined(MORVEL_COUNT_TSAN)
// Counting is compiled in only on glibc without ThreadSanitizer. Otherwise arm and disarm still
// run, but nothing increments, and available() gives the reason.
#define MORVEL_COUNT 1
#include <dlfcn.h>
#include <pthread.h>
#endif

namespace alloc_counter {
namespace {

// Each thread has its own flag and counts, so arming one thread neither sees nor disturbs another
// thread's calls, and no locking is needed.
thread_local bool armed = false;
thread_local Counts counts;

}  // namespace

void arm() {
  // Counts are reset before counting starts, so totals from an earlier arm/disarm pair never carry
  // over.
  counts = Counts{};
  armed = true;
}

Counts disarm() {
  // Counting stops before the copy is returned, so nothing after disarm is added, including any
  // copying of the result.
  armed = false;
  return counts;
}

#ifdef MORVEL_COUNT
bool available(const char**) { return true; }
#else
// The reason is written on every call here, so `why` must point to writable storage.
bool available(const char** why) {
#ifdef MORVEL_COUNT_TSAN
  *why = "ThreadSanitizer owns malloc and the mutex calls";
#else
  *why = "the counting shim needs glibc";
#endif
  return false;
}
#endif

}  // namespace alloc_counter

#ifdef MORVEL_COUNT

namespace {

// These run before the call is forwarded, so a failed allocation is still counted.
void countAllocation() {
  if (alloc_counter::armed) {
    ++alloc_counter::counts.allocations;
  }
}
void countRelease() {
  if (alloc_counter::armed) {
    ++alloc_counter::counts.releases;
  }
}

using LockFunction = int (*)(pthread_mutex_t*);
LockFunction nextLock = nullptr;
LockFunction nextTrylock = nullptr;

// Resolved before main, so that no lookup happens while a thread is armed.
__attribute__((constructor)) void resolveLocks() {
  // RTLD_NEXT skips this executable's own definition and finds the next one in lookup order, which
  // is the real lock function.
  nextLock = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  nextTrylock = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
}

}  // namespace

extern "C" {

int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
  // The count is taken before forwarding, so a trylock that finds the mutex busy still counts as
  // one lock.
  if (alloc_counter::armed) {
    ++alloc_counter::counts.locks;
  }
  // Constructor order across objects is unspecified, so a mutex locked during another object's
  // static initialisation can arrive before resolveLocks has run. The lookup is then done here.
  if (nextLock == nullptr) {
    resolveLocks();
  }
  return nextLock(mutex);
}

int pthread_mutex_trylock(pthread_mutex_t* mutex) noexcept {
  if (alloc_counter::armed) {
    ++alloc_counter::counts.locks;
  }
  if (nextTrylock == nullptr) {
    resolveLocks();
  }
  return nextTrylock(mutex);
}

}  // extern "C"

#ifdef MORVEL_COUNT_ASAN

// The sanitizer's allocator serves malloc and operator new alike; its hooks
// see both.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*,
                                                                            std::size_t),
                                                         void (*freeHook)(const volatile void*));

namespace {

// The pointer and size are ignored; each hook call counts as one event.
void mallocHook(const volatile void*, std::size_t) { countAllocation(); }
void freeHook(const volatile void*) { countRelease(); }

__attribute__((constructor)) void installHooks() {
  __sanitizer_install_malloc_and_free_hooks(mallocHook, freeHook);
}

}  // namespace

#else

extern "C" {

// glibc's internal allocators are declared by hand here, so the replacements can reach them
// without going back through the symbols replaced below.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);

void* malloc(std::size_t size) noexcept {
  countAllocation();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  countAllocation();
  return __libc_calloc(count, size);
}
// Every realloc counts as one allocation, whether it grows, shrinks or is given a null pointer.
void* realloc(void* pointer, std::size_t size) noexcept {
  countAllocation();
  return __libc_realloc(pointer, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  countAllocation();
  return __libc_memalign(alignment, size);
}
// memalign is used here because aligned_alloc has no __libc_ counterpart declared above.
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  countAllocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** pointer, std::size_t alignment, std::size_t size) noexcept {
  countAllocation();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) {
    // On failure *pointer is left as it was, and the code is returned rather than stored in errno.
    return 12;  // ENOMEM
  }
  *pointer = p;
  return 0;
}
// free(nullptr) is counted as a release too.
void free(void* pointer) noexcept {
  countRelease();
  __libc_free(pointer);
}

}  // extern "C"

namespace {

void* allocate(std::size_t size) {
  countAllocation();
  // A zero size is raised to 1, so operator new still returns a distinct non-null pointer.
  void* p = __libc_malloc(size == 0 ? 1 : size);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}
void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  countAllocation();
  void* p = __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}
// All delete overloads end here. Size and alignment are ignored because __libc_free takes blocks
// from both __libc_malloc and __libc_memalign.
void release(void* pointer) {
  countRelease();
  __libc_free(pointer);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The nothrow forms bypass allocate, so on failure they return null instead of throwing
// std::bad_alloc.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  countAllocation();
  return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  countAllocation();
  return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocateAligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  countAllocation();
  return __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  countAllocation();
  return __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
}
// Deleting a null pointer still counts as a release, because release never checks its argument.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

#endif  // MORVEL_COUNT_ASAN
#endif  // MORVEL_COUNT
