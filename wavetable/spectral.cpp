// Spectral table generator: Gaussian bands around the harmonics, a random phase per bin,
// and one inverse FFT over the whole table, so the table loops without a seam.
#include "wavetable/spectral.h"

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

void generateSpectralTable(SpectralWork& work, float baseFrequency, float bandwidthCents,
                           float bandwidthExponent, float harmonicStretch, float* output) {
    const int n = work.pointCount;
    const int half = n / 2;
    for (int j = 0; j < half; ++j) {
        work.magnitudes[j] = 0.0f;
        work.phases[j] = 0.0f;
    }

    if (work.harmonicCount > 1) {
        // Band width at the fundamental in Hz: (2^(cents / 1200) - 1) f.
        const double bandwidthBase =
            (std::pow(2.0, double(bandwidthCents) * double(0.00083333335f)) - 1.0) *
            baseFrequency;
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
            if (width == 0.0f) continue;  // a band of width 0 adds nothing
            const double amplitude = work.amplitudes[i];
            for (int j = 0; j < half; ++j) {
                const double x = (double(j) / n - centre) / width;
                if (x * x <= kBandLimit) {
                    work.magnitudes[j] =
                        float(double(work.magnitudes[j]) + std::exp(-x * x) / width * amplitude);
                }
            }
        }
    }

    for (int k = 0; k < half; ++k)
        work.phases[k] = float(2.0 * double(3.1415927f) * double(nextRandom()));

    for (int k = 0; k < half; ++k) {
        const double magnitude = work.magnitudes[k];
        const double phase = work.phases[k];
        work.spectrum[k] = {magnitude * std::cos(phase), magnitude * std::sin(phase)};
    }
    for (int k = half; k < n; ++k) work.spectrum[k] = {0.0, 0.0};

    work.fftPlan.transform(work.spectrum, work.signal);

    float peak = 0.0f;
    for (int i = 0; i < n; ++i) {
        output[i] = float(work.signal[i].real());
        peak = std::fmax(peak, std::fabs(output[i]));
    }
    if (peak < 1e-5f) peak = 1e-5f;
    const double scale = double(peak) * double(1.4142135f);  // peak sqrt(2): loudest 1/sqrt(2)
    for (int i = 0; i < n; ++i) output[i] = float(double(output[i]) / scale);
}
