// Builds a channel's wavetables at load from its waveform kind and spectral patch bytes.
#pragma once

#include <cstdint>

struct SpectralWork;
struct WaveTableBank;

// Sum of six Gaussian formant bumps and a weak low-frequency term, for a frequency in Hz.
double formantWeight(double frequency);

// Raw amplitude of harmonic i (1..31) of the spectral kind (0, 1, 2 or 7).
double harmonicProfile(int kind, int i);

// Clears the bank, then builds it from bytes 54 (waveform kind) and 57..60 of the
// channel's stored patch row. Main thread, at load.
void buildChannelTables(WaveTableBank& bank, const std::uint8_t* patchRow, SpectralWork& work);
