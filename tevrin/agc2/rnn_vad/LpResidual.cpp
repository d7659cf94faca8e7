/*
 * Fits a short linear predictor to a signal and filters the signal with it. Autocorrelation values
 * are conditioned, solved by the Levinson-Durbin recursion, bandwidth-expanded and merged with a
 * fixed first-order filter; computeLpResidual then applies the five resulting coefficients.
 */
#include "tevrin/agc2/rnn_vad/LpResidual.hpp"

#include "tevrin/base/Check.hpp"

#include <cmath>

namespace tevrin::rnn_vad {
namespace {

constexpr std::size_t kOrder = kNumLpcCoefficients - 1;

std::array<float, kNumLpcCoefficients> autoCorrelation(std::span<const float> x) {
    std::array<float, kNumLpcCoefficients> r{};
    for (std::size_t k = 0; k < kNumLpcCoefficients && k < x.size(); ++k) {
        float sum = 0.0f;
        for (std::size_t n = 0; n + k < x.size(); ++n) sum += x[n] * x[n + k];
        r[k] = sum;
    }
    return r;
}

std::array<float, kOrder> levinsonDurbin(const std::array<float, kNumLpcCoefficients>& r) {
    std::array<float, kOrder> c{};
    float error = r[0];
    for (std::size_t i = 0; i < kOrder; ++i) {
        float reflection = 0.0f;
        for (std::size_t j = 0; j < i; ++j) reflection += c[j] * r[i - j];
        reflection += r[i + 1];
        if (std::fabs(error) < 1e-6f) error = std::copysign(1e-6f, error);
        reflection /= -error;
        c[i] = reflection;
        // Updates the coefficients in place from both ends, so both values of a pair are read
        // before either is written. For odd i the middle one pairs with itself and gets the same
        // value twice.
        for (std::size_t j = 0; j < (i + 1) / 2; ++j) {
            const float a = c[j];
            const float b = c[i - 1 - j];
            c[j] = a + reflection * b;
            c[i - 1 - j] = b + reflection * a;
        }
        error -= reflection * reflection * error;
        // Once less than 0.1 % of the energy is left unpredicted, the remaining coefficients stay
        // 0.
        if (error < 0.001f * r[0]) break;
    }
    return c;
}

}  // namespace

std::array<float, kNumLpcCoefficients> computeAndPostProcessLpcCoefficients(std::span<const float> x) {
    std::array<float, kNumLpcCoefficients> r = autoCorrelation(x);
    if (r[0] == 0.0f) return {};
    // White noise floor and lag window.
    r[0] *= 1.0001f;
    // Each factor is (0.008·k)²; for k = 3 that is 0.024² = 0.000576.
    r[1] -= r[1] * 0.000064f;
    r[2] -= r[2] * 0.000256f;
    r[3] -= r[3] * 0.000576f;
    r[4] -= r[4] * 0.001024f;
    std::array<float, kOrder> c = levinsonDurbin(r);
    constexpr std::array<float, kOrder> kExpansion = {0.9f, 0.80999994f, 0.7289999f, 0.6560999f};
    for (std::size_t i = 0; i < kOrder; ++i) c[i] *= kExpansion[i];
    constexpr float kPreEmphasis = 0.8f;
    // Convolves (1, c[0..3]) with (1, 0.8) and drops the leading 1, which computeLpResidual
    // supplies by starting its sum at x[n].
    return {c[0] + kPreEmphasis, c[1] + kPreEmphasis * c[0], c[2] + kPreEmphasis * c[1], c[3] + kPreEmphasis * c[2],
            kPreEmphasis * c[3]};
}

void computeLpResidual(std::span<const float, kNumLpcCoefficients> lpcCoefficients, std::span<const float> x,
                       std::span<float> residual) {
    check(x.size() == residual.size(), "lp residual: length mismatch");
    // The residual must not overlap x, because up to five earlier inputs are read again for each
    // output.
    for (std::size_t n = 0; n < x.size(); ++n) {
        float sum = x[n];
        for (std::size_t k = 0; k < kNumLpcCoefficients && k < n; ++k) sum += lpcCoefficients[k] * x[n - 1 - k];
        residual[n] = sum;
    }
}

}  // namespace tevrin::rnn_vad
