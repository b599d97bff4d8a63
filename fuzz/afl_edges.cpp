// Edge coverage for afl-fuzz from GCC's -fsanitize-coverage=trace-pc: GCC
// calls __sanitizer_cov_trace_pc at the start of every basic block; the pair
// (previous block, this block) is counted in AFL's shared map, the same
// scheme AFL's own instrumentation uses. AFL++'s runtime (afl-compiler-rt.o)
// maps __afl_area_ptr and runs the fork server.
#include <cstdint>

extern "C" unsigned char* __afl_area_ptr;

namespace {
constexpr std::uintptr_t kMapMask = (1u << 16) - 1;  // AFL's default map of 64 KiB
thread_local std::uintptr_t previous_block = 0;
}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t block = ((pc >> 4) ^ (pc << 8)) & kMapMask;
  __afl_area_ptr[block ^ previous_block]++;
  previous_block = block >> 1;
}
