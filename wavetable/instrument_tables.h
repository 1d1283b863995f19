// Builds a channel's wavetables at load from its waveform kind and spectral patch bytes.
#pragma once

#include <cstdint>

#include "common/patch_layout.h"

namespace tessera {

class Random;
struct SpectralWork;
struct WaveTableBank;

// Sum of six Gaussian formant bumps and a weak low-frequency term, for a frequency in Hz.
double formantWeight(double frequency);

// Raw amplitude of harmonic i (1..31) of a spectral kind (0 for the other kinds).
double harmonicProfile(WaveformKind kind, int i);

// Writes work.amplitudes[1..31] for the spectral table of base frequency f (Hz): each
// profile amplitude a moved toward a * formantWeight(i f) by formantAmount (0..1).
void setSpectralAmplitudes(SpectralWork& work, WaveformKind kind, float baseFrequency, float formantAmount);

// Clears the bank, then builds it from the waveform kind and the spectral bytes (bandwidth,
// its exponent, stretch, formant) of the channel's stored patch row, drawing from the
// engine's generator. At load.
void buildChannelTables(WaveTableBank& bank, const std::uint8_t* patchRow, SpectralWork& work,
                        Random& random);

// The same build in parts, for builds on several threads: beginChannelTables, then every
// part. A part writes only its own tables, so the parts of all channels may run at once and
// in any order, each with a generator that starts where the parts before it (in channel
// order, then part order) leave it: part p draws tablePartDraws(row, p) numbers. Sine and
// random banks are one part; a spectral bank is one part per table; the other kinds have none.
int tablePartCount(const std::uint8_t* patchRow);
int tablePartDraws(const std::uint8_t* patchRow, int part);
// Clears the bank and sets what the whole build sets before its tables.
void beginChannelTables(WaveTableBank& bank, const std::uint8_t* patchRow);
void buildTablePart(WaveTableBank& bank, const std::uint8_t* patchRow, int part, SpectralWork& work,
                    Random& random);

}  // namespace tessera
