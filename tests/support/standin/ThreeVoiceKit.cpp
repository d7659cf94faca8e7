/*
 * Measures how strongly three fixed tones sound in each audio frame and turns that into speaker
 * classes or embedding values, beside two executors that work on plain sample levels. One tone
 * function serves the first two executors and outside callers alike. The executors look up their
 * declared arrays when built, keep only parameters, shapes and element types, and carry nothing
 * from one run to the next. The output layout of "campp-features" is the input layout of
 * "campp-embedding", so the two can be chained.
 */
#include "tests/support/standin/ThreeVoiceKit.hpp"

#include "platform/coreml/MLModelError.hpp"
#include "tests/support/standin/JsonReader.hpp"
#include "tests/support/standin/KitSupport.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace coreml::standin {
namespace {

using nlohmann::json;

constexpr std::array<double, 3> kVoiceFrequencies = {250.0, 600.0, 1400.0};
constexpr double kSampleRate = 16000;
constexpr int64_t kFrameStep = 270;
constexpr int64_t kCamppHop = 160;
constexpr int64_t kCamppBins = 80;
constexpr int64_t kCamppDims = 192;

// Energies of the three voices over `count` samples of `array` from linear index `first` on;
// samples past `end` count as silence.
std::array<double, 3> voiceEnergies(const MLMultiArray& array, int64_t first, int64_t count, int64_t end) {
    std::array<double, 3> energies{};
    for (std::size_t v = 0; v < kVoiceFrequencies.size(); ++v) {
        // Goertzel recurrence, which yields the power at one frequency without a full transform.
        // 250 Hz makes about 4.22 cycles in 270 samples, not a whole number, which is why the
        // result is only close to a².
        const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * kVoiceFrequencies[v] / kSampleRate);
        double s1 = 0;
        double s2 = 0;
        for (int64_t i = first; i < first + count; ++i) {
            // The test against end comes before the read, so a frame may start or run past the
            // data.
            const double x = i < end ? array.valueAt(i) : 0.0;
            const double s = x + coefficient * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        // Rounding can leave a tiny negative power where the tone is absent; energies must stay
        // non-negative for the sums and shares built on them.
        const double power = std::max(0.0, s1 * s1 + s2 * s2 - coefficient * s1 * s2);
        // A matching sine of amplitude a has power near (a · count / 2)², so 4 / count² brings it
        // back to a². count must be above 0.
        energies[v] = power * 4.0 / static_cast<double>(count * count);
    }
    return energies;
}

// The frame count comes from the declared output and not from the audio: short audio ends in
// silent frames, and samples from 270 · frames on are not heard.
class DiarSegmentation : public Executor {
public:
    DiarSegmentation(const json& params, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("diar-segmentation");
        floor_ = reader.number(reader.member(params, "floor"), "floor");
        // With a NaN floor no energy would compare as greater and each frame would pass for
        // silence, so it is refused here.
        if (!std::isfinite(floor_) || floor_ < 0) reader.fail("\"floor\" must be a finite non-negative number");
        declaredArray(reader, description.inputDescriptionsByName, "audio", "array input");
        const auto& segments = declaredArray(reader, description.outputDescriptionsByName, "segments", "array output");
        if (segments.shape.size() != 3 || segments.shape[0] != 1 || segments.shape[2] != 7)
            reader.fail("\"segments\" must be [1, frames, 7]");
        frames_ = segments.shape[1];
        dataType_ = segments.dataType;
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& audio = requiredArray(invocation, "audio");
        auto segments = MLMultiArray::make({1, frames_, 7}, dataType_);
        for (int64_t f = 0; f < frames_; ++f) {
            const int cls =
                threeVoicePowersetClass(voiceEnergies(audio, f * kFrameStep, kFrameStep, audio.count()), floor_);
            // Linear index of [0, f, cls]: frame 2, samples 540 to 809, in class 4 sets element
            // 18.
            segments->setValue(f * 7 + cls, 1.0);
        }
        return {{"segments", MLFeatureValue::featureValueWithMultiArray(std::move(segments))}};
    }

private:
    double floor_ = 0;
    int64_t frames_ = 0;
    MLMultiArrayDataType dataType_ = MLMultiArrayDataType::float32;
};

// The values are shares, so they show the mix of voices and not their loudness: summed energies 3,
// 1 and 0 give 0.75, 0.25, 0, repeated to the end of the row.
class DiarEmbedding : public Executor {
public:
    DiarEmbedding(const json&, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("diar-embedding");
        declaredArray(reader, description.inputDescriptionsByName, "waveform", "array input");
        declaredArray(reader, description.inputDescriptionsByName, "mask", "array input");
        const auto& embedding =
            declaredArray(reader, description.outputDescriptionsByName, "embedding", "array output");
        shape_ = embedding.shape;
        dataType_ = embedding.dataType;
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& waveform = requiredArray(invocation, "waveform");
        const MLMultiArray& mask = requiredArray(invocation, "mask");
        if (waveform.shape().size() != 2 || mask.shape().size() != 2)
            throw MLModelError(MLModelError::Kind::featureType, "\"waveform\" and \"mask\" must be [rows, values]");
        const int64_t width = waveform.shape()[1];
        const int64_t frames = mask.shape()[1];
        std::array<double, 3> totals{};
        for (int64_t f = 0; f < frames; ++f) {
            if (!(mask.valueAt(f) > 0)) continue;
            // Ending at width keeps the read in row 0; mask frames beyond it add silence instead
            // of samples of row 1.
            const auto energies = voiceEnergies(waveform, f * kFrameStep, kFrameStep, width);
            for (int v = 0; v < 3; ++v) totals[v] += energies[v];
        }
        const double sum = totals[0] + totals[1] + totals[2];
        auto embedding = MLMultiArray::make(shape_, dataType_);
        // The first dimension counts as rows only from rank 2 on: [3, 256] has rows of 256 values,
        // while a rank-1 output is one row.
        const int64_t rows = shape_.size() >= 2 && shape_[0] > 0 ? shape_[0] : 1;
        const int64_t row = embedding->count() / rows;
        // Without energy the shares would be 0 / 0, so nothing is written.
        if (sum > 0)
            for (int64_t j = 0; j < row; ++j) embedding->setValue(j, totals[j % 3] / sum);
        return {{"embedding", MLFeatureValue::featureValueWithMultiArray(std::move(embedding))}};
    }

private:
    std::vector<int64_t> shape_;
    MLMultiArrayDataType dataType_ = MLMultiArrayDataType::float32;
};

class CamppFeatures : public Executor {
public:
    CamppFeatures(const json&, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("campp-features");
        declaredArray(reader, description.inputDescriptionsByName, "waveform", "array input");
        dataType_ = declaredArray(reader, description.outputDescriptionsByName, "features", "array output").dataType;
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& waveform = requiredArray(invocation, "waveform");
        // An incomplete last hop is dropped: 400 samples give 2 frames and the final 80 go unread.
        const int64_t frames = waveform.count() / kCamppHop;
        auto features = MLMultiArray::make({1, frames, kCamppBins}, dataType_);
        for (int64_t t = 0; t < frames; ++t) {
            double sum = 0;
            for (int64_t i = t * kCamppHop; i < (t + 1) * kCamppHop; ++i) sum += std::fabs(waveform.valueAt(i));
            const double level = sum / static_cast<double>(kCamppHop) / 32768.0;
            // The ramp makes each bin distinct at a given level: a mean magnitude of 16,384 is
            // level 0.5, so bin 0 holds 0.5 and bin 79 holds 40.
            for (int64_t f = 0; f < kCamppBins; ++f)
                features->setValue(t * kCamppBins + f, static_cast<double>(f + 1) * level);
        }
        return {{"features", MLFeatureValue::featureValueWithMultiArray(std::move(features))}};
    }

private:
    MLMultiArrayDataType dataType_ = MLMultiArrayDataType::float32;
};

class CamppEmbedding : public Executor {
public:
    CamppEmbedding(const json&, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("campp-embedding");
        declaredArray(reader, description.inputDescriptionsByName, "feats", "array input");
        dataType_ = declaredArray(reader, description.outputDescriptionsByName, "embedding", "array output").dataType;
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& feats = requiredArray(invocation, "feats");
        if (feats.shape().size() != 3 || feats.shape()[2] != kCamppBins)
            throw MLModelError(MLModelError::Kind::featureType, "\"feats\" must be [1, frames, 80]");
        const int64_t frames = feats.shape()[1];
        auto embedding = MLMultiArray::make({1, kCamppDims}, dataType_);
        // With no frames the index of the last one would be negative. The 192 values run through
        // the 80 bins twice and then through bins 0 to 31, so value 170 is bin 10.
        if (frames > 0)
            for (int64_t j = 0; j < kCamppDims; ++j)
                embedding->setValue(j, feats.valueAt((frames - 1) * kCamppBins + j % kCamppBins));
        return {{"embedding", MLFeatureValue::featureValueWithMultiArray(std::move(embedding))}};
    }

private:
    MLMultiArrayDataType dataType_ = MLMultiArrayDataType::float32;
};

}  // namespace

std::array<double, 3> threeVoiceEnergies(const MLMultiArray& array, int64_t first, int64_t count, int64_t end) {
    return voiceEnergies(array, first, count, end);
}

void registerThreeVoiceExecutors(std::map<std::string, ExecutorFactory>& registry) {
    registry["diar-segmentation"] = [](const json& params, const MLModelDescription& description) {
        return std::make_unique<DiarSegmentation>(params, description);
    };
    registry["diar-embedding"] = [](const json& params, const MLModelDescription& description) {
        return std::make_unique<DiarEmbedding>(params, description);
    };
    registry["campp-features"] = [](const json& params, const MLModelDescription& description) {
        return std::make_unique<CamppFeatures>(params, description);
    };
    registry["campp-embedding"] = [](const json& params, const MLModelDescription& description) {
        return std::make_unique<CamppEmbedding>(params, description);
    };
}

// One pass keeps the two strongest voices. Energies 0.2, 0.5, 0.5 over floor 0.1: voice 0 leads,
// voice 1 overtakes it and pushes it to second, voice 2 only ties with the leader but beats the
// second, so the pair is {1, 2} and the class 6.
int threeVoicePowersetClass(const std::array<double, 3>& energies, double floor) {
    int first = -1;
    int second = -1;
    for (int v = 0; v < 3; ++v) {
        // An energy equal to the floor is inactive, so pure silence gives class 0 even with floor
        // 0.
        if (!(energies[v] > floor)) continue;
        if (first < 0 || energies[v] > energies[first]) {
            // The old leader has to move to second before first is overwritten, or the pair would
            // lose it.
            second = first;
            first = v;
        } else if (second < 0 || energies[v] > energies[second]) {
            second = v;
        }
    }
    if (first < 0) return 0;
    if (second < 0) return 1 + first;
    const int low = std::min(first, second);
    const int high = std::max(first, second);
    return low == 0 ? (high == 1 ? 4 : 5) : 6;
}

}  // namespace coreml::standin
