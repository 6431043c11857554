#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmd/orvel/entry.h"

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // A fixed threshold: blocks of a MiB and more (a snapshot's text, the
  // store's buffers) are mapped on their own and go back to the system when
  // freed, instead of the threshold rising to their size and leaving them
  // in the heap for good.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Arenas by the CPUs this process may run on, not the machine's: each
  // check thread would otherwise get one of up to eight per machine CPU,
  // and each keeps its own free memory resident (about 0.4 MiB a thread at
  // 50 000 services), while no more threads than CPUs allocate at once.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    ::mallopt(M_ARENA_MAX, 2 * std::max(CPU_COUNT(&cpus), 1));
  }
#endif
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return orvel::cmd::Main(args);
}
