/*
 * Imitates two voice activity detectors by measuring loudness. The first does it in one step and
 * also returns state arrays that show how often it ran and which samples it was given. The second
 * is a pair: one executor reduces each hop of samples to a mean level in the first feature column,
 * and the other compares that column with a threshold. None keeps state between runs, so a
 * streaming caller has to feed the returned state back itself.
 */
#include "tests/support/standin/VoiceActivityKit.hpp"

#include "platform/coreml/MLModelError.hpp"
#include "tests/support/standin/JsonReader.hpp"
#include "tests/support/standin/KitSupport.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace coreml::standin {
namespace {

using nlohmann::json;

constexpr int64_t kContext = 64;
constexpr int64_t kFeatureWidth = 400;

class SileroEnergy : public Executor {
public:
    SileroEnergy(const json& params, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("silero-energy");
        scale_ = reader.number(reader.member(params, "scale"), "scale");
        // Written as a negation so that NaN is refused too; the scale is a divisor in each run.
        if (!(scale_ > 0) || !std::isfinite(scale_)) reader.fail("\"scale\" must be positive");
        // Default output names, which "outputs" can replace one by one; a key that is left out
        // keeps its default.
        std::string names[3] = {"vad_output", "new_hidden_state", "new_cell_state"};
        if (params.contains("outputs")) {
            const json& outputs = reader.objectMember(params, "outputs");
            const char* keys[3] = {"probability", "hiddenState", "cellState"};
            for (int i = 0; i < 3; ++i)
                if (outputs.contains(keys[i])) names[i] = reader.text(outputs.at(keys[i]), keys[i]);
        }
        for (const char* name : {"audio_input", "hidden_state", "cell_state"})
            declaredArray(reader, description.inputDescriptionsByName, name, "array input");
        for (int i = 0; i < 3; ++i) {
            auto it = description.outputDescriptionsByName.find(names[i]);
            // An output the model does not declare is skipped and its slot stays empty, so run
            // leaves it out of the result. The inputs above have no such choice.
            if (it == description.outputDescriptionsByName.end()) continue;
            if (it->second.type != MLFeatureType::multiArray) reader.fail("\"" + names[i] + "\" must be an array");
            outputs_[i] =
                Output{names[i], it->second.multiArrayConstraint->shape, it->second.multiArrayConstraint->dataType};
        }
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& audio = requiredArray(invocation, "audio_input");
        const MLMultiArray& hidden = requiredArray(invocation, "hidden_state");
        double loudest = 0;
        // The peak is taken after the first 64 samples, so a loud sample in that leading context
        // does not raise the probability. With scale 0.5 a peak of 0.25 gives 0.5, and a peak of
        // 0.5 or more gives 1. Input of 64 samples or fewer gives 0.
        for (int64_t i = kContext; i < audio.count(); ++i) loudest = std::max(loudest, std::fabs(audio.valueAt(i)));
        const double probability = std::min(1.0, loudest / scale_);

        std::map<std::string, MLFeatureValue> result;
        if (outputs_[0]) {
            auto array = make(*outputs_[0]);
            if (array->count() > 0) array->setValue(int64_t{0}, probability);
            result[outputs_[0]->name] = arrayValue(std::move(array));
        }
        if (outputs_[1]) {
            auto array = make(*outputs_[1]);
            // Adds 1 to each element, so a state that starts at 0 and is fed back reads 3 after
            // three calls; a caller that drops or resets it shows a lower number. Elements beyond
            // the input state count from 0.
            for (int64_t i = 0; i < array->count(); ++i)
                array->setValue(i, (i < hidden.count() ? hidden.valueAt(i) : 0.0) + 1.0);
            result[outputs_[1]->name] = arrayValue(std::move(array));
        }
        if (outputs_[2]) {
            auto array = make(*outputs_[2]);
            // Copies the audio from its first sample, context included, so the cell state reveals
            // what the caller put in front of the new samples. The incoming cell state has no
            // influence.
            for (int64_t i = 0; i < array->count(); ++i) array->setValue(i, i < audio.count() ? audio.valueAt(i) : 0.0);
            result[outputs_[2]->name] = arrayValue(std::move(array));
        }
        return result;
    }

private:
    struct Output {
        std::string name;
        std::vector<int64_t> shape;
        MLMultiArrayDataType dataType;
    };

    static std::shared_ptr<MLMultiArray> make(const Output& output) {
        return MLMultiArray::make(output.shape, output.dataType);
    }

    double scale_ = 1;
    std::optional<Output> outputs_[3];
};

class FsmnFeatures : public Executor {
public:
    FsmnFeatures(const json& params, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("fsmn-features");
        if (params.is_object() && params.contains("hop")) hop_ = reader.integer(params.at("hop"), "hop");
        // Tested after the optional override, because a hop of 0 would divide by zero in run.
        if (hop_ < 1) reader.fail("\"hop\" must be positive");
        declaredArray(reader, description.inputDescriptionsByName, "waveform", "array input");
        dataType_ = declaredArray(reader, description.outputDescriptionsByName, "features", "array output").dataType;
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& waveform = requiredArray(invocation, "waveform");
        // Only whole hops count: with hop 160, 1,700 samples give 10 frames and the last 100 are
        // not read.
        const int64_t frames = waveform.count() / hop_;
        auto features = MLMultiArray::make({1, frames, kFeatureWidth}, dataType_);
        for (int64_t t = 0; t < frames; ++t) {
            double sum = 0;
            for (int64_t i = t * hop_; i < (t + 1) * hop_; ++i) sum += std::fabs(waveform.valueAt(i));
            // Only column 0 of the 400 is written. Samples of magnitude 16,384 throughout a hop
            // give 0.5 there.
            features->setValue(t * kFeatureWidth, sum / static_cast<double>(hop_) / 32768.0);
        }
        return {{"features", arrayValue(std::move(features))}};
    }

private:
    int64_t hop_ = 160;
    MLMultiArrayDataType dataType_ = MLMultiArrayDataType::float32;
};

class FsmnScores : public Executor {
public:
    FsmnScores(const json& params, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("fsmn-scores");
        level_ = reader.number(reader.member(params, "level"), "level");
        declaredArray(reader, description.inputDescriptionsByName, "feats", "array input");
        dataType_ = declaredArray(reader, description.outputDescriptionsByName, "scores", "array output").dataType;
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& feats = requiredArray(invocation, "feats");
        // The reads below step 400 values per frame, so with another width they would land in the
        // wrong column.
        if (feats.shape().size() != 3 || feats.shape()[2] != kFeatureWidth)
            throw MLModelError(MLModelError::Kind::featureType, "\"feats\" must be [1, frames, 400]");
        const int64_t frames = feats.shape()[1];
        auto scores = MLMultiArray::make({1, frames, 2}, dataType_);
        for (int64_t j = 0; j < frames; ++j) {
            // A level equal to the threshold already counts as speech. With threshold 0.25, a
            // feature of 0.5 gives silence 0.1 and speech 0.9, and a feature of 0.1 gives the
            // reverse. The two always sum to 1, silence first.
            const double silence = feats.valueAt(j * kFeatureWidth) >= level_ ? 0.1 : 0.9;
            scores->setValue(2 * j, silence);
            scores->setValue(2 * j + 1, 1.0 - silence);
        }
        return {{"scores", arrayValue(std::move(scores))}};
    }

private:
    double level_ = 0;
    MLMultiArrayDataType dataType_ = MLMultiArrayDataType::float32;
};

}  // namespace

// Assigning by key replaces an entry of the same name. Each call of a factory builds a new
// executor, so two models of one kind share no settings.
void registerVoiceActivityExecutors(std::map<std::string, ExecutorFactory>& registry) {
    registry["silero-energy"] = [](const json& params, const MLModelDescription& description) {
        return std::make_unique<SileroEnergy>(params, description);
    };
    registry["fsmn-features"] = [](const json& params, const MLModelDescription& description) {
        return std::make_unique<FsmnFeatures>(params, description);
    };
    registry["fsmn-scores"] = [](const json& params, const MLModelDescription& description) {
        return std::make_unique<FsmnScores>(params, description);
    };
}

}  // namespace coreml::standin
