// Deterministic height maps for the benchmark: the same kind, side and seed
// give the same floats on every machine.
#ifndef TORVIK_BENCH_TERRAIN_H
#define TORVIK_BENCH_TERRAIN_H

#include <cstdint>
#include <string>
#include <vector>

// "terrain": fractal relief (diamond-square midpoint displacement, a 1/f^2
// power spectrum like real land), in [0, 1] on the same scale at every size.
// "rough": white noise, uniform in [0, 1): the worst case for compression.
// "flat": every value 0.5.
// "metres": the terrain as heights from 100 m to 2500 m, so that every
// element is out of range and warns.
// Returns side * side floats, row-major; an empty vector for an unknown kind.
std::vector<float> make_heights(const std::string &kind, uint32_t side, uint64_t seed);

// Writes values as the raw little-endian input torvik reads; returns 1, or 0
// after printing why not.
int write_raw(const std::string &path, const std::vector<float> &values);

#endif
