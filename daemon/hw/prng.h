// A small, fast random source for counting noise (emulator, simulator).
// Not for anything that needs to be unpredictable.
#pragma once

#include <cmath>
#include <cstdint>

struct prng_t {
  uint64_t s;
};

inline void prng_seed(prng_t* r, uint64_t seed) { r->s = seed ? seed : 0x9E3779B97F4A7C15ull; }

// splitmix64: every seed gives a full-period, well-mixed sequence.
inline uint64_t prng_next(prng_t* r) {
  uint64_t z = (r->s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Uniform in [0, 1).
inline double prng_uniform(prng_t* r) { return (double)(prng_next(r) >> 11) * 0x1.0p-53; }

// A Poisson-distributed count with the given mean: exact for small means,
// the normal approximation (well within counting noise) above 30.
inline int64_t prng_poisson(prng_t* r, double mean) {
  if (!(mean > 0)) return 0;
  if (mean < 30) {
    double limit = std::exp(-mean), p = 1.0;
    int64_t k = -1;
    do {
      ++k;
      p *= prng_uniform(r);
    } while (p > limit);
    return k;
  }
  double u1 = prng_uniform(r), u2 = prng_uniform(r);
  if (u1 < 1e-300) u1 = 1e-300;
  double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
  double k = std::floor(mean + std::sqrt(mean) * z + 0.5);
  return k < 0 ? 0 : (int64_t)k;
}
