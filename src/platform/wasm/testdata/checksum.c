// CPU loops for the engine's benchmark, compiled both to WebAssembly and
// natively. Plain C that also compiles as C++.
#include <stdint.h>

uint32_t checksum(uint32_t n) {
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < n; ++i) {
    h = (h ^ i) * 16777619u;
    h ^= h >> 13;
  }
  return h;
}

static uint8_t composite[1 << 20];

// The number of primes below n (at most 2^20), by the sieve of Eratosthenes.
uint32_t primes(uint32_t n) {
  if (n > sizeof(composite)) n = sizeof(composite);
  for (uint32_t i = 0; i < n; ++i) composite[i] = 0;
  uint32_t count = 0;
  for (uint32_t i = 2; i < n; ++i) {
    if (composite[i]) continue;
    ++count;
    for (uint32_t j = i + i; j < n; j += i) composite[j] = 1;
  }
  return count;
}
