#pragma once
// What one evaluation may spend: a configuration comes from outside, and
// loading it must end within bounded time and memory whatever it holds.

#include <cstdint>

namespace orvel::cue {

// A value that would pass a limit becomes an error naming that limit,
// positioned where it was reached; evaluation goes on with the rest.
struct Limits {
  // Work units: every vertex evaluated (field, list element, alternative)
  // and every iteration of a comprehension's `for` clause counts one, every
  // value a comprehension yields three and every element of a list that an
  // operation builds four; a vertex more than 256 levels deep counts one
  // more for every 64 levels past that. About three times what 50 000
  // checks against the schema take (1.4 to 1.5 million); most hostile
  // inputs known spend it in about a second and under 200 MiB, but an
  // embedding nested a thousand levels deep still takes about ten seconds.
  int64_t eval_budget = 4'000'000;
  // Bytes of the strings and bytes values evaluation builds, all of them
  // together (the source's own literals are not counted).
  int64_t built_bytes = int64_t{256} << 20;
  // The longest string or bytes value, in bytes.
  int64_t max_string_bytes = int64_t{16} << 20;
  // The most elements a list may have.
  int64_t max_list_length = int64_t{1} << 20;
};

}  // namespace orvel::cue
