// Spectral wavetables: Gaussian bands around each harmonic, random phases, one inverse
// FFT of the whole table length (a seamless loop with a wide, chorus-like sound).
#pragma once

#include <complex>
#include <cstdint>
#include <memory>

#include <kissfft/kissfft.hh>  // Debian libkissfft-dev, header-only C++ class

#include "common/constants.h"

namespace tessera {

class Random;

struct SpectralWork {
    static constexpr int kPoints = kTableCapacity;  // table length and FFT size
    static constexpr int kHarmonics = 32;           // slots; harmonics 1..31 are used

    std::int32_t pointCount = kPoints;
    std::int32_t harmonicCount = kHarmonics;
    float amplitudes[kHarmonics] = {};  // written by the caller before each generation
    float magnitudes[kPoints / 2] = {};
    float phases[kPoints / 2] = {};
    std::complex<double> spectrum[kPoints];  // FFT input
    std::complex<double> signal[kPoints];    // FFT output
    kissfft<double> fftPlan;                 // inverse, unscaled, kPoints points

    SpectralWork();
};

// Stretched position of harmonic i: i ((i - 1) 0.1 + 1).
double harmonicPosition(int i);

// One bin of the FFT input: (magnitude cos phase, magnitude sin phase), the same value,
// zero signs included, as those two products with the libm cos and sin.
std::complex<double> spectrumBin(float magnitude, float phase);

// Fills 131072 output samples from work.amplitudes[1..31]. Draws exactly 65536 numbers.
void generateSpectralTable(SpectralWork& work, float baseFrequency, float bandwidthCents,
                           float bandwidthExponent, float harmonicStretch, float* output, Random& random);

}  // namespace tessera
