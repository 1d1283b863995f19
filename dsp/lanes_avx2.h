// Four lanes in an AVX register, for processors with AVX2: the operations of Sse2Lanes
// (lanes_sse2.h). Only for source files compiled for AVX2 (the build gives files named
// *_avx2.cpp the flag).
#pragma once

#ifndef __AVX2__
#error "lanes_avx2.h needs a source file compiled for AVX2"
#endif

#include <immintrin.h>

#include <cstdint>

#include "common/random.h"
#include "dsp/lane_set.h"
#include "dsp/lanes_sse2.h"

namespace tessera {

// Four lanes per Doubles register; the Floats hold the same four lanes in a whole 128-bit
// register.
struct Avx2Lanes {
    // loadColumn, gather and randomValue spell out four lanes, so this width must be four.
    static constexpr int kWidth = laneWidth(LaneSet::Avx2);
    using Doubles = __m256d;

    // Needs 32-byte addresses; the 64-byte aligned CombLanes arrays give them, with group g
    // starting 32g bytes in.
    static Doubles load(const double* p) { return _mm256_load_pd(p); }
    static void store(double* p, Doubles v) { _mm256_store_pd(p, v); }
    static Doubles loadUnaligned(const double* p) { return _mm256_loadu_pd(p); }
    static void storeUnaligned(double* p, Doubles v) { _mm256_storeu_pd(p, v); }
    static Doubles broadcast(double x) { return _mm256_set1_pd(x); }
    static Doubles roundToFloat(Doubles v) { return _mm256_cvtps_pd(_mm256_cvtpd_ps(v)); }
    // Blends by each mask lane's sign bit (a where set, b otherwise), which equals the Sse2Lanes
    // and/andnot for masks that are all ones or zero.
    static Doubles select(Doubles mask, Doubles a, Doubles b) { return _mm256_blendv_pd(b, a, mask); }
    static Doubles atLeast(Doubles a, Doubles b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
    static Doubles onlyWhere(Doubles mask, Doubles v) { return _mm256_and_pd(mask, v); }
    static bool any(Doubles mask) { return _mm256_movemask_pd(mask) != 0; }
    static bool anyNonzeroBelow(Doubles v, double limit) {
        // Clearing the sign bit gives |v|, and the ordered compares never count a NaN lane. With
        // limit 1e-30, -1e-40 counts but 0 does not.
        const Doubles magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
        return any(_mm256_and_pd(_mm256_cmp_pd(magnitude, _mm256_set1_pd(limit), _CMP_LT_OQ),
                                 _mm256_cmp_pd(magnitude, _mm256_setzero_pd(), _CMP_GT_OQ)));
    }
    // The indices go through memory and are read back one by one (volatile, so that the
    // compiler keeps them plain loads): cheaper than extracting them from the register.
    static Doubles gather(std::uintptr_t base, const std::int32_t* offset, Doubles position) {
        alignas(16) std::int32_t index[4];
        // An aligned load of four offsets, so offset must be 16-byte aligned.
        const __m128i offsets = _mm_load_si128(reinterpret_cast<const __m128i*>(offset));
        _mm_store_si128(reinterpret_cast<__m128i*>(index),
                        _mm_add_epi32(_mm256_cvttpd_epi32(position), offsets));
        const volatile std::int32_t* read = index;
        return _mm256_cvtps_pd(
            _mm_setr_ps(Sse2Lanes::floatAt(base, read[0]), Sse2Lanes::floatAt(base, read[1]),
                        Sse2Lanes::floatAt(base, read[2]), Sse2Lanes::floatAt(base, read[3])));
    }
    static Doubles loadColumn(const float* const* rows, int n) {
        return _mm256_cvtps_pd(_mm_setr_ps(rows[0][n], rows[1][n], rows[2][n], rows[3][n]));
    }
    // Rounds the four lanes to float in one conversion, then writes lane j to rows[j][n].
    static void storeColumn(float* const* rows, int n, Doubles v) {
        alignas(16) float lane[kWidth];
        _mm_store_ps(lane, _mm256_cvtpd_ps(v));
        for (int j = 0; j < kWidth; ++j) rows[j][n] = lane[j];
    }
    static Doubles loadFloats(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
    static void storeFloats(float* p, Doubles v) { _mm_storeu_ps(p, _mm256_cvtpd_ps(v)); }
    static void transpose(Doubles* r) {
        const Doubles t0 = _mm256_unpacklo_pd(r[0], r[1]);  // r00 r10 r02 r12
        const Doubles t1 = _mm256_unpackhi_pd(r[0], r[1]);  // r01 r11 r03 r13
        const Doubles t2 = _mm256_unpacklo_pd(r[2], r[3]);  // r20 r30 r22 r32
        const Doubles t3 = _mm256_unpackhi_pd(r[2], r[3]);  // r21 r31 r23 r33
        // Selector 0x20 joins the operands' low 128-bit halves and 0x31 their high halves, so r[0]
        // becomes r00 r10 r20 r30 and r[2] becomes r02 r12 r22 r32.
        r[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
        r[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
        r[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
        r[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
    }

    using Floats = __m128;
    // Aligned 16-byte accesses: written[t] + 4g lies 32t + 16g bytes past a 64-byte boundary.
    static Floats loadFloatLanes(const float* p) { return _mm_load_ps(p); }
    static void storeFloatLanes(float* p, Floats v) { _mm_store_ps(p, v); }
    static Floats broadcastFloat(float x) { return _mm_set1_ps(x); }
    static Floats atLeast(Floats a, Floats b) { return _mm_cmpge_ps(a, b); }
    static Floats onlyWhere(Floats mask, Floats v) { return _mm_and_ps(mask, v); }
    static Floats either(Floats a, Floats b) { return _mm_or_ps(a, b); }
    static Doubles widen(Floats v) { return _mm256_cvtps_pd(v); }
    static Floats narrow(Doubles v) { return _mm256_cvtpd_ps(v); }

    using Seeds = __m256i;
    static Seeds loadSeeds(const std::uint64_t* p) {
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
    }
    static Seeds drawWhere(Doubles mask, Seeds s) {
        // mul_epu32 multiplies the low 32 bits of each 64-bit lane into a 64-bit product. Its high
        // half is read neither by the next draw nor by randomValue's 23-bit mask.
        const __m256i next = _mm256_mul_epu32(s, _mm256_set1_epi64x(kRandomMultiplier));
        return _mm256_castpd_si256(_mm256_blendv_pd(_mm256_castsi256_pd(s), _mm256_castsi256_pd(next), mask));
    }
    static Floats randomValue(Seeds s) {
        const __m256i bits = _mm256_or_si256(_mm256_and_si256(s, _mm256_set1_epi64x(0x7FFFFF)),
                                             _mm256_set1_epi64x(0x3F800000));
        // Indices 0, 2, 4, 6 gather each 64-bit lane's low 32-bit half into the low 128 bits: lane
        // 2's value, element 4, lands in element 2.
        const __m256i packed = _mm256_permutevar8x32_epi32(bits, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
        // Exact: low bits 0x400000 give 1.5, then 0.5.
        return _mm_sub_ps(_mm_castsi128_ps(_mm256_castsi256_si128(packed)), _mm_set1_ps(1.0f));
    }
};

}  // namespace tessera
