// Spectral wavetables: Gaussian bands around each harmonic, random phases, one inverse
// FFT of the whole table length (a seamless loop with a wide, chorus-like sound).
#pragma once

#include <complex>
#include <cstdint>
#include <memory>

#include <kissfft/kissfft.hh>  // Debian libkissfft-dev, header-only C++ class

#include "common/constants.h"
#include "common/zeroed_allocation.h"

namespace tessera {

class Random;

// The inverse FFT of a table length, unscaled. Its transform is const and, for this
// power-of-two length (radix-4 and radix-2 passes only, never the generic pass with its
// scratch buffer), reads nothing but its twiddles: the work areas of several threads may
// share one plan.
using SpectralFft = kissfft<double>;

// The scratch space of one table generation at a time. The large arrays have no
// initialisers and are written in full before each generation reads them; in a zeroed
// record (see ZeroedAllocation) the work area of a build that never runs stays unwritten.
struct SpectralWork : ZeroedAllocation {
    static constexpr int kPoints = kTableCapacity;  // table length and FFT size
    static constexpr int kHarmonics = 32;           // slots; harmonics 1..31 are used

    std::int32_t pointCount = kPoints;
    std::int32_t harmonicCount = kHarmonics;
    float amplitudes[kHarmonics] = {};  // written by the caller before each generation
    float magnitudes[kPoints / 2];
    float phases[kPoints / 2];
    // FFT input and output. In unions, because std::complex's constructor would write them.
    union {
        std::complex<double> spectrum[kPoints];
    };
    union {
        std::complex<double> signal[kPoints];
    };
    const SpectralFft* fftPlan = nullptr;  // inverse, unscaled, kPoints points; set before a build

    SpectralWork();
    explicit SpectralWork(const SpectralFft& plan);

    // Hands back the memory of the arrays (zero again, as when new): for a work area that
    // builds nothing until the next load. Every build writes them before reading them.
    void releaseArrays();
};

// A plan for SpectralWork: kissfft's inverse transform of kPoints points.
SpectralFft makeSpectralFft();

// Stretched position of harmonic i: i ((i - 1) 0.1 + 1).
double harmonicPosition(int i);

// One bin of the FFT input: (magnitude cos phase, magnitude sin phase), the same value,
// zero signs included, as those two products with the libm cos and sin.
std::complex<double> spectrumBin(float magnitude, float phase);

// The numbers one spectral table draws: one phase per bin below half the table length.
inline constexpr int kSpectralTableDraws = SpectralWork::kPoints / 2;

// Fills 131072 output samples from work.amplitudes[1..31]. Draws exactly kSpectralTableDraws
// numbers.
void generateSpectralTable(SpectralWork& work, float baseFrequency, float bandwidthCents,
                           float bandwidthExponent, float harmonicStretch, float* output, Random& random);

}  // namespace tessera
