#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3NativeSource.hpp"

#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3Error.hpp"
#include "platform/accel/BLAS.hpp"
#include "platform/accel/VForce.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace vocalith {
namespace {

using nlohmann::json;

// 2π as the model was traced with it, and the 32-bit float nearest 1/300.
constexpr float nativeTwoPi = 6.283185f;
constexpr float nativeUpsampleStep = 0.0033333334f;
constexpr float nativeVoicingThreshold = 10.0f;
constexpr float nativeSineAmplitude = 0.1f;
constexpr float nativeNoiseVoiced = 0.003f;
constexpr float nativeNoiseUnvoiced = 0.033333335f;
constexpr float nativeNoiseScale = 0.01f;
constexpr float nativeMagnitudeFloor = 1e-14f;

// An array of numbers under `key`; values beyond the 32-bit range become infinities, which the
// finiteness check then refuses.
std::vector<float> nativeFloats(const json& top, const char* key) {
    const json& value = top.at(key);
    if (!value.is_array())
        throw json::type_error::create(302, std::string("type must be array for key ") + key, &value);
    std::vector<float> out;
    out.reserve(value.size());
    for (const json& number : value) {
        if (!number.is_number())
            throw json::type_error::create(302, std::string("type must be number for key ") + key, &number);
        out.push_back(static_cast<float>(number.get<double>()));
    }
    return out;
}

bool nativeAllFinite(const std::vector<float>& values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

KokoroAneV3NativeSource::Parameters validatedNative(KokoroAneV3NativeSource::Parameters parameters) {
    const bool good = parameters.linearWeights.size() == KokoroAneV3NativeSource::harmonics &&
                      parameters.realBasis.size() == 220 && parameters.imagBasis.size() == 220 &&
                      std::isfinite(parameters.linearBias) && nativeAllFinite(parameters.linearWeights) &&
                      nativeAllFinite(parameters.realBasis) && nativeAllFinite(parameters.imagBasis);
    if (!good) throw KokoroAneV3Error::invalidInput("Invalid native source parameters");
    return parameters;
}

// The parameter file holds 449 numbers, some kilobytes of model metadata.
KokoroAneV3NativeSource::Parameters nativeRead(const std::filesystem::path& file) {
    try {
        return KokoroAneV3NativeSource::decodeParameters(readHubJson(file, HubFileKinds::metadata));
    } catch (const HubFileError& refused) {
        throw KokoroAneV3Error::invalidInput(std::string("Invalid native source parameters: ") + refused.what());
    }
}

}  // namespace

KokoroAneV3NativeSource::Parameters KokoroAneV3NativeSource::decodeParameters(const json& top) {
    if (!top.is_object()) throw json::type_error::create(302, "type must be object", &top);
    Parameters parameters;
    parameters.linearWeights = nativeFloats(top, "linear_weights");
    const json& bias = top.at("linear_bias");
    if (!bias.is_number()) throw json::type_error::create(302, "type must be number for key linear_bias", &bias);
    parameters.linearBias = static_cast<float>(bias.get<double>());
    parameters.realBasis = nativeFloats(top, "real_basis");
    parameters.imagBasis = nativeFloats(top, "imag_basis");
    return parameters;
}

KokoroAneV3NativeSource::KokoroAneV3NativeSource(const std::filesystem::path& parametersURL)
    : parameters_(validatedNative(nativeRead(parametersURL))) {}

KokoroAneV3NativeSource::KokoroAneV3NativeSource(Parameters parameters)
    : parameters_(validatedNative(std::move(parameters))) {}

std::vector<float> KokoroAneV3NativeSource::waveform(std::span<const float> f0) const {
    const std::size_t frames = f0.size();
    if (frames < 1 || frames > maxPitchValues ||
        !std::all_of(f0.begin(), f0.end(), [](float v) { return std::isfinite(v); }))
        throw KokoroAneV3Error::invalidInput("Expected 1...4000 finite F0 frames");
    const std::size_t samples = frames * samplesPerValue;
    std::vector<float> accumulator(samples, parameters_.linearBias);
    std::vector<float> phase(samples);
    std::vector<float> framePhase(frames);
    const float last = float(frames - 1);
    const std::size_t lastIndex = frames - 1;

    for (int h = 1; h <= harmonics; ++h) {
        // The running phase is summed in double per harmonic and narrowed once per frame, as traced.
        double running = 0;
        for (std::size_t j = 0; j < frames; ++j) {
            const float x = (f0[j] * float(h)) / float(sampleRate);
            float r = 0;
            for (int k = 0; k < samplesPerValue; ++k) r += x;
            r = r / float(samplesPerValue);
            running += double(r);
            framePhase[j] = (float(running) * nativeTwoPi) * float(samplesPerValue);
        }
        for (std::size_t n = 0; n < samples; ++n) {
            float p = (float(n) + 0.5f) * nativeUpsampleStep - 0.5f;
            if (!(p < last)) p = last;
            if (p < 0) p = 0;
            const std::size_t i = std::size_t(p);
            const std::size_t i2 = std::min(i + 1, lastIndex);
            const float u = p - float(i);
            phase[n] = (1 - u) * framePhase[i] + u * framePhase[i2];
        }
        platform::vforce::vvsinf(phase.data(), phase.data(), samples);
        const float w = parameters_.linearWeights[std::size_t(h - 1)];
        for (std::size_t j = 0; j < frames; ++j) {
            // Voicing and noise follow the fundamental, not this harmonic's frequency.
            const float v = f0[j] > nativeVoicingThreshold ? 1.0f : 0.0f;
            const float a = (v * nativeNoiseVoiced + (1 - v) * nativeNoiseUnvoiced) * nativeNoiseScale;
            float* out = accumulator.data() + j * samplesPerValue;
            const float* s = phase.data() + j * samplesPerValue;
            for (int n = 0; n < samplesPerValue; ++n) {
                const float t = (s[n] * nativeSineAmplitude) * v;
                out[n] += w * (a + t);
            }
        }
    }
    platform::vforce::vvtanhf(accumulator.data(), accumulator.data(), samples);
    return accumulator;
}

std::vector<float> KokoroAneV3NativeSource::spectrum(std::span<const float> waveform) const {
    const std::size_t length = waveform.size();
    // The matrix product takes 32-bit sizes; no waveform of the pipeline comes near the bound.
    const bool sized = length >= 1 && length / hop + 1 <= std::size_t(std::numeric_limits<int>::max() / (2 * bins));
    if (!sized || !std::all_of(waveform.begin(), waveform.end(), [](float v) { return std::isfinite(v); }))
        throw KokoroAneV3Error::invalidInput("Expected finite nonempty waveform");
    std::vector<float> extended(length + 2 * edge);
    std::fill_n(extended.begin(), edge, waveform.front());
    std::copy(waveform.begin(), waveform.end(), extended.begin() + edge);
    std::fill_n(extended.begin() + edge + std::ptrdiff_t(length), edge, waveform.back());

    const std::size_t columns = length / hop + 1;
    std::vector<float> frameMatrix(std::size_t(taps) * columns);
    for (std::size_t j = 0; j < std::size_t(taps); ++j)
        for (std::size_t k = 0; k < columns; ++k) frameMatrix[j * columns + k] = extended[j + hop * k];
    std::vector<float> basis(parameters_.realBasis);
    basis.insert(basis.end(), parameters_.imagBasis.begin(), parameters_.imagBasis.end());
    std::vector<float> product(std::size_t(2 * bins) * columns);
    const int n = int(columns);
    platform::blas::cblas_sgemm(platform::blas::Layout::rowMajor, platform::blas::Transpose::noTrans,
                                platform::blas::Transpose::noTrans, 2 * bins, n, taps, 1.0f, basis.data(), taps,
                                frameMatrix.data(), n, 0.0f, product.data(), n);

    std::vector<float> out(std::size_t(2 * bins) * columns);
    std::vector<float> imaginary(columns);
    for (std::size_t b = 0; b < std::size_t(bins); ++b) {
        const float* re = product.data() + b * columns;
        // The edge bins have no imaginary part: +0, so their phase is 0 or π.
        if (b == 0 || b == std::size_t(bins - 1))
            std::fill(imaginary.begin(), imaginary.end(), 0.0f);
        else
            std::copy_n(product.data() + (bins + b) * columns, columns, imaginary.begin());
        float* magnitude = out.data() + b * columns;
        float* phase = out.data() + (bins + b) * columns;
        for (std::size_t k = 0; k < columns; ++k) {
            float m = re[k] * re[k];
            m = m + imaginary[k] * imaginary[k];
            magnitude[k] = m + nativeMagnitudeFloor;
        }
        platform::vforce::vvsqrtf(magnitude, magnitude, columns);
        platform::vforce::vvatan2f(phase, imaginary.data(), re, columns);
    }
    return out;
}

}  // namespace vocalith
