/*
 * Computes four diarizer models' outputs with plain arithmetic, so a test can work out the results
 * from its input. Each constructor checks the declared array features and keeps the element type
 * of its output; run then checks the actual input and returns one new array. Segmentation and the
 * filter bank both take three energies per frame from threeVoiceEnergies: the first turns them
 * into one class, the second stores them as three bands. The embedding averages those bands under
 * weights given at the segmentation frame rate. No executor changes its members in run, so one
 * call does not affect the next.
 */
#include "tests/support/standin/OfflineDiarizerKit.hpp"

#include "platform/coreml/MLModelError.hpp"
#include "tests/support/standin/JsonReader.hpp"
#include "tests/support/standin/KitSupport.hpp"
#include "tests/support/standin/ThreeVoiceKit.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace coreml::standin {
namespace {

// Adds neighbouring pairs in each embedding row, which halves the row's width. The constructor
// checks only the declared rank; an odd width is refused in run, on the array that actually
// arrives.
class PldaRho : public Executor {
public:
    PldaRho(const nlohmann::json& params, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("plda-rho");
        if (params.is_object() && params.contains("scale")) scale_ = reader.number(params.at("scale"), "scale");
        if (!std::isfinite(scale_)) reader.fail("\"scale\" must be a finite number");
        const auto input = description.inputDescriptionsByName.find("embeddings");
        const auto output = description.outputDescriptionsByName.find("rho");
        if (input == description.inputDescriptionsByName.end() || !input->second.multiArrayConstraint ||
            input->second.multiArrayConstraint->shape.size() != 2 ||
            output == description.outputDescriptionsByName.end() || !output->second.multiArrayConstraint)
            reader.fail("needs an input \"embeddings\" [n, 2·D] and an output \"rho\"");
        // The output entry and its constraint may be read only here, after the check above has
        // ruled out that either is absent.
        dataType_ = output->second.multiArrayConstraint->dataType;
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const auto& embeddings = invocation.inputs.at("embeddings").multiArrayValue();
        const auto& shape = embeddings->shape();
        // An odd width would leave the last value of a row without a partner, and the pair loop
        // reads two values for each output.
        if (shape.size() != 2 || shape[1] % 2 != 0)
            throw MLModelError(MLModelError::Kind::generic, "plda-rho needs embeddings [n, 2·D]");
        const int64_t rows = shape[0];
        const int64_t width = shape[1] / 2;
        auto rho = MLMultiArray::make({rows, width}, dataType_);
        // With rows of 8 values, rho[1][2] is flat index 1 × 4 + 2 = 6 and adds embedding values 1
        // × 8 + 4 = 12 and 13.
        for (int64_t i = 0; i < rows; ++i)
            for (int64_t j = 0; j < width; ++j)
                rho->setValue(i * width + j, scale_ * (embeddings->valueAt(i * shape[1] + 2 * j) +
                                                       embeddings->valueAt(i * shape[1] + 2 * j + 1)));
        return {{"rho", MLFeatureValue::featureValueWithMultiArray(std::move(rho))}};
    }

private:
    MLMultiArrayDataType dataType_;
    double scale_ = 1.0;
};

constexpr int64_t kWindowSamples = 160000;
constexpr int64_t kSegmentationFrames = 589;
// The number of 400-sample frames, 160 apart, that fit in the window: (160000 − 400) / 160 + 1,
// rounded down. The last one covers samples 159520 to 159919, so the three constants must change
// together.
constexpr int64_t kFbankFrames = 998;
constexpr int64_t kFbankHop = 160;
constexpr int64_t kFbankWidth = 400;
constexpr double kClassScore = 4.0;

// Marks one class per frame and leaves the other six as the new array had them. Rows are
// independent: the energies of a row are never read beyond its own window.
class OfflineSegmentation : public Executor {
public:
    OfflineSegmentation(const nlohmann::json& params, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("offline-segmentation");
        if (params.is_object() && params.contains("floor")) floor_ = reader.number(params.at("floor"), "floor");
        if (!std::isfinite(floor_) || floor_ < 0) reader.fail("\"floor\" must be a finite non-negative number");
        declaredArray(reader, description.inputDescriptionsByName, "audio", "array feature");
        dataType_ = declaredArray(reader, description.outputDescriptionsByName, "segments", "array feature").dataType;
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& audio = requiredArray(invocation, "audio");
        if (audio.shape().size() != 3 || audio.shape()[2] != kWindowSamples)
            throw MLModelError(MLModelError::Kind::featureType, "\"audio\" must be [n, 1, 160000]");
        const int64_t rows = audio.shape()[0];
        auto segments = MLMultiArray::make({rows, kSegmentationFrames, 7}, dataType_);
        for (int64_t r = 0; r < rows; ++r) {
            // Steps over all channels of the earlier rows, so with more than one channel the row's
            // first channel is the one read.
            const int64_t base = r * audio.shape()[1] * kWindowSamples;
            for (int64_t f = 0; f < kSegmentationFrames; ++f) {
                // Multiplying before dividing makes the frames tile the window without gap or
                // overlap, although 160000 / 589 is not whole. Frame 0 covers samples 0 to 270,
                // frame 1 covers 271 to 542, and frame 588 ends exactly at 160000.
                const int64_t first = f * kWindowSamples / kSegmentationFrames;
                const int64_t next = (f + 1) * kWindowSamples / kSegmentationFrames;
                const auto energies = threeVoiceEnergies(audio, base + first, next - first, base + kWindowSamples);
                // Frame 2 of row 1 starts at flat index (589 + 2) × 7 = 4137, and the class number
                // picks one of the seven values from there.
                segments->setValue((r * kSegmentationFrames + f) * 7 + threeVoicePowersetClass(energies, floor_),
                                   kClassScore);
            }
        }
        return {{"segments", MLFeatureValue::featureValueWithMultiArray(std::move(segments))}};
    }

private:
    double floor_ = 0.01;
    MLMultiArrayDataType dataType_ = MLMultiArrayDataType::float32;
};

// Neighbouring frames share 240 samples, since each is 400 long and starts 160 after the last.
class OfflineFbank : public Executor {
public:
    OfflineFbank(const nlohmann::json&, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("offline-fbank");
        declaredArray(reader, description.inputDescriptionsByName, "audio", "array feature");
        dataType_ =
            declaredArray(reader, description.outputDescriptionsByName, "fbank_features", "array feature").dataType;
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& audio = requiredArray(invocation, "audio");
        // Only the number of samples counts here, so any shape with 160000 values is accepted, but
        // a batch of several windows is not.
        if (audio.count() != kWindowSamples)
            throw MLModelError(MLModelError::Kind::featureType, "\"audio\" must hold 160000 samples");
        auto features = MLMultiArray::make({1, 1, 3, kFbankFrames}, dataType_);
        for (int64_t t = 0; t < kFbankFrames; ++t) {
            const auto energies = threeVoiceEnergies(audio, t * kFbankHop, kFbankWidth, kWindowSamples);
            // Stored band by band: band 1 at frame 5 is value 998 + 5 = 1003. OfflineEmbedding
            // reads with the same formula, so the two must change together.
            for (int64_t k = 0; k < 3; ++k) features->setValue(k * kFbankFrames + t, energies[k]);
        }
        return {{"fbank_features", MLFeatureValue::featureValueWithMultiArray(std::move(features))}};
    }

private:
    MLMultiArrayDataType dataType_ = MLMultiArrayDataType::float32;
};

// Pools the three bands into a weighted mean and repeats those three numbers along the vector, so
// recordings with different voice mixtures get different directions.
class OfflineEmbedding : public Executor {
public:
    OfflineEmbedding(const nlohmann::json&, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("offline-embedding");
        declaredArray(reader, description.inputDescriptionsByName, "fbank_features", "array feature");
        declaredArray(reader, description.inputDescriptionsByName, "weights", "array feature");
        dataType_ = declaredArray(reader, description.outputDescriptionsByName, "embedding", "array feature").dataType;
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& features = requiredArray(invocation, "fbank_features");
        const MLMultiArray& weights = requiredArray(invocation, "weights");
        if (features.count() != 3 * kFbankFrames || weights.count() != kSegmentationFrames)
            throw MLModelError(MLModelError::Kind::featureType,
                               "\"fbank_features\" must hold 3 × 998 values and \"weights\" 589");
        std::array<double, 3> sums{};
        double total = 0;
        for (int64_t t = 0; t < kFbankFrames; ++t) {
            // Maps 998 feature frames onto 589 weights: frames 0 and 1 both use weight 0, frame 2
            // uses weight 1, and frame 997 uses weight 588, the last one.
            const double w = weights.valueAt(t * kSegmentationFrames / kFbankFrames);
            total += w;
            for (int64_t k = 0; k < 3; ++k) sums[k] += w * std::abs(features.valueAt(k * kFbankFrames + t));
        }
        auto embedding = MLMultiArray::make({1, 256}, dataType_);
        // Values 0, 3, 6 and so on carry band 0. The test on the total avoids dividing zero by
        // zero when the mask is all zeros, which would fill the vector with NaN.
        for (int64_t j = 0; j < 256; ++j) embedding->setValue(j, total != 0 ? sums[j % 3] / total : 0.0);
        return {{"embedding", MLFeatureValue::featureValueWithMultiArray(std::move(embedding))}};
    }

private:
    MLMultiArrayDataType dataType_ = MLMultiArrayDataType::float32;
};

}  // namespace

// Assignment through the index operator replaces a factory already registered under the same name.
void registerOfflineDiarizerExecutors(std::map<std::string, ExecutorFactory>& registry) {
    registry["plda-rho"] = [](const nlohmann::json& params, const MLModelDescription& description) {
        return std::make_unique<PldaRho>(params, description);
    };
    registry["offline-segmentation"] = [](const nlohmann::json& params, const MLModelDescription& description) {
        return std::make_unique<OfflineSegmentation>(params, description);
    };
    registry["offline-fbank"] = [](const nlohmann::json& params, const MLModelDescription& description) {
        return std::make_unique<OfflineFbank>(params, description);
    };
    registry["offline-embedding"] = [](const nlohmann::json& params, const MLModelDescription& description) {
        return std::make_unique<OfflineEmbedding>(params, description);
    };
}

}  // namespace coreml::standin
