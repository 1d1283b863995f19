// Lanes of doubles for the lockstep kernels: several independent units (oscillators,
// filters) advance together, one per lane, each lane doing exactly the IEEE operations of
// the scalar code (add, sub, mul, compare, conversions; no fused multiply-add, no
// approximate reciprocal), so every lane gives the scalar result bit for bit.
//
// A kernel is a template over one of the two lane sets below, instantiated in a plain
// function for Sse2Lanes and in a [[gnu::target("avx2"), gnu::flatten]] function for
// Avx2Lanes; flatten inlines the AVX2 helpers into the AVX2 function, so nothing built
// for AVX2 runs on a processor without it. The engine uses the widest set the processor
// has; the tests run every available set against the scalar code.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "dsp/lane_set.h"

// Two lanes in an SSE2 register: runs on any x86-64.
struct Sse2Lanes {
    static constexpr int kWidth = 2;
    using Doubles = __m128d;

    static Doubles load(const double* p) { return _mm_load_pd(p); }
    static void store(double* p, Doubles v) { _mm_store_pd(p, v); }
    static Doubles broadcast(double x) { return _mm_set1_pd(x); }
    // Rounds each lane to float and widens it back: float(x) of the scalar code.
    static Doubles roundToFloat(Doubles v) { return _mm_cvtps_pd(_mm_cvtpd_ps(v)); }
    // Lane j is a where mask lane j is all ones, b where it is zero.
    static Doubles select(Doubles mask, Doubles a, Doubles b) {
        return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b));
    }
    static Doubles atLeast(Doubles a, Doubles b) { return _mm_cmpge_pd(a, b); }
    // v where mask lane j is all ones, +0 where it is zero.
    static Doubles onlyWhere(Doubles mask, Doubles v) { return _mm_and_pd(mask, v); }
    // The bits of a or b (for masks and bit sets kept in doubles).
    static Doubles either(Doubles a, Doubles b) { return _mm_or_pd(a, b); }
    static bool any(Doubles mask) { return _mm_movemask_pd(mask) != 0; }
    // Lane j takes the float at base + 4 x (offset[j] + int(position_j)) bytes, widened to
    // double; the position is truncated toward zero as the scalar int(x) does.
    static Doubles gather(std::uintptr_t base, const std::int32_t* offset, Doubles position) {
        alignas(16) std::int32_t index[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(index),
                        _mm_add_epi32(_mm_cvttpd_epi32(position), _mm_loadl_epi64(reinterpret_cast<const __m128i*>(offset))));
        return _mm_setr_pd(floatAt(base, index[0]), floatAt(base, index[1]));
    }
    static float floatAt(std::uintptr_t base, std::int32_t index) {
        return *reinterpret_cast<const float*>(base + std::uintptr_t(std::intptr_t(index) * 4));
    }
    // Lane j takes rows[j][n], widened; and the inverse, rounding each lane to float.
    static Doubles loadColumn(const float* const* rows, int n) {
        return _mm_setr_pd(rows[0][n], rows[1][n]);
    }
    static void storeColumn(float* const* rows, int n, Doubles v) {
        alignas(16) double lane[kWidth];
        _mm_store_pd(lane, v);
        rows[0][n] = float(lane[0]);
        rows[1][n] = float(lane[1]);
    }
    // kWidth consecutive floats widened to doubles, and back with rounding.
    static Doubles loadFloats(const float* p) {
        return _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p))));
    }
    static void storeFloats(float* p, Doubles v) {
        _mm_store_sd(reinterpret_cast<double*>(p), _mm_castps_pd(_mm_cvtpd_ps(v)));
    }
    // Turns rows r[0..1] (row s = lanes at step s) into columns (column j = lane j's steps).
    static void transpose(Doubles* r) {
        const Doubles lo = _mm_unpacklo_pd(r[0], r[1]);
        const Doubles hi = _mm_unpackhi_pd(r[0], r[1]);
        r[0] = lo;
        r[1] = hi;
    }
};

// Four lanes in an AVX register.
struct Avx2Lanes {
    static constexpr int kWidth = 4;
    using Doubles = __m256d;

    [[gnu::target("avx2")]] static Doubles load(const double* p) { return _mm256_load_pd(p); }
    [[gnu::target("avx2")]] static void store(double* p, Doubles v) { _mm256_store_pd(p, v); }
    [[gnu::target("avx2")]] static Doubles broadcast(double x) { return _mm256_set1_pd(x); }
    [[gnu::target("avx2")]] static Doubles roundToFloat(Doubles v) {
        return _mm256_cvtps_pd(_mm256_cvtpd_ps(v));
    }
    [[gnu::target("avx2")]] static Doubles select(Doubles mask, Doubles a, Doubles b) {
        return _mm256_blendv_pd(b, a, mask);
    }
    [[gnu::target("avx2")]] static Doubles atLeast(Doubles a, Doubles b) {
        return _mm256_cmp_pd(a, b, _CMP_GE_OQ);
    }
    [[gnu::target("avx2")]] static Doubles onlyWhere(Doubles mask, Doubles v) { return _mm256_and_pd(mask, v); }
    [[gnu::target("avx2")]] static Doubles either(Doubles a, Doubles b) { return _mm256_or_pd(a, b); }
    [[gnu::target("avx2")]] static bool any(Doubles mask) { return _mm256_movemask_pd(mask) != 0; }
    [[gnu::target("avx2")]] static Doubles gather(std::uintptr_t base, const std::int32_t* offset,
                                                  Doubles position) {
        alignas(16) std::int32_t index[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(index),
                        _mm_add_epi32(_mm256_cvttpd_epi32(position),
                                      _mm_load_si128(reinterpret_cast<const __m128i*>(offset))));
        const volatile std::int32_t* read = index;
        return _mm256_cvtps_pd(_mm_setr_ps(Sse2Lanes::floatAt(base, read[0]), Sse2Lanes::floatAt(base, read[1]),
                                           Sse2Lanes::floatAt(base, read[2]), Sse2Lanes::floatAt(base, read[3])));
    }
    [[gnu::target("avx2")]] static Doubles loadColumn(const float* const* rows, int n) {
        return _mm256_cvtps_pd(_mm_setr_ps(rows[0][n], rows[1][n], rows[2][n], rows[3][n]));
    }
    [[gnu::target("avx2")]] static void storeColumn(float* const* rows, int n, Doubles v) {
        alignas(16) float lane[kWidth];
        _mm_store_ps(lane, _mm256_cvtpd_ps(v));
        for (int j = 0; j < kWidth; ++j) rows[j][n] = lane[j];
    }
    [[gnu::target("avx2")]] static Doubles loadFloats(const float* p) {
        return _mm256_cvtps_pd(_mm_loadu_ps(p));
    }
    [[gnu::target("avx2")]] static void storeFloats(float* p, Doubles v) {
        _mm_storeu_ps(p, _mm256_cvtpd_ps(v));
    }
    [[gnu::target("avx2")]] static void transpose(Doubles* r) {
        const Doubles t0 = _mm256_unpacklo_pd(r[0], r[1]);  // r00 r10 r02 r12
        const Doubles t1 = _mm256_unpackhi_pd(r[0], r[1]);  // r01 r11 r03 r13
        const Doubles t2 = _mm256_unpacklo_pd(r[2], r[3]);  // r20 r30 r22 r32
        const Doubles t3 = _mm256_unpackhi_pd(r[2], r[3]);  // r21 r31 r23 r33
        r[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
        r[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
        r[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
        r[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
    }
};
