/*
 * Stands in for a two-stage speech model. The text stage turns ids into durations and two feature
 * arrays, one of which carries the voice in its second channel; the acoustic stage expects
 * features with the same channel counts, stretched to frames, and turns their first channel into
 * audio. It also compares the voice found there with the one it is given, so mixing voices between
 * the stages makes the run fail. Both share a base that keeps the parameters and looks up declared
 * element types.
 */
#include "tests/support/standin/TavomelKit.hpp"

#include "tests/support/standin/JsonReader.hpp"
#include "tests/support/standin/KitSupport.hpp"

#include <vector>

namespace coreml::standin {
namespace {

using nlohmann::json;

// Channel count of the text stage's "d" and of the acoustic stage's "en", which have to agree.
constexpr int64_t kTavomelKitProsody = 224;
constexpr int64_t kTavomelKitText = 512;
constexpr int64_t kTavomelKitHop = 600;
constexpr int64_t kTavomelKitRowGap = 2;
constexpr double kTavomelKitDefaultFrames = 2.0;
// Stored as an ordinary value, so two stages run without a voice compare equal.
constexpr double kTavomelKitNoVoice = -1.0;

// The voice of a run: its value, or −1 when none was given; a refusing model fails on one.
double tavomelKitVoice(const Invocation& invocation, const JsonReader& reader, bool refuses) {
    const auto given = invocation.inputs.find("voice");
    if (given == invocation.inputs.end()) return kTavomelKitNoVoice;
    // Reached only when a voice was supplied; a refusing model still runs without one.
    if (refuses) reader.fail("takes no \"voice\"");
    return scalarValue(given->second);
}

class TavomelKitStage : public Executor {
public:
    TavomelKitStage(const std::string& kind, const json& params, const MLModelDescription& description)
        : reader_(JsonReader::forExecutor(kind)), params_(params), outputs_(description.outputDescriptionsByName) {
        // Read once here, whereas the other parameters are looked up during each run.
        if (params_.contains("refusesVoice"))
            refusesVoice_ = reader_.flag(params_.at("refusesVoice"), "\"refusesVoice\"");
    }

protected:
    MLMultiArrayDataType declaredType(const std::string& name) const {
        return declaredArray(reader_, outputs_, name).dataType;
    }
    JsonReader reader_;
    json params_;
    bool refusesVoice_ = false;

private:
    std::map<std::string, MLFeatureDescription> outputs_;
};

class TavomelKitText : public TavomelKitStage {
public:
    using TavomelKitStage::TavomelKitStage;
    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& ids = requiredArray(invocation, "input_ids");
        const double voice = tavomelKitVoice(invocation, reader_, refusesVoice_);
        const int64_t n = ids.count();
        // Every id starts with the default count, and the table then overrides the ids it lists.
        std::vector<double> frames(static_cast<size_t>(n), kTavomelKitDefaultFrames);
        const json table = params_.contains("durations") ? reader_.objectMember(params_, "durations") : json::object();
        for (int64_t t = 0; t < n; ++t) {
            // JSON object keys are strings, so the id is cut to an integer first: 42.0 looks up
            // "42", not "42.000000".
            const std::string key = std::to_string(static_cast<int64_t>(ids.valueAt(t)));
            if (table.contains(key)) frames[static_cast<size_t>(t)] = reader_.number(table.at(key), "a duration");
        }
        const std::string shape =
            params_.contains("durationShape") ? reader_.text(params_.at("durationShape"), "\"durationShape\"") : "1n";
        // All four layouts hold n elements, so one generator indexed by token fills any of them;
        // only the rank seen by the caller changes.
        std::vector<int64_t> durationShape;
        if (shape == "1n")
            durationShape = {1, n};
        else if (shape == "n")
            durationShape = {n};
        else if (shape == "11n")
            durationShape = {1, 1, n};
        else if (shape == "1n1")
            durationShape = {1, n, 1};
        else
            reader_.fail("unknown \"durationShape\" " + shape);
        const bool padded = params_.contains("padded") && reader_.flag(params_.at("padded"), "\"padded\"");
        // Applies to all three outputs, so a caller meets the same row gap in each.
        const int64_t rowGap = padded ? kTavomelKitRowGap : 0;
        std::map<std::string, MLFeatureValue> out;
        out["duration"] = generatedArray(durationShape, declaredType("duration"), rowGap,
                                         [&](int64_t i) { return frames[static_cast<size_t>(i)]; });
        out["d"] = generatedArray({1, kTavomelKitProsody, n}, declaredType("d"), rowGap, [&](int64_t i) {
            // With 3 tokens, index 4 is channel 1 and yields the voice, while index 2 is channel 0
            // and yields the last id.
            const int64_t channel = i / n;
            return channel == 0 ? ids.valueAt(i % n) : channel == 1 ? voice : 0.0;
        });
        // The remainder drops the channel, so all 512 channels repeat the ids.
        out["asr_tok"] = generatedArray({1, kTavomelKitText, n}, declaredType("asr_tok"), rowGap,
                                        [&](int64_t i) { return ids.valueAt(i % n); });
        return out;
    }
};

class TavomelKitAcoustic : public TavomelKitStage {
public:
    using TavomelKitStage::TavomelKitStage;
    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& en = requiredArray(invocation, "en");
        const MLMultiArray& asr = requiredArray(invocation, "asr");
        const MLMultiArray& noise = requiredArray(invocation, "noise");
        const double voice = tavomelKitVoice(invocation, reader_, refusesVoice_);
        if (en.shape().size() != 3 || en.shape()[1] != kTavomelKitProsody) reader_.fail("\"en\" is not [1, 224, F]");
        const int64_t frames = en.shape()[2];
        // Compares element counts, not shapes: 4 frames need 2048 values in "asr" and 2400 in
        // "noise".
        if (asr.count() != kTavomelKitText * frames || noise.count() != kTavomelKitHop * frames)
            reader_.fail("\"en\", \"asr\" and \"noise\" disagree in frames");
        // Offset frames is where channel 1 begins. Every frame is compared, so a single one from
        // another voice is enough to fail.
        for (int64_t t = 0; t < frames; ++t)
            if (en.valueAt(frames + t) != voice) reader_.fail("\"en\" carries another voice");
        // Without a gain the noise is multiplied by 0, leaving just the id in the samples.
        const double gain =
            params_.contains("noiseGain") ? reader_.number(params_.at("noiseGain"), "\"noiseGain\"") : 0.0;
        std::map<std::string, MLFeatureValue> out;
        // Sample 1250 belongs to frame 1250 / 600 = 2, and an id of 42 there contributes 0.042.
        // The terms are rounded to float before they are added, so an expected value computed
        // wholly in double can differ in the last digits.
        out["audio"] = generatedArray({1, 1, kTavomelKitHop * frames}, declaredType("audio"), 0, [&](int64_t s) {
            return static_cast<float>(en.valueAt(s / kTavomelKitHop) / 1000.0) +
                   static_cast<float>(gain) * static_cast<float>(noise.valueAt(s));
        });
        return out;
    }
};

template <class Kind>
ExecutorFactory tavomelKitFactory(std::string kind) {
    // The name is captured by value because the factory is called after this function has
    // returned.
    return [kind = std::move(kind)](const json& params, const MLModelDescription& description) {
        return std::make_unique<Kind>(kind, params, description);
    };
}

}  // namespace

// Existing entries with these keys are overwritten. Key and argument must be kept the same by
// hand, as nothing here compares them.
void registerTavomelExecutors(std::map<std::string, ExecutorFactory>& registry) {
    registry["tavomel-text"] = tavomelKitFactory<TavomelKitText>("tavomel-text");
    registry["tavomel-acoustic"] = tavomelKitFactory<TavomelKitAcoustic>("tavomel-acoustic");
}

}  // namespace coreml::standin
