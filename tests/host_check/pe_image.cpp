// SPDX-License-Identifier: ISC
#include "pe_image.h"

#include <asm/ldt.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#if !defined(__i386__)
#error "pe_image.cpp loads 32-bit x86 code and is built for 32-bit x86 only"
#endif

namespace pe {
namespace {

// ---- Reading the file format ------------------------------------------------
// Offsets and magic numbers of the PE32 file format.

constexpr std::uint16_t kDosMagic = 0x5A4D;     // "MZ"
constexpr std::uint32_t kNtSignature = 0x4550;  // "PE\0\0"
constexpr std::uint16_t kMachineI386 = 0x014C;
constexpr std::uint16_t kOptionalMagicPe32 = 0x10B;
constexpr std::uint32_t kDosNewHeader = 0x3C;  // e_lfanew
// Data directories of the optional header.
enum Directory : std::uint32_t { kExports = 0, kImports = 1, kBaseRelocations = 5, kTls = 9 };
// Absolute entries only pad a relocation block and are skipped; HighLow entries name a full 32-bit
// address that must move by the load delta; any other type makes load fail.
constexpr std::uint16_t kRelocationAbsolute = 0;
constexpr std::uint16_t kRelocationHighLow = 3;
constexpr std::uint32_t kImportByOrdinal = 0x80000000u;
// Passed as the reason argument both to each TLS callback and to the entry point.
constexpr std::uint32_t kDllProcessAttach = 1;

// Reads a little-endian 16-bit field at any alignment; memcpy avoids misaligned access through a
// cast, and x86 byte order matches the file's, so no swapping is needed.
std::uint16_t u16(const unsigned char* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// Same as u16 for 32-bit fields; every RVA, size and table entry below is read through it.
std::uint32_t u32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// Writes a 32-bit value at any alignment; used to patch relocated addresses, IAT slots, the TLS
// index and stub operands.
void put32(unsigned char* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }

// ---- Stand-ins for the system DLLs -----------------------------------------
// Windows API functions take their arguments the stdcall way (the callee
// removes them); the C runtime's the cdecl way, as our own functions do. The
// DLL may call them with the stack aligned to 4 bytes only, so every
// stand-in realigns its frame before it calls into the C library.

#define WINAPI __attribute__((stdcall, force_align_arg_pointer))
#define CRTAPI __attribute__((force_align_arg_pointer))

using Handle = void*;
using Bool = int;

// Shared by GetLastError and SetLastError; it starts at zero and changes only when the DLL sets
// it.
std::uint32_t lastError = 0;

// Thread-local slots: one thread only.
constexpr std::uint32_t kTlsSlots = 64;
// Slot values for TlsGetValue and TlsSetValue; indices below tlsUsed are allocated and are never
// freed.
void* tlsSlots[kTlsSlots];
std::uint32_t tlsUsed = 0;

// The thread information block that %fs points to: the runtime's start-up
// reads its own address (offset 0x18) and the stack bounds.
struct ThreadBlock {
  void* exceptionList;
  void* stackBase;
  void* stackLimit;
  void* subSystemTib;
  void* fiberData;
  void* arbitraryUserPointer;
  ThreadBlock* self;  // 0x18
  // Pads the block to one page, so the segment limit below is 0xFFF and every %fs-relative read
  // within that page lands inside this object.
  unsigned char rest[0x1000 - 0x1C];
};
// The runtime reads the block's own address at %fs:0x18, so this layout must not shift.
static_assert(offsetof(ThreadBlock, self) == 0x18);
ThreadBlock threadBlock;

std::uint32_t WINAPI GetLastError() { return lastError; }
void WINAPI SetLastError(std::uint32_t error) { lastError = error; }
// These are the fixed pseudo-handles Windows returns for the current process and thread; nothing
// here ever resolves them.
Handle WINAPI GetCurrentProcess() { return reinterpret_cast<Handle>(-1); }
Handle WINAPI GetCurrentThread() { return reinterpret_cast<Handle>(-2); }
std::uint32_t WINAPI GetCurrentProcessId() { return static_cast<std::uint32_t>(getpid()); }
// With one thread, the process id also serves as the thread id, so repeated calls always agree.
std::uint32_t WINAPI GetCurrentThreadId() { return static_cast<std::uint32_t>(getpid()); }
Bool WINAPI IsDebuggerPresent() { return 0; }
// Module lookups and dynamic loading always fail, so the DLL sees a null handle or a null function
// address.
Handle WINAPI GetModuleHandleA(const char*) { return nullptr; }
Handle WINAPI GetModuleHandleW(const char16_t*) { return nullptr; }
Handle WINAPI LoadLibraryA(const char*) { return nullptr; }
Bool WINAPI FreeLibrary(Handle) { return 1; }
void* WINAPI GetProcAddress(Handle, const char*) { return nullptr; }
Bool WINAPI CloseHandle(Handle) { return 1; }
void WINAPI Sleep(std::uint32_t milliseconds) { usleep(milliseconds * 1000u); }
// Returns the handler itself as a non-null token so that registration appears to succeed; the
// handler is never called.
void* WINAPI AddVectoredExceptionHandler(std::uint32_t, void* handler) { return handler; }
std::uint32_t WINAPI RemoveVectoredExceptionHandler(void*) { return 1; }

// One thread: a critical section never waits.
void WINAPI InitializeCriticalSection(void*) {}
void WINAPI DeleteCriticalSection(void*) {}
void WINAPI EnterCriticalSection(void*) {}
void WINAPI LeaveCriticalSection(void*) {}
// Always reports that the lock was taken, consistent with the no-op Enter and Leave.
Bool WINAPI TryEnterCriticalSection(void*) { return 1; }

// Events and semaphores: the threading runtime makes them for its locks.
// With one thread nothing ever waits on one that is not signalled, so a wait
// returns at once.
constexpr std::uint32_t kWaitObject0 = 0;
std::uint32_t handlesMade = 0;
Handle newHandle() {
  // Handles are distinct, non-null and 4-aligned: the first call gives 0x1004, the second 0x1008.
  // They are never looked up again.
  return reinterpret_cast<Handle>(static_cast<std::uintptr_t>(0x1000 + 4 * ++handlesMade));
}
Handle WINAPI CreateEventA(void*, Bool, Bool, const char*) { return newHandle(); }
Handle WINAPI CreateSemaphoreA(void*, std::int32_t, std::int32_t, const char*) {
  return newHandle();
}
Bool WINAPI SetEvent(Handle) { return 1; }
Bool WINAPI ResetEvent(Handle) { return 1; }
Bool WINAPI ReleaseSemaphore(Handle, std::int32_t, std::int32_t* previous) {
  if (previous != nullptr) {
    *previous = 0;
  }
  return 1;
}
// Every wait succeeds at once with WAIT_OBJECT_0, whatever the handle or timeout.
std::uint32_t WINAPI WaitForSingleObject(Handle, std::uint32_t) { return kWaitObject0; }
// The duplicate is the source value itself; target must be non-null, since it is written
// unconditionally.
Bool WINAPI DuplicateHandle(Handle, Handle source, Handle, Handle* target, std::uint32_t, Bool,
                            std::uint32_t) {
  *target = source;
  return 1;
}
int WINAPI GetThreadPriority(Handle) { return 0; }
Bool WINAPI SetThreadPriority(Handle, int) { return 1; }

constexpr std::uint32_t kTlsOutOfIndexes = 0xFFFFFFFFu;
// Hands out indices 0 to 63 in order; the 65th call returns kTlsOutOfIndexes, because slots are
// never released.
std::uint32_t WINAPI TlsAlloc() { return tlsUsed < kTlsSlots ? tlsUsed++ : kTlsOutOfIndexes; }
// Reading an index that was never allocated returns null instead of failing.
void* WINAPI TlsGetValue(std::uint32_t slot) { return slot < tlsUsed ? tlsSlots[slot] : nullptr; }
Bool WINAPI TlsSetValue(std::uint32_t slot, void* value) {
  // Setting an unallocated index fails with 0 and leaves tlsSlots untouched.
  if (slot >= tlsUsed) {
    return 0;
  }
  tlsSlots[slot] = value;
  return 1;
}

void WINAPI GetSystemTimeAsFileTime(std::uint32_t* fileTime) {
  // 100 ns units since 1601.
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  constexpr std::uint64_t kEpochDifference = 116444736000000000ull;
  // Seconds become 100 ns ticks (times 10^7), nanoseconds are divided by 100, and the epoch
  // difference, in the same units, is added on top.
  const std::uint64_t t = kEpochDifference + static_cast<std::uint64_t>(now.tv_sec) * 10000000ull +
                          static_cast<std::uint64_t>(now.tv_nsec) / 100u;
  // FILETIME is two 32-bit halves, low word first, so the 64-bit count is split.
  fileTime[0] = static_cast<std::uint32_t>(t);
  fileTime[1] = static_cast<std::uint32_t>(t >> 32);
}

std::uint64_t WINAPI GetTickCount64() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Milliseconds from the monotonic clock: seconds times 1000 plus nanoseconds divided by 10^6, so
  // wall-clock changes do not move it.
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

// The whole image is mapped readable, writable and executable, which is what
// the runtime's pseudo-relocation pass asks these two about.
constexpr std::uint32_t kPageExecuteReadWrite = 0x40;
constexpr std::uint32_t kMemCommit = 0x1000;
constexpr std::uint32_t kMemImage = 0x1000000;
constexpr std::uint32_t kPageSize = 4096;
struct MemoryInformation {
  void* baseAddress;
  void* allocationBase;
  std::uint32_t allocationProtect;
  std::uint32_t regionSize;
  std::uint32_t state;
  std::uint32_t protect;
  std::uint32_t type;
};
// 28 bytes is the 32-bit layout the DLL passes in; VirtualQuery fills it as one whole-struct copy.
static_assert(sizeof(MemoryInformation) == 28);
// Set by load to the mapped image, so VirtualQuery can report it as the allocation base.
unsigned char* imageBase = nullptr;

std::uint32_t WINAPI VirtualQuery(const void* address, MemoryInformation* info,
                                  std::uint32_t size) {
  // A buffer too small for the struct gets 0, which the caller takes as failure.
  if (size < sizeof(MemoryInformation)) {
    return 0;
  }
  // Rounds the address down to its 4096-byte page: 0x10001234 becomes 0x10001000. Any address,
  // inside the image or not, is reported as one committed RWX image page.
  const auto page = reinterpret_cast<std::uintptr_t>(address) & ~std::uintptr_t{kPageSize - 1};
  *info = MemoryInformation{
      reinterpret_cast<void*>(page), imageBase, kPageExecuteReadWrite, kPageSize, kMemCommit,
      kPageExecuteReadWrite,         kMemImage};
  return sizeof(MemoryInformation);
}

// Changes nothing and always reports RWX as the old protection; oldProtect is written without a
// null check.
Bool WINAPI VirtualProtect(void*, std::uint32_t, std::uint32_t, std::uint32_t* oldProtect) {
  *oldProtect = kPageExecuteReadWrite;
  return 1;
}

// The C runtime. Its FILE objects are not ours: whatever stream the DLL
// names, text goes to standard error.
int runtimeErrno = 0;
// Exported as __mb_cur_max; a value of 1 tells the runtime that characters are single-byte.
int runtimeMbCurMax = 1;
unsigned char runtimeIob[3 * 32];  // msvcrt's stdin, stdout and stderr

CRTAPI void* rtMalloc(std::size_t n) { return std::malloc(n); }
CRTAPI void* rtCalloc(std::size_t n, std::size_t size) { return std::calloc(n, size); }
CRTAPI void* rtRealloc(void* p, std::size_t n) { return std::realloc(p, n); }
CRTAPI void rtFree(void* p) { std::free(p); }
CRTAPI void* rtMemcpy(void* d, const void* s, std::size_t n) { return std::memcpy(d, s, n); }
CRTAPI void* rtMemmove(void* d, const void* s, std::size_t n) { return std::memmove(d, s, n); }
CRTAPI void* rtMemset(void* d, int c, std::size_t n) { return std::memset(d, c, n); }
CRTAPI std::size_t rtStrlen(const char* s) { return std::strlen(s); }
CRTAPI int rtStrcmp(const char* a, const char* b) { return std::strcmp(a, b); }
CRTAPI int rtStrncmp(const char* a, const char* b, std::size_t n) { return std::strncmp(a, b, n); }
CRTAPI char* rtStrcpy(char* d, const char* s) { return std::strcpy(d, s); }
CRTAPI const char* rtStrchr(const char* s, int c) { return std::strchr(s, c); }
CRTAPI char* rtStrdup(const char* s) { return strdup(s); }
CRTAPI char* rtStrerror(int e) { return std::strerror(e); }
CRTAPI int rtAtoi(const char* s) { return std::atoi(s); }
CRTAPI double rtLog10(double x) { return std::log10(x); }
// Counts 16-bit units up to the terminating zero. Windows wide strings use 16-bit units, while the
// host's wchar_t is wider, so the host's wcslen cannot be used.
CRTAPI std::size_t rtWcslen(const char16_t* s) {
  std::size_t n = 0;
  while (s[n] != 0) {
    ++n;
  }
  return n;
}
CRTAPI char* rtUltoa(unsigned long value, char* text, int radix) {
  // 32 digits cover a 32-bit value in base 2, and one more byte covers the terminator's worst
  // case.
  char digits[33];
  int n = 0;
  // Digits are produced least significant first: 255 in radix 16 gives 'f','f', and 10 in radix 10
  // gives '0','1'. The do-while still yields "0" for zero.
  do {
    const auto d = static_cast<int>(value % static_cast<unsigned long>(radix));
    digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    value /= static_cast<unsigned long>(radix);
  } while (value != 0);
  // Reverses the collected digits into text, so 10 becomes "10"; text must hold n+1 bytes.
  for (int i = 0; i < n; ++i) {
    text[i] = digits[n - 1 - i];
  }
  text[n] = 0;
  return text;
}
CRTAPI int* rtErrno() { return &runtimeErrno; }
CRTAPI void rtLock(int) {}
CRTAPI void rtUnlock(int) {}
CRTAPI void rtSetUserMathErr(void*) {}
CRTAPI char* rtSetlocale(int category, const char* locale) {
  return std::setlocale(category, locale);
}
CRTAPI std::lconv* rtLocaleconv() { return std::localeconv(); }
CRTAPI void rtAbort() {
  std::fprintf(stderr, "host_check: the DLL called abort\n");
  std::abort();
}
CRTAPI void rtExit(int status) { std::exit(status); }
// Reports the runtime's message code and exits with status 255, so the run does not go on.
CRTAPI void rtAmsgExit(int code) {
  std::fprintf(stderr, "host_check: the DLL's runtime stopped with message %d\n", code);
  std::exit(255);
}
// Runs the function pointers in [begin, end): constructors and initialisers.
CRTAPI void rtInitterm(void (**begin)(), void (**end)()) {
  for (; begin < end; ++begin) {
    // Null entries in the table are skipped rather than called.
    if (*begin != nullptr) {
      (*begin)();
    }
  }
}
// The stream argument is ignored: all of the DLL's formatted output goes to standard error, never
// to standard output.
CRTAPI int rtVfprintf(void*, const char* format, va_list args) {
  return std::vfprintf(stderr, format, args);
}
CRTAPI int rtFprintf(void*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vfprintf(stderr, format, args);
  va_end(args);
  return n;
}
CRTAPI int rtPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vfprintf(stderr, format, args);
  va_end(args);
  return n;
}
CRTAPI int rtFputc(int c, void*) { return std::fputc(c, stderr); }
CRTAPI int rtFputs(const char* s, void*) { return std::fputs(s, stderr); }
CRTAPI std::size_t rtFwrite(const void* p, std::size_t size, std::size_t n, void*) {
  return std::fwrite(p, size, n, stderr);
}

// Every binding: an import name and the address it gets (for data, the
// variable's address).
struct Binding {
  // Must match the import name exactly, since bindingFor compares with strcmp.
  const char* name;
  void* address;
};

template <typename F>
void* address(F* f) {
  return reinterpret_cast<void*>(f);
}

// Looked up by linear search while imports are resolved. The last two entries bind data: the IAT
// slot receives the variable's address, not a function's.
const Binding kBindings[] = {
    {"GetLastError", address(GetLastError)},
    {"SetLastError", address(SetLastError)},
    {"GetCurrentProcess", address(GetCurrentProcess)},
    {"GetCurrentThread", address(GetCurrentThread)},
    {"GetCurrentProcessId", address(GetCurrentProcessId)},
    {"GetCurrentThreadId", address(GetCurrentThreadId)},
    {"IsDebuggerPresent", address(IsDebuggerPresent)},
    {"GetModuleHandleA", address(GetModuleHandleA)},
    {"GetModuleHandleW", address(GetModuleHandleW)},
    {"LoadLibraryA", address(LoadLibraryA)},
    {"FreeLibrary", address(FreeLibrary)},
    {"GetProcAddress", address(GetProcAddress)},
    {"CloseHandle", address(CloseHandle)},
    {"Sleep", address(Sleep)},
    {"AddVectoredExceptionHandler", address(AddVectoredExceptionHandler)},
    {"RemoveVectoredExceptionHandler", address(RemoveVectoredExceptionHandler)},
    {"InitializeCriticalSection", address(InitializeCriticalSection)},
    {"DeleteCriticalSection", address(DeleteCriticalSection)},
    {"EnterCriticalSection", address(EnterCriticalSection)},
    {"LeaveCriticalSection", address(LeaveCriticalSection)},
    {"TryEnterCriticalSection", address(TryEnterCriticalSection)},
    {"CreateEventA", address(CreateEventA)},
    {"CreateSemaphoreA", address(CreateSemaphoreA)},
    {"SetEvent", address(SetEvent)},
    {"ResetEvent", address(ResetEvent)},
    {"ReleaseSemaphore", address(ReleaseSemaphore)},
    {"WaitForSingleObject", address(WaitForSingleObject)},
    {"DuplicateHandle", address(DuplicateHandle)},
    {"GetThreadPriority", address(GetThreadPriority)},
    {"SetThreadPriority", address(SetThreadPriority)},
    {"TlsAlloc", address(TlsAlloc)},
    {"TlsGetValue", address(TlsGetValue)},
    {"TlsSetValue", address(TlsSetValue)},
    {"GetSystemTimeAsFileTime", address(GetSystemTimeAsFileTime)},
    {"GetTickCount64", address(GetTickCount64)},
    {"VirtualQuery", address(VirtualQuery)},
    {"VirtualProtect", address(VirtualProtect)},
    {"malloc", address(rtMalloc)},
    {"calloc", address(rtCalloc)},
    {"realloc", address(rtRealloc)},
    {"free", address(rtFree)},
    {"memcpy", address(rtMemcpy)},
    {"memmove", address(rtMemmove)},
    {"memset", address(rtMemset)},
    {"strlen", address(rtStrlen)},
    {"strcmp", address(rtStrcmp)},
    {"strncmp", address(rtStrncmp)},
    {"strcpy", address(rtStrcpy)},
    {"strchr", address(rtStrchr)},
    {"_strdup", address(rtStrdup)},
    {"strerror", address(rtStrerror)},
    {"atoi", address(rtAtoi)},
    {"log10", address(rtLog10)},
    {"wcslen", address(rtWcslen)},
    {"_ultoa", address(rtUltoa)},
    {"_errno", address(rtErrno)},
    {"_lock", address(rtLock)},
    {"_unlock", address(rtUnlock)},
    {"__setusermatherr", address(rtSetUserMathErr)},
    {"setlocale", address(rtSetlocale)},
    {"localeconv", address(rtLocaleconv)},
    {"abort", address(rtAbort)},
    {"exit", address(rtExit)},
    {"_amsg_exit", address(rtAmsgExit)},
    {"_initterm", address(rtInitterm)},
    {"vfprintf", address(rtVfprintf)},
    {"fprintf", address(rtFprintf)},
    {"printf", address(rtPrintf)},
    {"fputc", address(rtFputc)},
    {"fputs", address(rtFputs)},
    {"fwrite", address(rtFwrite)},
    {"__mb_cur_max", &runtimeMbCurMax},
    {"_iob", runtimeIob},
};

// Imports without a stand-in: each is bound to a stub that pushes its index
// and jumps here.
constexpr std::size_t kMaxMissing = 256;
// Index i holds the name whose stub pushes i; the names point into the mapped image. Entries
// accumulate across every load call.
const char* missingNames[kMaxMissing];
std::size_t missingCount = 0;

// Called by a stub with the stub's index as its only cdecl argument; it prints the import's name
// and aborts, so the DLL never continues past an unprovided call.
extern "C" __attribute__((cdecl, noreturn, used)) void morvelMissingImport(std::uint32_t index) {
  std::fprintf(stderr, "host_check: the DLL called %s, which this loader does not provide\n",
               index < missingCount ? missingNames[index] : "an unknown import");
  std::abort();
}

// push imm32; mov eax, imm32; call eax (the pushed index becomes the argument).
constexpr std::size_t kStubBytes = 16;
void writeMissingStub(unsigned char* stub, std::uint32_t index) {
  // Each stub is 13 bytes in a 16-byte slot. After call eax, the stack holds the return address
  // above the pushed index, which is exactly the cdecl layout of one argument.
  stub[0] = 0x68;  // push imm32
  put32(stub + 1, index);
  stub[5] = 0xB8;  // mov eax, imm32
  put32(stub + 6,
        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&morvelMissingImport)));
  stub[10] = 0xFF;  // call eax
  stub[11] = 0xD0;
  stub[12] = 0xCC;  // int3: never reached
}

void* bindingFor(const char* name) {
  for (const Binding& b : kBindings) {
    if (std::strcmp(b.name, name) == 0) {
      return b.address;
    }
  }
  return nullptr;
}

// Points %fs at the thread information block, as Windows does.
bool installThreadBlock(std::string& error) {
  threadBlock.self = &threadBlock;
  int local = 0;
  // The stack base recorded is the address of a local in this frame; stackLimit keeps its
  // zero-initialised value.
  threadBlock.stackBase = &local;
  user_desc segment{};
  // An entry number of -1 asks the kernel to choose a free descriptor slot and write its index
  // back into segment.
  segment.entry_number = static_cast<unsigned>(-1);
  segment.base_addr = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&threadBlock));
  segment.limit = sizeof(ThreadBlock) - 1;
  segment.seg_32bit = 1;
  segment.useable = 1;
  if (syscall(SYS_set_thread_area, &segment) != 0) {
    error = std::string("cannot install a thread information block: ") + std::strerror(errno);
    return false;
  }
  // Selector = index shifted left by 3 with RPL 3 in the low bits (a GDT entry, so the table bit
  // is 0); index 12 gives 0x63.
  const auto selector = static_cast<std::uint16_t>((segment.entry_number << 3) | 3);
  __asm__ volatile("movw %0, %%fs" : : "r"(selector));
  return true;
}

using DllEntry = int(__attribute__((stdcall)) *)(void*, std::uint32_t, void*);

}  // namespace

bool load(const char* path, Image& image, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  // Anything shorter than 0x200 bytes, including an unreadable path that yields an empty vector,
  // fails here.
  if (file.size() < 0x200 || u16(file.data()) != kDosMagic) {
    error = "not a Windows DLL (no MZ header)";
    return false;
  }
  const std::uint32_t nt = u32(file.data() + kDosNewHeader);
  // 0xF8 covers the 4-byte signature, the 20-byte COFF header and a 224-byte PE32 optional header,
  // so the fields read below lie inside the file.
  if (nt + 0xF8 > file.size() || u32(file.data() + nt) != kNtSignature) {
    error = "no PE header";
    return false;
  }
  const unsigned char* coff = file.data() + nt + 4;
  const unsigned char* optional = coff + 20;
  if (u16(coff) != kMachineI386 || u16(optional) != kOptionalMagicPe32) {
    error = "not a 32-bit x86 image";
    return false;
  }
  const std::uint16_t sectionCount = u16(coff + 2);
  const std::uint16_t optionalSize = u16(coff + 16);
  // PE32 optional-header fields: entry point at offset 16, preferred ImageBase at 28, SizeOfImage
  // at 56, SizeOfHeaders at 60, and data directories from 96.
  const std::uint32_t entryRva = u32(optional + 16);
  const std::uint32_t preferredBase = u32(optional + 28);
  const std::uint32_t imageSize = u32(optional + 56);
  const std::uint32_t headerSize = u32(optional + 60);
  const unsigned char* directories = optional + 96;
  // Each directory entry is 8 bytes, an RVA followed by a size; kTls (9) therefore sits at offset
  // 72.
  auto directory = [&](Directory d, std::uint32_t& rva, std::uint32_t& size) {
    rva = u32(directories + 8 * d);
    size = u32(directories + 8 * d + 4);
  };

  // Map and copy the headers and sections.
  void* mapped = mmap(nullptr, imageSize, PROT_READ | PROT_WRITE | PROT_EXEC,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    error = "cannot map the image";
    return false;
  }
  auto* base = static_cast<unsigned char*>(mapped);
  imageBase = base;
  // The headers are copied too, because exportAddress later reads the directories from the mapped
  // copy.
  std::memcpy(base, file.data(), headerSize);
  const unsigned char* section = optional + optionalSize;
  // Section headers are 40 bytes each and start right after the optional header, whose size comes
  // from the COFF header.
  for (std::uint16_t i = 0; i < sectionCount; ++i, section += 40) {
    const std::uint32_t virtualSize = u32(section + 8);
    const std::uint32_t rva = u32(section + 12);
    const std::uint32_t rawSize = u32(section + 16);
    const std::uint32_t rawOffset = u32(section + 20);
    // Copies the smaller of the raw and virtual sizes; a virtual size of 0 means the raw size. Raw
    // 0x400 with virtual 0x300 copies 0x300; raw 0x200 with virtual 0x1000 copies 0x200 and leaves
    // the rest zero.
    const std::uint32_t n = rawSize < virtualSize || virtualSize == 0 ? rawSize : virtualSize;
    if (rawOffset + n > file.size() || rva + n > imageSize) {
      error = "a section lies outside the file or the image";
      return false;
    }
    std::memcpy(base + rva, file.data() + rawOffset, n);
  }

  // Base relocations: every 32-bit address moves by the same amount.
  std::uint32_t rva, size;
  directory(kBaseRelocations, rva, size);
  // Unsigned subtraction wraps when base is below preferredBase, and adding the wrapped delta
  // modulo 2^32 still gives the right address.
  const std::uint32_t delta =
      static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(base)) - preferredBase;
  for (std::uint32_t at = rva; at < rva + size;) {
    const std::uint32_t page = u32(base + at);
    const std::uint32_t blockSize = u32(base + at + 4);
    // A block smaller than its 8-byte header ends the pass; this also stops a zero-sized block
    // from looping forever.
    if (blockSize < 8) {
      break;
    }
    for (std::uint32_t e = 8; e < blockSize; e += 2) {
      const std::uint16_t entry = u16(base + at + e);
      // Each 16-bit entry holds a type in its top 4 bits and an offset within the page in its low
      // 12: 0x3004 is a HighLow at page+4.
      const auto type = static_cast<std::uint16_t>(entry >> 12);
      if (type == kRelocationHighLow) {
        unsigned char* target = base + page + (entry & 0x0FFFu);
        put32(target, u32(target) + delta);
      } else if (type != kRelocationAbsolute) {
        error = "a base relocation of type " + std::to_string(type) + " is not supported";
        return false;
      }
    }
    at += blockSize;
  }

  // Imports.
  directory(kImports, rva, size);
  // The stub page is mapped once and shared by every load; missingCount keeps counting across
  // loads, so stub slots are never reused.
  static unsigned char* stubs = nullptr;
  if (stubs == nullptr) {
    stubs = static_cast<unsigned char*>(mmap(nullptr, kMaxMissing * kStubBytes,
                                             PROT_READ | PROT_WRITE | PROT_EXEC,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  }
  // Import descriptors are 20 bytes each, and a zero name RVA at offset 12 ends the table. A zero
  // directory RVA skips the loop entirely.
  for (std::uint32_t d = rva; rva != 0 && u32(base + d + 12) != 0; d += 20) {
    // The lookup table at offset 0 is preferred; if it is absent, the IAT at offset 16 serves as
    // both the source of names and the destination of addresses.
    const std::uint32_t lookup = u32(base + d) != 0 ? u32(base + d) : u32(base + d + 16);
    unsigned char* iat = base + u32(base + d + 16);
    for (std::uint32_t k = 0;; ++k) {
      const std::uint32_t thunk = u32(base + lookup + 4 * k);
      if (thunk == 0) {
        break;
      }
      if ((thunk & kImportByOrdinal) != 0) {
        error = "an import by ordinal is not supported";
        return false;
      }
      // A name thunk is the RVA of a 2-byte hint followed by the name, so the hint is skipped.
      const char* name = reinterpret_cast<const char*>(base + thunk + 2);
      void* target = bindingFor(name);
      if (target == nullptr) {
        if (missingCount == kMaxMissing || stubs == MAP_FAILED) {
          error = "too many imports without a stand-in";
          return false;
        }
        unsigned char* stub = stubs + missingCount * kStubBytes;
        writeMissingStub(stub, static_cast<std::uint32_t>(missingCount));
        missingNames[missingCount++] = name;
        target = stub;
      }
      // Overwrites the IAT slot in place; this must happen after relocation and before any DLL
      // code runs.
      put32(iat + 4 * k, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(target)));
    }
  }

  // Exports, by name.
  directory(kExports, rva, size);
  if (rva != 0) {
    // NumberOfFunctions is at offset 20 of the export directory, NumberOfNames at 24 and
    // AddressOfNames at 32.
    image.exportedFunctions = u32(base + rva + 20);
    const std::uint32_t names = u32(base + rva + 24);
    const std::uint32_t nameTable = u32(base + rva + 32);
    for (std::uint32_t k = 0; k < names; ++k) {
      image.exportNames.emplace_back(
          reinterpret_cast<const char*>(base + u32(base + nameTable + 4 * k)));
    }
  }
  image.base = base;

  // Start-up, as on Windows: TLS callbacks, then the entry point.
  if (!installThreadBlock(error)) {
    return false;
  }
  directory(kTls, rva, size);
  if (rva != 0) {
    // AddressOfIndex (offset 8) and AddressOfCallBacks (offset 12) are absolute addresses already
    // moved by the relocation pass, so they are used directly. The DLL's TLS index is set to 0.
    put32(reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(u32(base + rva + 8))), 0);
    // The callback array ends at the first null pointer, and each callback is called in order with
    // the process-attach reason.
    for (std::uint32_t callbacks = u32(base + rva + 12);; callbacks += 4) {
      const std::uint32_t callback =
          u32(reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(callbacks)));
      if (callback == 0) {
        break;
      }
      reinterpret_cast<DllEntry>(static_cast<std::uintptr_t>(callback))(base, kDllProcessAttach,
                                                                        nullptr);
    }
  }
  // An entry point that returns 0 fails the load; an image with no entry point is accepted as it
  // is.
  if (entryRva != 0 &&
      reinterpret_cast<DllEntry>(base + entryRva)(base, kDllProcessAttach, nullptr) == 0) {
    error = "the DLL's entry point refused to load";
    return false;
  }
  return true;
}

void* exportAddress(const Image& image, const char* name) {
  const unsigned char* base = image.base;
  const std::uint32_t nt = u32(base + kDosNewHeader);
  // Recomputes the directory position from the headers copied into the image: signature 4 + COFF
  // 20 + offset 96 within the PE32 optional header.
  const unsigned char* directories = base + nt + 4 + 20 + 96;
  const std::uint32_t rva = u32(directories + 8 * kExports);
  if (rva == 0) {
    return nullptr;
  }
  const std::uint32_t names = u32(base + rva + 24);
  const std::uint32_t functions = u32(base + rva + 28);
  const std::uint32_t nameTable = u32(base + rva + 32);
  const std::uint32_t ordinals = u32(base + rva + 36);
  // A linear search over the name table; the k-th name's ordinal, taken from the 16-bit table at
  // offset 36, indexes the function RVA table at offset 28. An unknown name gives null.
  for (std::uint32_t k = 0; k < names; ++k) {
    if (std::strcmp(reinterpret_cast<const char*>(base + u32(base + nameTable + 4 * k)), name) ==
        0) {
      const std::uint16_t ordinal = u16(base + ordinals + 2 * k);
      return const_cast<unsigned char*>(base + u32(base + functions + 4 * ordinal));
    }
  }
  return nullptr;
}

}  // namespace pe
