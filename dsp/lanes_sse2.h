// Lanes for the lockstep kernels: several independent units (oscillators, filters) advance
// together, one per lane, each lane doing the IEEE operations of the scalar code (add, sub,
// mul, compare, conversions; no fused multiply-add, no approximate reciprocal), so that every
// lane gives the scalar result bit for bit. A lane holds a double; where the scalar code
// stores a float, the lane holds that float's value exactly and rounds (roundToFloat) at the
// same point. Where the scalar code adds two floats in double and rounds the sum, a float
// lane adds them directly (Floats below): the result is the same.
//
// A kernel is a template over a lane set, instantiated in a source file of its own for each
// set (NAME_sse2.cpp, NAME_avx2.cpp, ...), which the build compiles for that instruction set;
// only the kernel's entry point, taking and returning plain memory, is called from outside,
// so no vector crosses a call between code built for different processors. The engine uses
// the widest set the processor has (lane_set.h); the tests run every available set against
// the scalar code. This file: two lanes in an SSE2 register, for any x86-64; the other sets
// (lanes_avx2.h, ...) offer the same operations.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "common/random.h"
#include "dsp/lane_set.h"

namespace tessera {

struct Sse2Lanes {
    static constexpr int kWidth = laneWidth(LaneSet::Sse2);
    using Doubles = __m128d;

    static Doubles load(const double* p) { return _mm_load_pd(p); }
    static void store(double* p, Doubles v) { _mm_store_pd(p, v); }
    static Doubles loadUnaligned(const double* p) { return _mm_loadu_pd(p); }
    static void storeUnaligned(double* p, Doubles v) { _mm_storeu_pd(p, v); }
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
    static bool any(Doubles mask) { return _mm_movemask_pd(mask) != 0; }
    // Whether some lane holds a value v with 0 < |v| < limit.
    static bool anyNonzeroBelow(Doubles v, double limit) {
        const Doubles magnitude = _mm_andnot_pd(_mm_set1_pd(-0.0), v);
        return any(_mm_and_pd(_mm_cmplt_pd(magnitude, _mm_set1_pd(limit)),
                              _mm_cmpgt_pd(magnitude, _mm_setzero_pd())));
    }
    // Lane j takes the float at byte address base + 4 x (offset[j] + int(position_j)),
    // widened; the position is truncated toward zero, as the scalar int(x).
    static Doubles gather(std::uintptr_t base, const std::int32_t* offset, Doubles position) {
        alignas(16) std::int32_t index[4];
        const __m128i offsets = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(offset));
        _mm_store_si128(reinterpret_cast<__m128i*>(index),
                        _mm_add_epi32(_mm_cvttpd_epi32(position), offsets));
        return _mm_setr_pd(floatAt(base, index[0]), floatAt(base, index[1]));
    }
    static float floatAt(std::uintptr_t base, std::int32_t index) {
        return *reinterpret_cast<const float*>(base + std::uintptr_t(std::intptr_t(index) * 4));
    }
    // Lane j takes rows[j][n], widened; and the inverse, rounding each lane to float.
    static Doubles loadColumn(const float* const* rows, int n) { return _mm_setr_pd(rows[0][n], rows[1][n]); }
    static void storeColumn(float* const* rows, int n, Doubles v) {
        alignas(16) double lane[kWidth];
        _mm_store_pd(lane, v);
        rows[0][n] = float(lane[0]);
        rows[1][n] = float(lane[1]);
    }
    // kWidth consecutive floats widened to doubles, and back with rounding.
    static Doubles loadFloats(const float* p) {
        return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    }
    static void storeFloats(float* p, Doubles v) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps(v)));
    }
    // Turns rows r[0..1] (row s = the lanes at step s) into columns (column j = lane j's steps).
    static void transpose(Doubles* r) {
        const Doubles lo = _mm_unpacklo_pd(r[0], r[1]);
        const Doubles hi = _mm_unpackhi_pd(r[0], r[1]);
        r[0] = lo;
        r[1] = hi;
    }

    // The same lanes as floats, in the low kWidth elements of a register. Adding two floats
    // gives exactly the float that the scalar code gets by widening them, adding in double
    // and rounding: double has more than twice the float's precision, so that double
    // rounding is innocuous (Figueroa, 1995).
    using Floats = __m128;
    static Floats loadFloatLanes(const float* p) {
        return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    }
    static void storeFloatLanes(float* p, Floats v) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(v));
    }
    static Floats broadcastFloat(float x) { return _mm_set1_ps(x); }
    static Floats atLeast(Floats a, Floats b) { return _mm_cmpge_ps(a, b); }
    static Floats onlyWhere(Floats mask, Floats v) { return _mm_and_ps(mask, v); }
    // The bits of a or b (for bit sets kept in floats).
    static Floats either(Floats a, Floats b) { return _mm_or_ps(a, b); }
    static Doubles widen(Floats v) { return _mm_cvtps_pd(v); }
    // Each lane rounded to float: float(x) of the scalar code, kept as a float.
    static Floats narrow(Doubles v) { return _mm_cvtpd_ps(v); }

    // One random seed (common/random.h) per lane, in the low half of a 64-bit lane.
    using Seeds = __m128i;
    static Seeds loadSeeds(const std::uint64_t* p) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
    }
    // Lanes where mask is all ones draw: seed x kRandomMultiplier (the low half of the 64-bit
    // product is the wrapped 32-bit product); the others keep their seed.
    static Seeds drawWhere(Doubles mask, Seeds s) {
        const __m128i next = _mm_mul_epu32(s, _mm_set1_epi64x(kRandomMultiplier));
        const __m128i m = _mm_castpd_si128(mask);
        return _mm_or_si128(_mm_and_si128(m, next), _mm_andnot_si128(m, s));
    }
    // The value Random::next returns with each lane's seed: its low 23 bits / 2^23, formed
    // exactly as the float 1.bits (in [1, 2)) minus 1.
    static Floats randomValue(Seeds s) {
        const __m128i bits =
            _mm_or_si128(_mm_and_si128(s, _mm_set1_epi64x(0x7FFFFF)), _mm_set1_epi64x(0x3F800000));
        const __m128i packed = _mm_shuffle_epi32(bits, _MM_SHUFFLE(3, 1, 2, 0));  // low halves to lanes 0, 1
        return _mm_sub_ps(_mm_castsi128_ps(packed), _mm_set1_ps(1.0f));
    }
};

}  // namespace tessera
