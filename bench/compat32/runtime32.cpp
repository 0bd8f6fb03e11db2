// SPDX-License-Identifier: ISC
// The little run time that the 32-bit job needs in compatibility mode, where
// it cannot make a system call: a bump heap that never frees, the memory and
// string routines its code calls, and traps where the C++ run time would
// unwind or report.
// Text routines (the parameter displays) are linked but never called.
#include <cstddef>

namespace {

alignas(64) unsigned char heap[64 << 20];
std::size_t heapUsed = 0;

void* allocate(std::size_t size) {
  const std::size_t at = (heapUsed + 63) & ~std::size_t{63};
  if (at + size > sizeof heap) {
    __builtin_trap();
  }
  heapUsed = at + size;
  return heap + at;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void operator delete(void*) noexcept {}
void operator delete(void*, std::size_t) noexcept {}

extern "C" {

void* memset(void* to, int value, std::size_t n) {
  auto* p = static_cast<unsigned char*>(to);
  for (std::size_t i = 0; i < n; ++i) {
    p[i] = static_cast<unsigned char>(value);
  }
  return to;
}

void* memcpy(void* to, const void* from, std::size_t n) {
  auto* p = static_cast<unsigned char*>(to);
  const auto* q = static_cast<const unsigned char*>(from);
  for (std::size_t i = 0; i < n; ++i) {
    p[i] = q[i];
  }
  return to;
}

int memcmp(const void* a, const void* b, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(a);
  const auto* q = static_cast<const unsigned char*>(b);
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) {
      return p[i] < q[i] ? -1 : 1;
    }
  }
  return 0;
}

int strcmp(const char* a, const char* b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

char* strcpy(char* to, const char* from) {
  char* p = to;
  while ((*p++ = *from++) != 0) {
  }
  return to;
}

int snprintf(char*, std::size_t, const char*, ...) { __builtin_trap(); }
void _Unwind_Resume(void*) { __builtin_trap(); }
int __gxx_personality_v0() { __builtin_trap(); }
void __stack_chk_fail_local() { __builtin_trap(); }

// The C library's error number, thread-local as libm expects; the job's
// arguments never make libm set it.
__thread int errno;

// Type information of the instrument's classes points at these; nothing
// reads them, as the job never asks a type at run time.
void* _ZTVN10__cxxabiv117__class_type_infoE[16];
void* _ZTVN10__cxxabiv120__si_class_type_infoE[16];
}
