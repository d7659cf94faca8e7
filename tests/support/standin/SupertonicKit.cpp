/*
 * Imitates four speech models with arithmetic whose effect can be read back from the samples. Mask
 * entries determine the duration, ids are copied into an embedding, a denoising step adds the
 * latent mask to the latent, and the vocoder stretches the first latent channel into audio. When
 * the caller feeds a denoised latent back in, each pass raises the unmasked positions by 1, so the
 * number of passes shows in the sound. Options are read at construction and stay fixed during
 * runs.
 */
#include "tests/support/standin/SupertonicKit.hpp"

#include "platform/coreml/MLModelError.hpp"
#include "tests/support/standin/JsonReader.hpp"
#include "tests/support/standin/KitSupport.hpp"

#include <cmath>
#include <limits>

namespace coreml::standin {
namespace {

using nlohmann::json;

class SupertonicDuration : public Executor {
public:
    explicit SupertonicDuration(const json& params) {
        const auto reader = JsonReader::forExecutor("supertonic-duration");
        if (params.contains("perUnit")) perUnit_ = reader.number(params.at("perUnit"), "\"perUnit\"");
        if (params.contains("nan")) nan_ = reader.flag(params.at("nan"), "\"nan\"");
    }
    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& mask = requiredArray(invocation, "text_mask");
        requiredArray(invocation, "text_ids");
        requiredArray(invocation, "style_dp");
        double ones = 0;
        // Counts exact ones instead of summing, so a mask value of 0.5 adds nothing.
        for (int64_t i = 0; i < mask.count(); ++i) ones += mask.valueAt(i) == 1.0 ? 1.0 : 0.0;
        // 25 ones at the default 0.01 give 0.25 seconds; the NaN option overrides the count
        // altogether.
        const float seconds = nan_ ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(ones * perUnit_);
        return {{"duration", filledArray({1}, MLMultiArrayDataType::float32, {seconds})}};
    }

private:
    double perUnit_ = 0.01;
    bool nan_ = false;
};

class SupertonicTextEncoder : public Executor {
public:
    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& ids = requiredArray(invocation, "text_ids");
        requiredArray(invocation, "text_mask");
        requiredArray(invocation, "style_ttl");
        auto emb = MLMultiArray::make({1, 256, 128}, MLMultiArrayDataType::float32);
        // Flat indices below 128 stay in the first channel. Ids past the 128th are dropped, and a
        // shorter input leaves the remaining places untouched.
        for (int64_t j = 0; j < ids.count() && j < 128; ++j) emb->setValue(j, ids.valueAt(j));
        return {{"text_emb", arrayValue(std::move(emb))}};
    }
};

// Works on any batch size, adding the mask per batch and position and ignoring the channel.
class SupertonicVectorEstimator : public Executor {
public:
    explicit SupertonicVectorEstimator(const json& params) {
        const auto reader = JsonReader::forExecutor("supertonic-vector-estimator");
        if (params.contains("flat")) flat_ = reader.flag(params.at("flat"), "\"flat\"");
    }
    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& noisy = requiredArray(invocation, "noisy_latent");
        const MLMultiArray& mask = requiredArray(invocation, "latent_mask");
        // The step numbers have to be present but do not alter the result: the first and the last
        // step add the same mask.
        for (const char* name : {"text_emb", "style_ttl", "text_mask", "current_step", "total_step"})
            requiredArray(invocation, name);
        const auto& shape = noisy.shape();
        // The rank test comes first so that the axes exist when they are multiplied. The mask is
        // compared by element count, so its own rank is free.
        if (shape.size() != 3 || mask.count() != shape[0] * shape[2])
            throw MLModelError(MLModelError::Kind::generic, "supertonic-vector-estimator: latent and mask disagree");
        const int64_t b = shape[0];
        const int64_t c = shape[1];
        const int64_t p = shape[2];
        // Both shapes hold the same number of elements in the same order, so the loop below serves
        // either.
        auto out = MLMultiArray::make(flat_ ? std::vector<int64_t>{b, c * p} : shape, MLMultiArrayDataType::float32);
        for (int64_t i = 0; i < noisy.count(); ++i) {
            // With 2 batches, 3 channels and 4 positions, index 17 lies in batch 17 / 12 = 1 at
            // position 17 % 4 = 1 and reads mask element 5. An empty latent skips the loop, so the
            // divisor cannot be 0 here.
            const int64_t batch = i / (c * p);
            const int64_t t = i % p;
            out->setValue(i, noisy.valueAt(i) + mask.valueAt(batch * p + t));
        }
        return {{"denoised_latent", arrayValue(std::move(out))}};
    }

private:
    bool flat_ = false;
};

class SupertonicVocoder : public Executor {
public:
    explicit SupertonicVocoder(const json& params) {
        const auto reader = JsonReader::forExecutor("supertonic-vocoder");
        // Unlike the options of the other kinds, this one has no fallback and is fetched as a
        // required member.
        samplesPerFrame_ = reader.integer(reader.member(params, "samplesPerFrame"), "\"samplesPerFrame\"");
        // The lower bound also keeps the division in run() away from zero.
        if (samplesPerFrame_ < 1 || samplesPerFrame_ > 65536) reader.fail("\"samplesPerFrame\" outside 1...65536");
    }
    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& latent = requiredArray(invocation, "latent");
        if (latent.shape().size() != 3)
            throw MLModelError(MLModelError::Kind::generic, "supertonic-vocoder: the latent is not [B, C, L]");
        const int64_t l = latent.shape()[2];
        auto wav = MLMultiArray::make({1, samplesPerFrame_ * l}, MLMultiArrayDataType::float32);
        // With 4 samples per frame and 3 frames, sample 7 reads latent element 1. The quotient
        // stays below the frame count, so just batch 0, channel 0 is heard.
        for (int64_t i = 0; i < wav->count(); ++i) wav->setValue(i, latent.valueAt(i / samplesPerFrame_));
        return {{"wav", arrayValue(std::move(wav))}};
    }

private:
    int64_t samplesPerFrame_ = 1;
};

}  // namespace

// Three kinds need a lambda to hand their parameters to the constructor; the text encoder takes
// none. The model description is ignored by those lambdas.
void registerSupertonicExecutors(std::map<std::string, ExecutorFactory>& registry) {
    registry["supertonic-duration"] = [](const json& params, const MLModelDescription&) {
        return std::make_unique<SupertonicDuration>(params);
    };
    registry["supertonic-text-encoder"] = factoryOf<SupertonicTextEncoder>();
    registry["supertonic-vector-estimator"] = [](const json& params, const MLModelDescription&) {
        return std::make_unique<SupertonicVectorEstimator>(params);
    };
    registry["supertonic-vocoder"] = [](const json& params, const MLModelDescription&) {
        return std::make_unique<SupertonicVocoder>(params);
    };
}

}  // namespace coreml::standin
