// SPDX-License-Identifier: ISC
// Counts heap and lock calls made by the current thread while it is armed.
// Linked into one test executable, alloc_counter.cpp replaces malloc, calloc,
// realloc, free, the aligned allocators, every operator new and delete, and
// pthread_mutex_lock and _trylock; under AddressSanitizer, which owns the
// allocator, it counts through the sanitizer's malloc and free hooks instead.
#pragma once

namespace alloc_counter {

struct Counts {
  long allocations = 0;  // malloc, calloc, realloc, aligned allocations, operator new
  long releases = 0;     // free, operator delete
  long locks = 0;        // pthread_mutex_lock and pthread_mutex_trylock
  bool none() const { return allocations == 0 && releases == 0 && locks == 0; }
};

// False where calls cannot be counted (no glibc, ThreadSanitizer); the
// reason is then in `why`.
bool available(const char** why);

// Starts counting on this thread from zero.
void arm();
// Stops counting on this thread and answers what was counted.
Counts disarm();

}  // namespace alloc_counter
