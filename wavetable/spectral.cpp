// Spectral table generator: Gaussian bands around the harmonics, a random phase per bin,
// and one inverse FFT over the whole table, so the table loops without a seam.
#include "wavetable/spectral.h"

#include <algorithm>
#include <cmath>

#include "common/random.h"

namespace {

constexpr int kHalf = SpectralWork::kPoints / 2;  // bins below half the table length

// Bands end where exp(-x^2) falls below about 4e-7: x^2 <= 14.71280603.
constexpr double kBandLimit = 14.71280603;

}  // namespace

// kissfft<double>(n, true) builds twiddles exp(+2 pi i k / n) (phinc = +2 acos(-1) / n for
// the inverse flag) and applies no 1/n factor anywhere in transform(): the result is the
// unscaled inverse DFT, signal[n] = sum_k spectrum[k] e^(+2 pi i k n / N), as needed here.
SpectralWork::SpectralWork() : fftPlan(kPoints, true) { amplitudes[0] = 0.0f; }

double harmonicPosition(int i) { return i * ((i - 1) * double(0.1f) + 1.0); }

namespace {

constexpr double kPi = 3.14159265358979323846;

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

std::complex<double> spectrumBin(float magnitude, float phase) {
    // Most bins of a table lie outside every band. Their value is 0 * cos and 0 * sin, and
    // only the signs of those zeros remain, which the phase decides without the trig calls:
    // for a float phase in [0, 2 pi), cos < 0 exactly on (pi/2, 3 pi/2) and sin < 0 on
    // (pi, 2 pi); no float lies on a boundary, and sin(0) is +0.
    if (magnitude == 0.0f && phase >= 0.0f && double(phase) < 2.0 * kPi) {
        const bool negativeMagnitude = std::signbit(magnitude);
        const bool negativeCos = double(phase) > 0.5 * kPi && double(phase) < 1.5 * kPi;
        const bool negativeSin = double(phase) > kPi;
        return {negativeCos != negativeMagnitude ? -0.0 : 0.0,
                negativeSin != negativeMagnitude ? -0.0 : 0.0};
    }
    // glibc's sincos gives the same values as separate cos and sin calls.
    double sine = 0.0;
    double cosine = 0.0;
    ::sincos(double(phase), &sine, &cosine);
    return {double(magnitude) * cosine, double(magnitude) * sine};
}

void generateSpectralTable(SpectralWork& work, float baseFrequency, float bandwidthCents,
                           float bandwidthExponent, float harmonicStretch, float* output) {
    const int n = work.pointCount;
    const int half = n / 2;
    std::fill_n(work.magnitudes, half, 0.0f);
    std::fill_n(work.phases, half, 0.0f);

    if (work.harmonicCount > 1) {
        // Band width at the fundamental in Hz: (2^(cents / 1200) - 1) f.
        const double bandwidthBase =
            (std::pow(2.0, double(bandwidthCents) * double(0.00083333335f)) - 1.0) *
            baseFrequency;
        // Harmonic by harmonic, in order: bands overlap, and the float sums depend on it.
        for (int i = 1; i < work.harmonicCount; ++i) {
            const double position = harmonicPosition(i);
            const double widthFactor =
                bandwidthExponent > 0.0f ? std::pow(position, double(bandwidthExponent))
                                         : double(i);
            // 1/e half-width and centre as fractions of a 44100 Hz reference rate.
            const float width = float(widthFactor * bandwidthBase * double(1.1337868e-5f));
            const double plain = i * double(baseFrequency) * double(2.2675737e-5f);
            const double stretched = position * double(baseFrequency) * double(2.2675737e-5f);
            const float centre = float(plain + (stretched - plain) * harmonicStretch);
            addBand(work.magnitudes, centre, width, work.amplitudes[i]);
        }
    }

    // One phase per bin, in bin order, whatever its magnitude: 2 pi r with pi in float.
    for (int k = 0; k < half; ++k)
        work.phases[k] = float(2.0 * double(3.1415927f) * double(nextRandom()));

    for (int k = 0; k < half; ++k) work.spectrum[k] = spectrumBin(work.magnitudes[k], work.phases[k]);
    std::fill(work.spectrum + half, work.spectrum + n, std::complex<double>(0.0, 0.0));

    work.fftPlan.transform(work.spectrum, work.signal);

    // The real part is the table: sum_k magnitude_k cos(2 pi k n / N + phase_k).
    float peak = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float sample = float(work.signal[i].real());
        output[i] = sample;
        const float size = std::fabs(sample);
        if (size > peak) peak = size;
    }
    if (peak < 1e-5f) peak = 1e-5f;
    const double scale = double(peak) * double(1.4142135f);  // loudest sample: 1/sqrt(2)
    for (int i = 0; i < n; ++i) output[i] = float(double(output[i]) / scale);
}
