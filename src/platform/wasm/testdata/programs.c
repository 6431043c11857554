// Varied C for differential tests: each exported function folds its work into
// one number that must equal the natively compiled result.
#include <stdint.h>

typedef struct {
  int32_t key;
  double weight;
  char tag[12];
} Item;

// Shared scratch storage. sort_items refills all 64 entries before it reads any, so one call does
// not affect the next.
static Item items[64];

static uint32_t mix(uint32_t h, uint32_t v) { return (h ^ v) * 16777619u; }

// Insertion sort over structs: struct copies and loads at offsets.
uint32_t sort_items(int32_t seed) {
  uint32_t x = (uint32_t)seed * 2654435761u + 1;
  for (int i = 0; i < 64; ++i) {
    x = x * 1103515245u + 12345u;
    // x >> 8 lies in 0 to 16777215, so keys run from -4194304 to 12582911 and the sort has to
    // compare them as signed numbers.
    items[i].key = (int32_t)(x >> 8) - (1 << 22);
    items[i].weight = (double)items[i].key / 7.0;
    for (int k = 0; k < 11; ++k) items[i].tag[k] = (char)('a' + (x >> (k % 24)) % 26);
    items[i].tag[11] = 0;
  }
  for (int i = 1; i < 64; ++i) {
    Item cur = items[i];
    int j = i - 1;
    // The strict comparison leaves equal keys in their original order. When cur is the smallest so
    // far, j ends at -1 and cur goes to index 0.
    while (j >= 0 && items[j].key > cur.key) {
      items[j + 1] = items[j];
      --j;
    }
    items[j + 1] = cur;
  }
  uint32_t h = 2166136261u;
  for (int i = 0; i < 64; ++i) {
    h = mix(h, (uint32_t)items[i].key);
    // The cast goes through int64_t because weights can be negative, and converting a negative
    // double straight to an unsigned type is undefined in C. Hashing field by field also keeps
    // padding bytes out of the result.
    h = mix(h, (uint32_t)(int64_t)(items[i].weight * 1000.0));
    h = mix(h, (uint32_t)items[i].tag[i % 11]);
  }
  return h;
}

// A switch dense enough to become a jump table.
static int32_t step(int32_t state, int32_t input) {
  // The remainder is negative when the sum is, so those inputs reach default together with
  // remainder 10: state -6 with input 0 gives -42 % 11 = -9.
  switch ((state * 7 + input) % 11) {
    case 0: return state + 1;
    case 1: return state * 3;
    case 2: return state - input;
    case 3: return state ^ 0x55;
    case 4: return state / (input | 1);
    case 5: return state % 97;
    case 6: return -state;
    case 7: return state << 2;
    case 8: return state >> 1;
    case 9: return state + input * input;
    default: return 17;
  }
}

uint32_t state_machine(int32_t n) {
  int32_t s = 1;
  uint32_t h = 0;
  for (int32_t i = 0; i < n; ++i) {
    s = step(s, i & 15);
    // Holding s within a million either way keeps the products in step inside int32_t.
    if (s > 1000000 || s < -1000000) s = i;
    h = mix(h, (uint32_t)s);
  }
  return h;
}

// Calls through a table of function pointers.
typedef int64_t (*Op)(int64_t, int64_t);
static int64_t op_add(int64_t a, int64_t b) { return (int64_t)((uint64_t)a + (uint64_t)b); }
static int64_t op_mul(int64_t a, int64_t b) { return (int64_t)((uint64_t)a * (uint64_t)b); }
// Zero would trap, and -1 would overflow for the smallest int64_t, so both return a unchanged.
static int64_t op_div(int64_t a, int64_t b) { return b == 0 || b == -1 ? a : a / b; }
static int64_t op_rot(int64_t a, int64_t b) {
  uint64_t u = (uint64_t)a;
  unsigned r = (unsigned)(b & 63);
  // A rotation by 0 is handled apart because shifting a 64-bit value by 64 is undefined.
  return (int64_t)(r ? (u << r) | (u >> (64 - r)) : u);
}
static Op ops[4] = {op_add, op_mul, op_div, op_rot};

uint64_t indirect(int32_t n) {
  int64_t acc = 0x123456789abcdefLL;
  for (int32_t i = 0; i < n; ++i) acc = ops[(acc ^ i) & 3](acc, (int64_t)((uint64_t)i * 0x9e3779b97f4a7c15ULL));
  return (uint64_t)acc;
}

static uint64_t ackermann(uint64_t m, uint64_t n) {
  if (m == 0) return n + 1;
  if (n == 0) return ackermann(m - 1, 1);
  return ackermann(m - 1, ackermann(m, n - 1));
}

// n must not be negative. The % 5 keeps the second, exponentially growing call small: for n = 7
// the parts are 17 and 29, giving 17029.
uint64_t recursion(int32_t n) { return ackermann(2, (uint64_t)n) * 1000 + ackermann(3, (uint64_t)(n % 5)); }

// Floating point: series, conversions, comparisons with signed zeros.
uint64_t floats(int32_t n) {
  double sum = 0.0, prod = 1.0;
  float f = 0.5f;
  uint64_t h = 0;
  for (int32_t i = 1; i <= n; ++i) {
    double term = (i % 2 ? 1.0 : -1.0) / (2.0 * i - 1.0);
    sum += term;
    prod *= 1.0 + 1.0 / (double)(i * i);
    f = f * 1.0001f + (float)i / 3.0f;
    // This is negative zero, which compares equal to 0.0, so the next line adds 1 in every round.
    double neg_zero = -0.0 * (double)i;
    h = h * 31 + (uint64_t)(int64_t)(sum * 1e9) + (neg_zero == 0.0 ? 1 : 0) + (uint64_t)(f > 100.0f);
    h ^= (uint64_t)(uint32_t)(int32_t)(prod * 1000.0);
    h += (uint64_t)(f < 0.0f ? 0 : (uint32_t)f);
  }
  union {
    double d;
    uint64_t u;
  } bits = {sum};
  return h ^ bits.u;
}

// 64-bit arithmetic with signed and unsigned division and shifts.
uint64_t wide(int32_t n) {
  uint64_t a = 0xfedcba9876543210ULL, b = 0x0123456789abcdefULL;
  int64_t s = -1;
  for (int32_t i = 0; i < n; ++i) {
    a = a * 6364136223846793005ULL + 1442695040888963407ULL;
    b ^= a >> (i & 63);
    s = (int64_t)((uint64_t)s * 3u - (a % 1000) + b / (uint64_t)(i + 1));
    // Division rounds toward zero while the shift rounds down: for s = -1 the two terms are 0 and
    // -1.
    s = s / 2 + (s >> 7);
    if ((uint64_t)s > a) b += (uint64_t)(s % 12345);
  }
  return a ^ b ^ (uint64_t)s;
}

// Byte strings: copying, searching and counting in linear memory.
static char text[4096];

uint32_t strings(int32_t n) {
  static const char words[][8] = {"alpha", "beta", "gamma", "delta", "eps"};
  int len = 0;
  for (int32_t i = 0; i < n && len < 4000; ++i) {
    const char* w = words[(i * 7) % 5];
    // Both loops stop at 4000 and one space may follow, so len is at most 4001 and fits text and
    // copy.
    for (int k = 0; w[k] && len < 4000; ++k) text[len++] = w[k];
    text[len++] = ' ';
  }
  uint32_t count_a = 0, h = 0;
  for (int i = 0; i < len; ++i) {
    if (text[i] == 'a') ++count_a;
    if (i + 4 < len && text[i] == 'g' && text[i + 1] == 'a' && text[i + 2] == 'm') h = mix(h, (uint32_t)i);
  }
  char copy[4096];
  for (int i = 0; i < len; ++i) copy[i] = text[len - 1 - i];
  for (int i = 0; i < len; ++i) h = mix(h, (uint32_t)(unsigned char)copy[i]);
  return h ^ (count_a << 20) ^ (uint32_t)len;
}
