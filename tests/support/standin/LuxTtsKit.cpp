/*
 * Runs three small executors that stand for a text encoder, a flow decoder and a vocoder, each
 * computed from the inputs of the call and the parameters read when it was built. A run writes
 * none of the executor's members, so calls may come in any order. A token's number travels as a
 * plain value: the encoder spreads it over a row, the decoder steers its x input towards it, and
 * the vocoder repeats band 0 of a frame over 512 samples. Two outputs can leave with strides that
 * differ from the packed layout, so a reader must go by the array's strides.
 */
#include "tests/support/standin/LuxTtsKit.hpp"

#include "tests/support/standin/JsonReader.hpp"
#include "tests/support/standin/KitSupport.hpp"

#include <map>
#include <string>
#include <vector>

namespace coreml::standin {
namespace {

using nlohmann::json;

constexpr int64_t kLuxKitTokens = 256;
constexpr int64_t kLuxKitBands = 100;
constexpr int64_t kLuxKitRowStride = 128;
constexpr int64_t kLuxKitFrames = 1024;
constexpr int64_t kLuxKitHop = 512;

// Compares the element count alone, so an input of another shape or element type with the right
// count passes.
const MLMultiArray& luxKitInput(const Invocation& invocation, const JsonReader& reader, const std::string& name,
                                int64_t count) {
    const MLMultiArray& array = requiredArray(invocation, name);
    if (array.count() != count) reader.fail("\"" + name + "\" holds " + std::to_string(array.count()) + " values");
    return array;
}

class LuxKitTextEncoder : public Executor {
public:
    LuxKitTextEncoder(const json& params, const MLModelDescription&) : reader_(JsonReader::forExecutor(kind)) {
        if (!params.is_object() || !params.contains("codes")) return;
        // Object keys in JSON are strings, so each key is parsed again as JSON to get its integer.
        // With exceptions turned off, text that does not parse gives a discarded value that goes
        // on to the reader's check.
        for (const auto& [id, code] : reader_.objectMember(params, "codes").items())
            codes_[reader_.integer(json::parse(id, nullptr, false), "a code's id")] = reader_.number(code, "a code");
    }
    static constexpr const char* kind = "luxtts-text-encoder";

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& tokens = luxKitInput(invocation, reader_, "tokens", kLuxKitTokens);
        const MLMultiArray& mask = luxKitInput(invocation, reader_, "padding_mask", kLuxKitTokens);
        auto storage = MLMultiArray::make({kLuxKitTokens * kLuxKitRowStride}, MLMultiArrayDataType::float32);
        // The view shows 100 of every 128 values. Its deleter frees nothing itself: the captured
        // pointer keeps the storage alive while the view holds the deleter.
        auto embeds = MLMultiArray::make(
            storage->dataPointer(), {1, kLuxKitTokens, kLuxKitBands}, MLMultiArrayDataType::float32,
            {kLuxKitTokens * kLuxKitRowStride, kLuxKitRowStride, 1}, [storage](void*) {}, storage->storageByteCount());
        float* data = embeds->dataAs<float>();
        for (int64_t j = 0; j < kLuxKitTokens; ++j) {
            const auto id = static_cast<int64_t>(tokens.valueAt(j));
            const auto found = codes_.find(id);
            double code = found != codes_.end() ? found->second : static_cast<double>(id) / 1000.0;
            if (mask.valueAt(j) == 1.0) code = 0.0;
            for (int64_t b = 0; b < kLuxKitBands; ++b) data[j * kLuxKitRowStride + b] = static_cast<float>(code);
            // The padding between rows is never read: a value there would show a reader that ignores the stride.
            for (int64_t b = kLuxKitBands; b < kLuxKitRowStride; ++b) data[j * kLuxKitRowStride + b] = 1e6f;
        }
        return {{"token_embeds", arrayValue(std::move(embeds))}};
    }

private:
    JsonReader reader_;
    std::map<int64_t, double> codes_;
};

class LuxKitDecoder : public Executor {
public:
    LuxKitDecoder(const json& params, const MLModelDescription&) : reader_(JsonReader::forExecutor(kind)) {
        if (!params.is_object()) return;
        if (params.contains("k")) k_ = reader_.number(params.at("k"), "\"k\"");
        if (params.contains("transposed")) transposed_ = reader_.flag(params.at("transposed"), "\"transposed\"");
    }
    static constexpr const char* kind = "luxtts-decoder";

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        constexpr int64_t count = kLuxKitFrames * kLuxKitBands;
        const double t = luxKitInput(invocation, reader_, "t", 1).valueAt(0);
        // The loop below indexes these pointers directly, so "x" and "text_condition" must be
        // packed float32.
        const float* x = luxKitInput(invocation, reader_, "x", count).dataAs<float>();
        const float* text = luxKitInput(invocation, reader_, "text_condition", count).dataAs<float>();
        luxKitInput(invocation, reader_, "speech_condition", count);
        luxKitInput(invocation, reader_, "guidance_scale", 1);
        luxKitInput(invocation, reader_, "padding_mask", kLuxKitFrames);
        auto v = MLMultiArray::make({1, kLuxKitFrames, kLuxKitBands}, MLMultiArrayDataType::float32);
        float* out = v->dataAs<float>();
        // The weight of the noise in x at time t, from 1 at t = 0 to k at t = 1. With the default
        // k of 0 it reaches 0 at t = 1, so t must stay below 1 there.
        const double denominator = 1.0 - t + t * k_;
        for (int64_t i = 0; i < count; ++i) {
            const double condition = text[i];
            // With k = 0, t = 0.5, a condition of 0.4 and x = 0.6, the noise is (0.6 − 0.2) / 0.5
            // = 0.8 and the velocity 0.4 − 0.8 = −0.4.
            const double velocity = condition + (k_ - 1.0) * (x[i] - t * condition) / denominator;
            const int64_t frame = i / kLuxKitBands, band = i % kLuxKitBands;
            // Frame 2, band 3 (i = 203) lands at 3 · 1024 + 2 = 3074 when transposed, where the
            // strides of the view below find it again.
            out[transposed_ ? band * kLuxKitFrames + frame : i] = static_cast<float>(velocity);
        }
        if (!transposed_) return {{"v", arrayValue(std::move(v))}};
        auto view = MLMultiArray::make(
            v->dataPointer(), {1, kLuxKitFrames, kLuxKitBands}, MLMultiArrayDataType::float32,
            {count, 1, kLuxKitFrames}, [v](void*) {}, v->storageByteCount());
        return {{"v", arrayValue(std::move(view))}};
    }

private:
    JsonReader reader_;
    double k_ = 0.0;
    bool transposed_ = false;
};

class LuxKitVocoder : public Executor {
public:
    LuxKitVocoder(const json&, const MLModelDescription&) : reader_(JsonReader::forExecutor(kind)) {}
    static constexpr const char* kind = "luxtts-vocoder";

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& mel = requiredArray(invocation, "mel");
        if (mel.shape().size() != 3 || mel.shape()[1] != kLuxKitBands) reader_.fail("\"mel\" is not [1, 100, K]");
        const int64_t frames = mel.shape()[2];
        std::vector<float> audio(static_cast<size_t>(frames * kLuxKitHop));
        // Samples 0 to 511 take flat element 0, 512 to 1023 element 1; the index stays below K,
        // which keeps it in band 0.
        for (size_t s = 0; s < audio.size(); ++s)
            audio[s] = static_cast<float>(mel.valueAt(static_cast<int64_t>(s) / kLuxKitHop) / 10.0);
        return {{"audio", filledArray({1, 1, frames * kLuxKitHop}, MLMultiArrayDataType::float32, audio)}};
    }

private:
    JsonReader reader_;
};

}  // namespace

void registerLuxTtsExecutors(std::map<std::string, ExecutorFactory>& registry) {
    registry[LuxKitTextEncoder::kind] = factoryOf<LuxKitTextEncoder>();
    registry[LuxKitDecoder::kind] = factoryOf<LuxKitDecoder>();
    registry[LuxKitVocoder::kind] = factoryOf<LuxKitVocoder>();
}

}  // namespace coreml::standin
