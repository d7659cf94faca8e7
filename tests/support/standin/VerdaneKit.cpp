/*
 * Carries token ids through two model stages as plain numbers, so that the audio shows which token
 * each frame came from. The encoder turns ids into means and log durations; the caller expands
 * those into a latent, and the synthesizer holds each latent frame for 256 samples. Both stages
 * share a base that keeps the parameters and declared outputs, and they read most of these during
 * a run, so a wrong parameter or missing output fails there and not at construction.
 */
#include "tests/support/standin/VerdaneKit.hpp"

#include "tests/support/standin/JsonReader.hpp"
#include "tests/support/standin/KitSupport.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace coreml::standin {
namespace {

using nlohmann::json;

constexpr int64_t kVerdaneKitTokens = 512;
constexpr int64_t kVerdaneKitHop = 256;
constexpr double kVerdaneKitPadding = 2.0;

class VerdaneKitStage : public Executor {
public:
    VerdaneKitStage(const std::string& kind, const json& params, const MLModelDescription& description)
        : reader_(JsonReader::forExecutor(kind)), params_(params), outputs_(description.outputDescriptionsByName) {}

protected:
    // The reference points into outputs_ and stays valid as long as the executor. Only the element
    // type and, for "m_p", the channel count are used; the sizes of the results are computed.
    const MLMultiArrayConstraint& declared(const std::string& name) const {
        const auto found = outputs_.find(name);
        if (found == outputs_.end() || !found->second.multiArrayConstraint)
            reader_.fail("needs the array output \"" + name + "\"");
        return *found->second.multiArrayConstraint;
    }
    JsonReader reader_;
    json params_;

private:
    std::map<std::string, MLFeatureDescription> outputs_;
};

class VerdaneKitEncoder : public VerdaneKitStage {
public:
    using VerdaneKitStage::VerdaneKitStage;
    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& tokens = requiredArray(invocation, "tokens");
        const MLMultiArray& mask = requiredArray(invocation, "x_mask");
        if (tokens.count() != kVerdaneKitTokens || mask.count() != kVerdaneKitTokens)
            reader_.fail("\"tokens\" and \"x_mask\" not of 512");
        const auto& means = declared("m_p");
        const int64_t channels = means.shape.size() == 3 ? means.shape[1] : 1;
        const std::string shortOne =
            params_.contains("short") ? reader_.text(params_.at("short"), "\"short\"") : std::string();
        // The short output loses its last token column.
        const auto width = [&](const std::string& name) { return kVerdaneKitTokens - (name == shortOne ? 1 : 0); };
        // Fills channel after channel, so i % columns is the token column. The modulus is the
        // shortened width where that applies: with 511 columns element 511 starts channel 1 at
        // token 0, and the channels stay aligned. Without means the zeros remain.
        const auto prior = [&](const std::string& name, bool means) {
            const int64_t columns = width(name);
            std::vector<float> values(static_cast<size_t>(channels * columns), 0.0f);
            for (size_t i = 0; means && i < values.size(); ++i)
                values[i] = static_cast<float>(tokens.valueAt(static_cast<int64_t>(i) % columns) / 1000.0);
            return filledArray({1, channels, columns}, declared(name).dataType, values);
        };
        std::vector<float> logw(static_cast<size_t>(width("logw")));
        for (size_t j = 0; j < logw.size(); ++j) {
            const auto id = static_cast<int64_t>(tokens.valueAt(static_cast<int64_t>(j)));
            // The double modulo keeps negative ids in range: −1 gives 2 and so 3 frames. Id 4
            // gives d = 2 and ln(1.5), which comes back as 1.5 and rounds up to 2. The half keeps
            // the value away from a whole number, where a rounding error in exp could add a frame.
            logw[j] = std::log(static_cast<float>(1 + ((id % 3) + 3) % 3) - 0.5f);
        }
        std::map<std::string, MLFeatureValue> out;
        out["m_p"] = prior("m_p", true);
        out["logs_p"] = prior("logs_p", false);
        out["logw"] = filledArray({1, static_cast<int64_t>(logw.size())}, declared("logw").dataType, logw);
        return out;
    }
};

class VerdaneKitSynthesizer : public VerdaneKitStage {
public:
    using VerdaneKitStage::VerdaneKitStage;
    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& latent = requiredArray(invocation, "z_p");
        const MLMultiArray& mask = requiredArray(invocation, "y_mask");
        if (latent.shape().size() != 3 || latent.shape()[2] != mask.count())
            reader_.fail("\"z_p\" and \"y_mask\" disagree");
        const int64_t frames = mask.count();
        std::vector<float> audio(static_cast<size_t>(frames * kVerdaneKitHop));
        for (size_t i = 0; i < audio.size(); ++i) {
            const auto t = static_cast<int64_t>(i) / kVerdaneKitHop;
            // Index t without a channel offset reads channel 0 of the latent. Sample 300 lies in
            // frame 1. A mask value other than exactly 1 gives the padding level, which stands out
            // from ids below 2,000.
            audio[i] = static_cast<float>(mask.valueAt(t) == 1.0 ? latent.valueAt(t) : kVerdaneKitPadding);
        }
        if (params_.contains("prefix")) {
            size_t i = 0;
            // Prefix values beyond the end of the audio are ignored.
            for (const auto& value : params_.at("prefix"))
                if (i < audio.size()) audio[i++] = static_cast<float>(reader_.number(value, "a prefix value"));
        }
        // Comes after the prefix, so the NaN wins where both touch a sample. A negative index
        // turns into a huge unsigned one and is ignored like any index past the end.
        if (params_.contains("nanAt")) {
            const auto at = static_cast<size_t>(reader_.integer(params_.at("nanAt"), "\"nanAt\""));
            if (at < audio.size()) audio[at] = std::numeric_limits<float>::quiet_NaN();
        }
        std::map<std::string, MLFeatureValue> out;
        out["audio"] = filledArray({1, static_cast<int64_t>(audio.size())}, declared("audio").dataType, audio);
        return out;
    }
};

template <class Kind>
ExecutorFactory verdaneKitFactory(std::string kind) {
    // The name is captured by value because the factory outlives this call; the executor uses it
    // in its error messages.
    return [kind = std::move(kind)](const json& params, const MLModelDescription& description) {
        return std::make_unique<Kind>(kind, params, description);
    };
}

}  // namespace

void registerVerdaneExecutors(std::map<std::string, ExecutorFactory>& registry) {
    registry["verdane-encoder"] = verdaneKitFactory<VerdaneKitEncoder>("verdane-encoder");
    registry["verdane-synthesizer"] = verdaneKitFactory<VerdaneKitSynthesizer>("verdane-synthesizer");
}

}  // namespace coreml::standin
