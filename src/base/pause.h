#pragma once
// A spin loop's pause: it tells the core that this thread is waiting, which
// spares its sibling hyperthread and the memory bus.

namespace orvel::base {

inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace orvel::base
