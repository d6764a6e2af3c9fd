// Checks the float text for every 32-bit pattern, or a range of them:
// FormatFloatTo against the first exact method (tests/FloatTextReference),
// byte for byte, on several threads. Prints the patterns that differ (the
// first 20) and a summary line; the status is 0 only when all agree.
//
// Build and run (some minutes on 8 threads):
//   cmake --preset clang-release
//   cmake --build --preset clang-release --target float_sweep
//   build/clang-release/float_sweep [THREADS [FIRST COUNT]]
// FIRST and COUNT (decimal or 0x hex) pick a range of patterns.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "FloatText.h"
#include "FloatTextReference.h"

int main(int argc, char** argv) {
  unsigned threads = argc > 1 ? static_cast<unsigned>(atoi(argv[1])) : 8;
  if (threads == 0)
    threads = 1;
  const uint64_t first = argc > 3 ? strtoull(argv[2], nullptr, 0) : 0;
  const uint64_t count =
      argc > 3 ? strtoull(argv[3], nullptr, 0) : (uint64_t{1} << 32) - first;
  if (first + count > (uint64_t{1} << 32)) {
    fprintf(stderr, "the range ends past 0xFFFFFFFF\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  constexpr uint64_t kSlice = 1 << 20;
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> differing{0};
  std::mutex printing;
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      char text[kFloatTextSize];
      char expected[kFloatTextSize];
      for (;;) {
        const uint64_t from = next.fetch_add(kSlice);
        if (from >= count)
          return;
        const uint64_t to = from + kSlice < count ? from + kSlice : count;
        for (uint64_t i = from; i < to; ++i) {
          const uint32_t bits = static_cast<uint32_t>(first + i);
          float value;
          memcpy(&value, &bits, sizeof value);
          const size_t length = FormatFloatTo(value, text);
          const size_t expectedLength = ReferenceFormatFloatTo(value, expected);
          if (length == expectedLength && strlen(text) == length &&
              memcmp(text, expected, length) == 0)
            continue;
          if (differing.fetch_add(1) < 20) {
            std::lock_guard<std::mutex> lock(printing);
            printf("0x%08X: \"%s\", expected \"%s\"\n", bits, text, expected);
          }
        }
      }
    });
  for (std::thread& worker : workers)
    worker.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  printf("%llu patterns from 0x%08llX on %u threads in %.1f s: %llu differ\n",
         static_cast<unsigned long long>(count),
         static_cast<unsigned long long>(first), threads, seconds,
         static_cast<unsigned long long>(differing.load()));
  return differing.load() == 0 ? 0 : 1;
}
