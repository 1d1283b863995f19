// Spectral table generator: Gaussian bands around the harmonics, a random phase per bin,
// and one inverse FFT over the whole table, so the table loops without a seam.
#include "wavetable/spectral.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "common/constants.h"
#include "common/random.h"

namespace tessera {

namespace {

constexpr int kHalf = SpectralWork::kPoints / 2;  // bins below half the table length

// Bands end where exp(-x^2) falls below about 4e-7: x^2 <= 14.71280603.
constexpr double kBandLimit = 14.71280603;

}  // namespace

// kissfft<double>(n, true) builds twiddles exp(+2 pi i k / n) (phinc = +2 acos(-1) / n for
// the inverse flag) and applies no 1/n factor anywhere in transform(): the result is the
// unscaled inverse DFT, signal[n] = sum_k spectrum[k] e^(+2 pi i k n / N), as needed here.
SpectralFft makeSpectralFft() { return SpectralFft(SpectralWork::kPoints, true); }

// The unions' arrays stay unwritten (a defaulted constructor would have to build them).
SpectralWork::SpectralWork() {}  // NOLINT(modernize-use-equals-default)
SpectralWork::SpectralWork(const SpectralFft& plan) : fftPlan(&plan) {}

void SpectralWork::releaseArrays() {
    auto* const first = reinterpret_cast<unsigned char*>(magnitudes);
    auto* const end = reinterpret_cast<unsigned char*>(signal + kPoints);
    rezeroRange(first, std::size_t(end - first));
}

double harmonicPosition(int i) { return i * ((i - 1) * double(0.1f) + 1.0); }

namespace {

// Adds one harmonic's Gaussian band to the magnitudes: for every bin j below half the
// table, x = (j / N - centre) / width, and where x^2 <= 14.71280603 the bin gains
// exp(-x^2) / width * amplitude (the sum rounded to float).
//
// Only the bins near the centre can pass the x^2 test, so the loop runs over an estimate
// of that range and trims its ends with the exact test. x is a rounded, monotone function
// of j, and x^2 <= limit holds on one interval of x, so the bins that pass form one
// unbroken run: trimming a range that holds the run from both ends finds exactly it.
void addBand(float* magnitudes, float centre, float width, double amplitude) {
    if (width == 0.0f || std::isnan(width)) return;  // x is inf or NaN: no bin gains anything
    // A zero amplitude adds +-0 to every bin of the band, which leaves a bin unchanged
    // (magnitudes are never -0), as long as exp(-x^2) / width is finite.
    if (amplitude == 0.0 && std::isfinite(width)) return;
    const double c = centre;
    const double w = width;
    const auto xAt = [c, w](int j) { return (double(j) / SpectralWork::kPoints - c) / w; };
    const auto inBand = [&xAt](int j) {
        const double x = xAt(j);
        return x * x <= kBandLimit;
    };

    int first = 0;
    int last = kHalf - 1;
    if (std::isfinite(c) && std::isfinite(w)) {
        // |x| <= 3.83572 in the band; 3.8358 and a bin each side keep the whole run inside.
        const double reach = 3.8358 * std::fabs(w);
        const double low = std::floor((c - reach) * SpectralWork::kPoints) - 1.0;
        const double high = std::ceil((c + reach) * SpectralWork::kPoints) + 1.0;
        if (high < 0.0 || low > kHalf - 1) return;  // the band lies wholly outside
        if (low > 0.0) first = int(low);
        if (high < kHalf - 1) last = int(high);
    }
    while (first <= last && !inBand(first)) ++first;
    while (last >= first && !inBand(last)) --last;

    for (int j = first; j <= last; ++j) {
        const double x = xAt(j);
        magnitudes[j] = float(double(magnitudes[j]) + std::exp(-x * x) / w * amplitude);
    }
}

}  // namespace

namespace {

// The value of a bin: see spectrumBin. Inline, so that the bin loop keeps it in registers.
inline std::complex<double> binValue(float magnitude, float phase) {
    const double p = phase;
    // Most bins of a table lie outside every band. Their value is 0 * cos and 0 * sin, and
    // only the signs of those zeros remain, which the phase decides without the trig calls:
    // for a float phase in [0, 2 pi), cos < 0 exactly on (pi/2, 3 pi/2) and sin < 0 on
    // (pi, 2 pi); no float lies on a boundary, and sin(0) is +0. The comparisons are
    // combined without branches: the phases are random, so a branch would be a coin toss.
    if (magnitude == 0.0f && p >= 0.0 && p < 2.0 * kPi) {
        const std::uint64_t negativeMagnitude = std::signbit(magnitude) ? 1 : 0;
        const std::uint64_t negativeCos = std::uint64_t(p > 0.5 * kPi) & std::uint64_t(p < 1.5 * kPi);
        const std::uint64_t negativeSin = std::uint64_t(p > kPi);
        return {std::bit_cast<double>((negativeCos ^ negativeMagnitude) << 63),
                std::bit_cast<double>((negativeSin ^ negativeMagnitude) << 63)};
    }
    // glibc's sincos gives the same values as separate cos and sin calls.
    double sine = 0.0;
    double cosine = 0.0;
    ::sincos(p, &sine, &cosine);
    return {double(magnitude) * cosine, double(magnitude) * sine};
}

// Writes the real parts of the transform, rounded to float, and returns the largest
// absolute value among them. Four samples per step with SSE2; the same roundings as one
// at a time.
float extractSamples(const std::complex<double>* signal, float* output) {
    static_assert(SpectralWork::kPoints % 4 == 0);
    const __m128 magnitudeBits = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    __m128 peak = _mm_setzero_ps();
    const double* values = reinterpret_cast<const double*>(signal);  // re, im, re, im, ...
    for (int i = 0; i < SpectralWork::kPoints; i += 4) {
        const double* four = values + 2 * i;
        const __m128d real01 = _mm_unpacklo_pd(_mm_loadu_pd(four), _mm_loadu_pd(four + 2));
        const __m128d real23 = _mm_unpacklo_pd(_mm_loadu_pd(four + 4), _mm_loadu_pd(four + 6));
        const __m128 samples = _mm_movelh_ps(_mm_cvtpd_ps(real01), _mm_cvtpd_ps(real23));
        _mm_storeu_ps(output + i, samples);
        // maxps returns its second operand when the first is NaN: NaN samples are skipped,
        // as a scalar "if (size > peak) peak = size" would skip them.
        peak = _mm_max_ps(_mm_and_ps(samples, magnitudeBits), peak);
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, peak);
    float largest = 0.0f;
    for (const float lane : lanes)
        if (lane > largest) largest = lane;
    return largest;
}

// output[i] = float(double(output[i]) / divisor), four samples per step.
void divideSamples(float* output, double divisor) {
    const __m128d d = _mm_set1_pd(divisor);
    for (int i = 0; i < SpectralWork::kPoints; i += 4) {
        const __m128 samples = _mm_loadu_ps(output + i);
        const __m128d low = _mm_div_pd(_mm_cvtps_pd(samples), d);
        const __m128d high = _mm_div_pd(_mm_cvtps_pd(_mm_movehl_ps(samples, samples)), d);
        _mm_storeu_ps(output + i, _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high)));
    }
}

}  // namespace

std::complex<double> spectrumBin(float magnitude, float phase) { return binValue(magnitude, phase); }

void generateSpectralTable(SpectralWork& work, float baseFrequency, float bandwidthCents,
                           float bandwidthExponent, float harmonicStretch, float* output, Random& random) {
    // Every phase is drawn before it is read, so only the magnitudes need clearing.
    std::fill_n(work.magnitudes, kHalf, 0.0f);

    if (work.harmonicCount > 1) {
        // Band width at the fundamental in Hz: (2^(cents / 1200) - 1) f.
        const double bandwidthBase =
            (std::pow(2.0, double(bandwidthCents) * double(0.00083333335f)) - 1.0) * baseFrequency;
        // Harmonic by harmonic, in order: bands overlap, and the float sums depend on it.
        for (int i = 1; i < work.harmonicCount; ++i) {
            const double position = harmonicPosition(i);
            const double widthFactor =
                bandwidthExponent > 0.0f ? std::pow(position, double(bandwidthExponent)) : double(i);
            // 1/e half-width and centre as fractions of a 44100 Hz reference rate.
            const float width = float(widthFactor * bandwidthBase * double(1.1337868e-5f));
            const double plain = i * double(baseFrequency) * double(2.2675737e-5f);
            const double stretched = position * double(baseFrequency) * double(2.2675737e-5f);
            const float centre = float(plain + (stretched - plain) * harmonicStretch);
            addBand(work.magnitudes, centre, width, work.amplitudes[i]);
        }
    }

    // One phase per bin, in bin order, whatever its magnitude: 2 pi r with pi in float.
    for (int k = 0; k < kSpectralTableDraws; ++k)
        work.phases[k] = float(2.0 * double(kPiFloat) * double(random.next()));

    for (int k = 0; k < kHalf; ++k) work.spectrum[k] = binValue(work.magnitudes[k], work.phases[k]);
    std::fill(work.spectrum + kHalf, work.spectrum + SpectralWork::kPoints, std::complex<double>(0.0, 0.0));

    work.fftPlan->transform(work.spectrum, work.signal);

    // The real part is the table: sum_k magnitude_k cos(2 pi k n / N + phase_k). Then the
    // loudest sample is scaled to 1/sqrt(2), with a floor of 1e-5 for near-silent tables.
    float peak = extractSamples(work.signal, output);
    if (peak < 1e-5f) peak = 1e-5f;
    divideSamples(output, double(peak) * double(1.4142135f));
}

}  // namespace tessera
