/* CPU-bound 68000 test workloads: CRC-32, sorting, an unpacker and an
   integer mix. Freestanding, no library calls; the only multiplications are
   16 x 16 bit (MULU/MULS), no 32-bit division. */
#ifdef __m68k__
typedef unsigned long u32;
typedef unsigned short u16;
typedef unsigned char u8;
typedef long s32;
typedef short s16;
#else /* the host build that computes the expected results */
#include <stdint.h>
typedef uint32_t u32;
typedef uint16_t u16;
typedef uint8_t u8;
typedef int32_t s32;
typedef int16_t s16;
#endif

#define BUFFER_SIZE 4096
#define SORT_COUNT 600

static u8 buffer[BUFFER_SIZE];
static u8 packed[BUFFER_SIZE * 2];
static u8 unpacked[BUFFER_SIZE];
static u16 keys[SORT_COUNT];

/* 16 x 16 -> 32 bit signed multiply (the compiler would call a library
   routine for it). */
static inline s32 muls16(s16 a, s16 b) {
#ifdef __m68k__
  s32 r = a;
  __asm__("muls.w %1,%0" : "+d"(r) : "d"(b));
  return r;
#else
  return (s32)a * (s32)b;
#endif
}

static u32 xorshift(u32* s) {
  u32 x = *s;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *s = x;
  return x;
}

static void fill(u32 seed, u8* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = (u8)(xorshift(&seed) >> 11);
}

static u32 crc32(const u8* p, int n) {
  u32 crc = 0xFFFFFFFFul;
  for (int i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320ul & (0u - (crc & 1)));
  }
  return ~crc;
}

/* CRC-32 of 4096 pseudo-random bytes. */
u32 prog_crc32(void) {
  fill(0x2545F491ul, buffer, BUFFER_SIZE);
  return crc32(buffer, BUFFER_SIZE);
}

/* Shell sort of 600 words; returns a checksum of the order, or -1 when the
   result is not sorted. */
u32 prog_sort(void) {
  u32 seed = 0x9E3779B9ul;
  for (int i = 0; i < SORT_COUNT; ++i) keys[i] = (u16)xorshift(&seed);
  static const int gaps[] = {132, 57, 23, 10, 4, 1};
  for (int g = 0; g < 6; ++g) {
    const int gap = gaps[g];
    for (int i = gap; i < SORT_COUNT; ++i) {
      const u16 v = keys[i];
      int j = i;
      while (j >= gap && keys[j - gap] > v) {
        keys[j] = keys[j - gap];
        j -= gap;
      }
      keys[j] = v;
    }
  }
  u32 sum = 0;
  for (int i = 0; i < SORT_COUNT; ++i) {
    if (i && keys[i - 1] > keys[i]) return 0xFFFFFFFFul;
    sum = (sum << 3 | sum >> 29) ^ keys[i];
  }
  return sum;
}

/* Byte-oriented LZ packer and unpacker: a control byte, then either a literal
   run (control < 0x80: control + 1 bytes) or a match (length = control - 0x7D,
   3..130, then a 12-bit distance in two bytes). */
static int pack(const u8* in, int n, u8* out) {
  int o = 0, lit = 0, i = 0;
  while (i < n) {
    int best_len = 0, best_dist = 0;
    const int start = i > 4095 ? i - 4095 : 0;
    for (int j = i - 1; j >= start && i - j <= 64; --j) {
      int len = 0;
      while (i + len < n && len < 130 && in[j + len] == in[i + len]) ++len;
      if (len > best_len) {
        best_len = len;
        best_dist = i - j;
      }
    }
    if (best_len >= 3) {
      if (lit) {
        out[o++] = (u8)(lit - 1);
        for (int k = i - lit; k < i; ++k) out[o++] = in[k];
        lit = 0;
      }
      out[o++] = (u8)(best_len + 0x7D);
      out[o++] = (u8)(best_dist >> 8);
      out[o++] = (u8)best_dist;
      i += best_len;
    } else {
      ++lit;
      ++i;
      if (lit == 128) {
        out[o++] = 127;
        for (int k = i - lit; k < i; ++k) out[o++] = in[k];
        lit = 0;
      }
    }
  }
  if (lit) {
    out[o++] = (u8)(lit - 1);
    for (int k = n - lit; k < n; ++k) out[o++] = in[k];
  }
  return o;
}

static int unpack(const u8* in, int n, u8* out) {
  int i = 0, o = 0;
  while (i < n) {
    const int c = in[i++];
    if (c < 0x80) {
      for (int k = 0; k <= c; ++k) out[o++] = in[i++];
    } else {
      const int len = c - 0x7D;
      const int dist = (in[i] << 8) | in[i + 1];
      i += 2;
      for (int k = 0; k < len; ++k, ++o) out[o] = out[o - dist];
    }
  }
  return o;
}

/* Packs a compressible text-like buffer, unpacks it, and returns
   packed size << 16 | CRC-16-ish check, or -1 when the round trip differs. */
u32 prog_unpack(void) {
  static const char words[] = "duskwater sarvo dragon ship harbour lantern moor stone ";
  u32 seed = 12345;
  int n = 0;
  while (n < BUFFER_SIZE) {
    const int start = (int)(xorshift(&seed) & 31);
    const int len = 3 + (int)(xorshift(&seed) & 15);
    for (int k = 0; k < len && n < BUFFER_SIZE; ++k) buffer[n++] = (u8)words[(start + k) % 56];
  }
  const int p = pack(buffer, BUFFER_SIZE, packed);
  const int u = unpack(packed, p, unpacked);
  if (u != BUFFER_SIZE) return 0xFFFFFFFFul;
  for (int i = 0; i < BUFFER_SIZE; ++i)
    if (unpacked[i] != buffer[i]) return 0xFFFFFFFEul;
  return ((u32)p << 16) | (crc32(packed, p) & 0xFFFF);
}

/* Integer mix: a prime sieve, 16-bit multiply-accumulate, shifts and
   bit counting. */
u32 prog_mix(void) {
  u8* sieve = buffer;
  for (int i = 0; i < BUFFER_SIZE; ++i) sieve[i] = 1;
  int primes = 0;
  for (int i = 2; i < BUFFER_SIZE; ++i) {
    if (!sieve[i]) continue;
    ++primes;
    for (int j = i + i; j < BUFFER_SIZE; j += i) sieve[j] = 0;
  }
  u32 acc = 0;
  s16 a = 3, b = -7;
  for (int i = 0; i < 2000; ++i) {
    acc += (u32)muls16(a, b);
    a = (s16)(a + 13);
    b = (s16)(b ^ (a << 1));
  }
  u32 bits = 0, v = acc;
  for (int i = 0; i < 32; ++i) {
    bits += v & 1;
    v >>= 1;
  }
  return ((u32)primes << 20) ^ acc ^ (bits << 8);
}
