// SPDX-License-Identifier: ISC
// One benchmark job, shared by the 32-bit build of the instrument (run in the
// processor's compatibility mode by bench_compat32) and its 64-bit twin. Every
// field is 32 bits wide so that both sides read the same record; the buffers
// live below 4 GiB, where 32-bit code can address them.
#pragma once

#include <cstdint>

struct CompatJob {
  std::int32_t implementation;  // 0 reference, 1 SSE2, 2 AVX2
  std::int32_t frames;          // block length
  std::int32_t voices;          // held notes, 0 to 8
  std::int32_t blocks;          // 0: build the instrument; else blocks to play
  std::uint32_t wave;           // address of the input: one looping second + one block
  std::uint32_t out;            // address of one block of output
};

// Builds the instrument (blocks == 0) or plays `blocks` blocks through it, the
// input read from the wave's start each call. One instrument per process.
extern "C" void morvelCompatJob(CompatJob* job);
