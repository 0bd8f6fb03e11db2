// SPDX-License-Identifier: ISC
// Times the 32-bit build of the audio path natively on a 64-bit Linux machine,
// even one whose kernel runs no 32-bit programs: the job (bench_job32, a
// static 32-bit image without system calls) is loaded below 4 GiB and called
// through a 32-bit code segment of the process's own local descriptor table,
// so the processor executes it in compatibility mode at full speed. The same
// job built for 64-bit runs beside it, interleaved, and both must produce the
// same output bits before any time is reported.
//
//   bench_compat32 path/to/bench_job32 [seconds per repetition] [repetitions]
//   bench_compat32 path/to/bench_job32 --check    (the same bits, no timing)
//   bench_compat32 --probe                        (can this process enter 32-bit code?)
//
// Some kernels accept the descriptor (modify_ldt succeeds) and yet the far
// call into it faults, every time: the processor is not given the process's
// table. So before anything else a child process enters a 32-bit stub that
// returns at once; where that child dies, the 32-bit code is not run at all.
//
// Exit status: 0 done, 1 the outputs differ or the image cannot be mapped, 2
// usage or a file that is no 32-bit image, 3 cannot run here: this machine
// gives no way into compatibility mode (said on the output; nothing was run
// or checked), whatever was asked.
#include <asm/ldt.h>
#include <elf.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/compat32/job.h"

namespace {

// Far pointer to the 32-bit entry stub, and the 64-bit stack pointer kept
// across the call. The stub reads its target and argument from `farCall`.
struct [[gnu::packed]] FarPointer {
  std::uint32_t offset;
  std::uint16_t selector;
};
extern "C" {
[[gnu::used]] FarPointer compatEntry;
[[gnu::used]] std::uint64_t savedStack;
[[gnu::used]] std::uint64_t compatStack;
}

struct LowMemory {
  std::uint32_t function;  // read by the stub
  std::uint32_t argument;
  unsigned char stub[32];
  CompatJob job;
};

LowMemory* low = nullptr;

std::uint32_t low32(const void* p) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

// Calls function(argument) in compatibility mode. Callee-saved registers are
// saved here; the 32-bit code may change any of the others.
void call32(std::uint32_t function, std::uint32_t argument) {
  low->function = function;
  low->argument = argument;
  asm volatile(
      "push %%rbx\n\tpush %%rbp\n\tpush %%r12\n\tpush %%r13\n\tpush %%r14\n\tpush %%r15\n\t"
      "mov %%rsp, savedStack(%%rip)\n\t"
      "mov compatStack(%%rip), %%rsp\n\t"
      "lcall *compatEntry(%%rip)\n\t"
      "mov savedStack(%%rip), %%rsp\n\t"
      "pop %%r15\n\tpop %%r14\n\tpop %%r13\n\tpop %%r12\n\tpop %%rbp\n\tpop %%rbx"
      :
      :
      : "memory", "cc", "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "xmm0", "xmm1",
        "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
        "xmm13", "xmm14", "xmm15");
}

[[noreturn]] void die(const std::string& message, int status = 1) {
  std::fprintf(stderr, "bench_compat32: %s\n", message.c_str());
  std::exit(status);
}

// The 32-bit image's file, checked to be a static 32-bit x86 executable.
std::vector<unsigned char> readImage(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    die(std::string(path) + ": cannot open", 2);
  }
  std::vector<unsigned char> file{std::istreambuf_iterator<char>(in), {}};
  Elf32_Ehdr header{};
  if (file.size() >= sizeof header) {
    std::memcpy(&header, file.data(), sizeof header);
  }
  if (file.size() < sizeof header || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_machine != EM_386 ||
      header.e_type != ET_EXEC) {
    die(std::string(path) + ": not a static 32-bit x86 executable", 2);
  }
  return file;
}

// Maps the 32-bit image's loadable segments at their addresses (the build
// links it above the range where the kernel may start this program's heap),
// runs its constructors and returns its entry point (the job function).
std::uint32_t loadImage(const char* path, const std::vector<unsigned char>& file) {
  Elf32_Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  std::vector<Elf32_Phdr> segments(header.e_phnum);
  std::memcpy(segments.data(), file.data() + header.e_phoff, header.e_phnum * sizeof(Elf32_Phdr));
  std::uint32_t first = UINT32_MAX;
  std::uint32_t end = 0;
  for (const Elf32_Phdr& s : segments) {
    if (s.p_type == PT_LOAD) {
      first = std::min(first, s.p_vaddr & ~0xfffu);
      end = std::max(end, (s.p_vaddr + s.p_memsz + 0xfffu) & ~0xfffu);
    }
  }
  if (mmap(reinterpret_cast<void*>(std::uintptr_t{first}), end - first,
           PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
           -1, 0) == MAP_FAILED) {
    die(std::string(path) + ": cannot map the image at its addresses (another mapping is there)");
  }
  for (const Elf32_Phdr& s : segments) {
    if (s.p_type == PT_LOAD) {
      std::memcpy(reinterpret_cast<void*>(std::uintptr_t{s.p_vaddr}), file.data() + s.p_offset,
                  s.p_filesz);
    }
  }
  std::vector<Elf32_Shdr> sections(header.e_shnum);
  std::memcpy(sections.data(), file.data() + header.e_shoff, header.e_shnum * sizeof(Elf32_Shdr));
  const auto* names =
      reinterpret_cast<const char*>(file.data() + sections[header.e_shstrndx].sh_offset);
  for (const Elf32_Shdr& s : sections) {
    if (std::strcmp(names + s.sh_name, ".init_array") == 0) {
      const auto* constructors = reinterpret_cast<const std::uint32_t*>(std::uintptr_t{s.sh_addr});
      for (std::uint32_t i = 0; i < s.sh_size / 4; ++i) {
        call32(constructors[i], 0);
      }
    }
  }
  return header.e_entry;
}

// A flat 32-bit code segment in the local descriptor table, and the stub that
// the far call enters: data segments from the stack's, the stack aligned to
// 16 bytes at the call as the i386 ABI wants, function(argument), far return.
// Exits with status 3 where the kernel gives no local descriptor table.
void prepareCompatibilityMode() {
  user_desc code{};
  code.entry_number = 0;
  code.limit = 0xfffff;
  code.seg_32bit = 1;
  code.contents = 2;  // code
  code.limit_in_pages = 1;
  code.useable = 1;
  if (syscall(SYS_modify_ldt, 1, &code, sizeof code) != 0) {
    die("this kernel gives no local descriptor table (modify_ldt)", 3);
  }
  constexpr std::size_t kLowSize = 1 << 20;
  void* memory = mmap(nullptr, kLowSize, PROT_READ | PROT_WRITE | PROT_EXEC,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (memory == MAP_FAILED) {
    die("no memory below 4 GiB");
  }
  low = static_cast<LowMemory*>(memory);
  const std::uint32_t function = low32(&low->function);
  const std::uint32_t argument = low32(&low->argument);
  unsigned char stub[] = {
      0x8c, 0xd0,                 // mov ax, ss
      0x8e, 0xd8,                 // mov ds, ax
      0x8e, 0xc0,                 // mov es, ax
      0x83, 0xec, 0x04,           // sub esp, 4
      0xff, 0x35, 0,    0, 0, 0,  // push dword [argument]
      0xff, 0x15, 0,    0, 0, 0,  // call dword [function]
      0x83, 0xc4, 0x08,           // add esp, 8
      0xcb,                       // retf
  };
  std::memcpy(stub + 11, &argument, 4);
  std::memcpy(stub + 17, &function, 4);
  std::memcpy(low->stub, stub, sizeof stub);
  compatEntry = FarPointer{low32(low->stub), 0 << 3 | 4 | 3};  // LDT entry 0, ring 3
  compatStack = reinterpret_cast<std::uintptr_t>(memory) + kLowSize - 16;
}

constexpr const char* kRefused = "this kernel does not let a 64-bit process enter 32-bit code";

// Enters compatibility mode once in a child process, through a stub whose
// function is a bare `ret`: a fault there kills only the child. Answers
// whether the far call came back, and why not in `reason`.
bool compatibilityModeWorks(std::string* reason) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    *reason = "cannot start the probe process";
    return false;
  }
  if (child == 0) {
    prepareCompatibilityMode();
    low->stub[sizeof low->stub - 1] = 0xc3;  // ret: the probe's 32-bit function
    call32(low32(&low->stub[sizeof low->stub - 1]), 0);
    _exit(0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return true;
  }
  if (WIFSIGNALED(status)) {
    *reason = std::string(kRefused) + " (the probe's far call died of signal " +
              std::to_string(WTERMSIG(status)) + ", " + strsignal(WTERMSIG(status)) + ")";
  } else {
    *reason = std::string(kRefused) + " (no local descriptor table: modify_ldt refused)";
  }
  return false;
}

struct Workload {
  const char* name;
  std::int32_t frames;
  std::int32_t voices;
};
constexpr Workload kWorkloads[] = {{"Block, 32 samples", 32, 8},
                                   {"Block, 256 samples", 256, 8},
                                   {"Block, 1024 samples", 1024, 8},
                                   {"Block, 256, no voice", 256, 0}};
constexpr const char* kImplementations[] = {"reference", "sse2", "avx2"};

class Side {
public:
  Side(std::uint32_t entry32, CompatJob& job) : entry32_(entry32), job_(job) {}
  void run() {
    if (entry32_ != 0) {
      call32(entry32_, low32(&job_));
    } else {
      morvelCompatJob(&job_);
    }
  }
  // FNV-1a over the first thousand blocks.
  std::uint64_t outputHash() {
    std::uint64_t hash = 1469598103934665603ull;
    const auto* out = reinterpret_cast<const std::uint32_t*>(std::uintptr_t{job_.out});
    for (int b = 0; b < 1000; ++b) {
      job_.blocks = 1;
      run();
      for (std::int32_t i = 0; i < job_.frames; ++i) {
        hash = (hash ^ out[i]) * 1099511628211ull;
      }
    }
    return hash;
  }
  double nsPerSample(std::int32_t blocks, double seconds) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::int64_t played = 0;
    std::chrono::duration<double> elapsed{};
    do {
      job_.blocks = blocks;
      run();
      played += blocks;
      elapsed = Clock::now() - start;
    } while (elapsed.count() < seconds);
    return elapsed.count() * 1e9 / static_cast<double>(played * job_.frames);
  }

private:
  std::uint32_t entry32_;
  CompatJob& job_;
};

bool supported(int implementation) { return implementation < 2 || __builtin_cpu_supports("avx2"); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--probe") == 0) {
    std::string reason;
    if (!compatibilityModeWorks(&reason)) {
      std::printf("%s\n", reason.c_str());
      return 3;
    }
    std::printf("this process can enter 32-bit code through its local descriptor table\n");
    return 0;
  }
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr,
                 "usage: bench_compat32 BENCH_JOB32 [SECONDS] [REPETITIONS]\n"
                 "       bench_compat32 BENCH_JOB32 --check\n"
                 "       bench_compat32 --probe\n");
    return 2;
  }
  const bool checkOnly = argc == 3 && std::strcmp(argv[2], "--check") == 0;
  const double seconds = argc > 2 && !checkOnly ? std::atof(argv[2]) : 1.0;
  const int repetitions = argc > 3 ? std::atoi(argv[3]) : 5;
  if (!checkOnly && (seconds <= 0 || repetitions < 1)) {
    std::fprintf(stderr, "bench_compat32: SECONDS must be above 0 and REPETITIONS at least 1\n");
    return 2;
  }
  const std::vector<unsigned char> image = readImage(argv[1]);
  std::string reason;
  if (!compatibilityModeWorks(&reason)) {
    std::printf("%s\n", reason.c_str());
    return 3;
  }
  prepareCompatibilityMode();
  const std::uint32_t entry32 = loadImage(argv[1], image);

  // The input: one second of a 220 Hz sawtooth and one more block, below 4 GiB.
  constexpr std::int32_t kWave = 44100 + 4096;
  auto* buffers =
      static_cast<float*>(mmap(nullptr, (kWave + 4096) * sizeof(float), PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
  if (buffers == MAP_FAILED) {
    die("no memory below 4 GiB");
  }
  for (std::int32_t i = 0; i < kWave; ++i) {
    double t = static_cast<double>(i) * 220.0 / 44100.0;
    t -= static_cast<double>(static_cast<std::int64_t>(t));
    buffers[i] = static_cast<float>(0.8 * t - 0.4);
  }

  if (!checkOnly) {
    std::printf(
        "ns per sample, 32-bit / 64-bit, best of %d repetitions of %.1f s, interleaved;\n"
        "[32-bit speed-up over the 32-bit reference]\n\n",
        repetitions, seconds);
    std::printf("| Workload | reference | sse2 | avx2 |\n|---|---|---|---|\n");
  }
  bool same = true;
  for (const Workload& w : kWorkloads) {
    if (!checkOnly) {
      std::printf("| %s |", w.name);
    }
    double reference32 = 0;
    for (int impl = 0; impl < 3; ++impl) {
      if (!supported(impl)) {
        if (checkOnly) {
          std::printf("%s, %s: not on this processor\n", w.name, kImplementations[impl]);
        } else {
          std::printf(" (not on this processor) |");
        }
        continue;
      }
      CompatJob job32{impl, w.frames, w.voices, 0, low32(buffers), low32(buffers + kWave)};
      low->job = job32;
      Side side32(entry32, low->job);
      CompatJob job64 = job32;
      Side side64(0, job64);
      side32.run();  // builds the instruments
      side64.run();
      if (side32.outputHash() != side64.outputHash()) {
        std::fprintf(stderr, "\n%s, %s: the 32-bit output differs from the 64-bit output\n", w.name,
                     kImplementations[impl]);
        same = false;
        continue;
      }
      if (checkOnly) {
        std::printf("%s, %s: the same bits from the 32-bit and the 64-bit build\n", w.name,
                    kImplementations[impl]);
        continue;
      }
      // Calls of about 20 ms each, so the switches between modes cost nothing.
      std::int32_t blocks = 1;
      while (blocks < (1 << 20) && side64.nsPerSample(blocks, 0) * blocks * w.frames < 2e7) {
        blocks *= 2;
      }
      double best32 = 1e30;
      double best64 = 1e30;
      for (int r = 0; r < repetitions; ++r) {
        best32 = std::min(best32, side32.nsPerSample(blocks, seconds));
        best64 = std::min(best64, side64.nsPerSample(blocks, seconds));
      }
      if (impl == 0) {
        reference32 = best32;
        std::printf(" %.2f / %.2f |", best32, best64);
      } else {
        std::printf(" %.2f / %.2f [%.2fx] |", best32, best64, reference32 / best32);
      }
      std::fflush(stdout);
    }
    if (!checkOnly) {
      std::printf("\n");
    }
  }
  if (!same) {
    return 1;
  }
  std::printf("\nThe 32-bit and 64-bit outputs were the same bits in every cell.\n");
  return 0;
}
