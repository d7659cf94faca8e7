/*
 * Four executors that imitate a speech recogniser on audio whose block peaks spell out codes, so
 * the expected token sequence is known beforehand. The preprocessor writes code + 1 per frame, the
 * encoder copies it into its first channel, the decoder collapses runs into tokens and answers
 * each input position with the token that should follow, and the projection turns such a token
 * into one-hot logits. Constructors check declared features and copy shapes and types; run relies
 * on those checks and keeps nothing between predictions. The decoder also compares its inputs with
 * the tokens heard, so a caller's slip shows up in the output.
 */
#include "tests/support/standin/CanaryKit.hpp"

#include "platform/coreml/MLModelError.hpp"
#include "tests/support/standin/JsonReader.hpp"
#include "tests/support/standin/KitSupport.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace coreml::standin {
namespace {

using nlohmann::json;

constexpr int64_t kBlockSamples = 1280;
constexpr int64_t kCanaryEndToken = 3;

// Finds an array feature and checks its rank, where 0 accepts any rank. The reference points into
// the description, so the constructors copy what they need from it.
const MLMultiArrayConstraint& canaryFeature(const std::map<std::string, MLFeatureDescription>& features,
                                            const std::string& name, size_t rank, const JsonReader& reader) {
    const auto it = features.find(name);
    if (it == features.end() || !it->second.multiArrayConstraint ||
        (rank > 0 && it->second.multiArrayConstraint->shape.size() != rank))
        reader.fail("needs a feature \"" + name + "\" of rank " + std::to_string(rank));
    return *it->second.multiArrayConstraint;
}

int64_t paddingParam(const json& params, const JsonReader& reader) {
    if (!params.is_object() || !params.contains("padding")) return 0;
    const int64_t padding = reader.integer(params.at("padding"), "padding");
    if (padding < 0 || padding > 64) reader.fail("\"padding\" must be 0 to 64");
    return padding;
}

// A zero-filled array of the shape and type whose every stride is `padding` elements wider than
// dense.
std::shared_ptr<MLMultiArray> paddedArray(const std::vector<int64_t>& shape, MLMultiArrayDataType type,
                                          int64_t padding) {
    if (padding == 0) return MLMultiArray::make(shape, type);
    std::vector<int64_t> strides(shape.size(), 1);
    int64_t extent = 1;
    for (size_t i = shape.size(); i-- > 0;) {
        // The innermost axis steps 1 + padding, and each outer one steps over the whole inner axis
        // plus padding. Shape [1, 2, 3] with padding 1 gets strides [15, 7, 2] and the extent 1 +
        // 2·2 + 1·7 = 12. A caller that takes the array for dense reads zeros from the gaps.
        strides[i] = i + 1 == shape.size() ? 1 + padding : shape[i + 1] * strides[i + 1] + padding;
        extent += (shape[i] - 1) * strides[i];
    }
    const auto bytes = static_cast<size_t>(extent) * elementSize(type);
    // Doubles align the buffer for the element types in use, and the extra one covers the
    // remainder of the division: 12 float32 are 48 bytes and get 7 doubles.
    auto storage = std::make_shared<std::vector<double>>(bytes / sizeof(double) + 1, 0.0);
    // The deleter holds the shared pointer, so the storage lives until the array gives it up.
    return MLMultiArray::make(
        storage->data(), shape, type, strides, [storage](void*) mutable { storage.reset(); },
        storage->size() * sizeof(double));
}

class CanaryPreprocessor : public Executor {
public:
    CanaryPreprocessor(const json&, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("canary-preprocessor");
        canaryFeature(description.inputDescriptionsByName, "audio_signal", 2, reader);
        const auto& processed = canaryFeature(description.outputDescriptionsByName, "processed", 3, reader);
        processedShape_ = processed.shape;
        processedType_ = processed.dataType;
        const auto& length = canaryFeature(description.outputDescriptionsByName, "processed_length", 0, reader);
        lengthShape_ = length.shape;
        lengthType_ = length.dataType;
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& audio = *invocation.inputs.at("audio_signal").multiArrayValue();
        const double declared = scalarValue(invocation.inputs.at("audio_length"));
        // The finite test comes first because converting NaN or infinity to an integer is
        // undefined; the clamp then limits the length to the samples at hand.
        const int64_t length = std::clamp<int64_t>(std::isfinite(declared) ? int64_t(declared) : 0, 0, audio.count());
        const int64_t frames = processedShape_[2];
        auto processed = MLMultiArray::make(processedShape_, processedType_);
        int64_t valid = 0;
        // Stops at the declared frames or the end of the audio, and a last partial block still
        // counts: 3000 samples make 3 frames, the third with 440 samples.
        for (int64_t f = 0; f < frames && f * kBlockSamples < length; ++f) {
            const int64_t end = std::min(length, (f + 1) * kBlockSamples);
            double peak = 0;
            for (int64_t i = f * kBlockSamples; i < end; ++i) peak = std::max(peak, std::abs(audio.valueAt(i)));
            // Set before the silence test, so that silent frames count towards the length.
            valid = f + 1;
            if (!(peak >= 0.05)) continue;
            // A peak of 0.14 gives (0.14 - 0.1) / 0.02 = 2 and is stored as 3, which keeps 0 for
            // silence. A peak such as 0.06 gives -2 and stays silent.
            const double code = std::round((peak - 0.1) / 0.02);
            if (code >= 0) processed->setValue(f, code + 1);
        }
        auto processedLength = MLMultiArray::make(lengthShape_, lengthType_);
        if (processedLength->count() > 0) processedLength->setValue(int64_t{0}, double(valid));
        return {{"processed", MLFeatureValue::featureValueWithMultiArray(std::move(processed))},
                {"processed_length", MLFeatureValue::featureValueWithMultiArray(std::move(processedLength))}};
    }

private:
    std::vector<int64_t> processedShape_;
    MLMultiArrayDataType processedType_ = MLMultiArrayDataType::float32;
    std::vector<int64_t> lengthShape_;
    MLMultiArrayDataType lengthType_ = MLMultiArrayDataType::int32;
};

class CanaryEncoder : public Executor {
public:
    CanaryEncoder(const json& params, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("canary-encoder");
        padding_ = paddingParam(params, reader);
        frames_ = canaryFeature(description.inputDescriptionsByName, "features", 3, reader).shape[2];
        const auto& encoder = canaryFeature(description.outputDescriptionsByName, "encoder", 3, reader);
        encoderShape_ = encoder.shape;
        encoderType_ = encoder.dataType;
        // run copies frame by frame into channel 0, so the frame counts have to agree and there
        // must be at least one channel.
        if (encoderShape_[2] != frames_ || encoderShape_[1] < 1) reader.fail("one encoder frame per feature frame");
        // The length output is optional. When it is not declared, run neither makes it nor looks
        // at features_length.
        const auto length = description.outputDescriptionsByName.find("encoder_length");
        if (length != description.outputDescriptionsByName.end() && length->second.multiArrayConstraint)
            lengthConstraint_ = length->second.multiArrayConstraint;
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& features = *invocation.inputs.at("features").multiArrayValue();
        auto encoder = paddedArray(encoderShape_, encoderType_, padding_);
        for (int64_t f = 0; f < frames_; ++f) {
            const int64_t index[] = {0, 0, f};
            encoder->setValue(index, features.valueAt(f));
        }
        std::map<std::string, MLFeatureValue> outputs{
            {"encoder", MLFeatureValue::featureValueWithMultiArray(std::move(encoder))}};
        if (lengthConstraint_) {
            const double given = scalarValue(invocation.inputs.at("features_length"));
            auto length = MLMultiArray::make(lengthConstraint_->shape, lengthConstraint_->dataType);
            if (length->count() > 0)
                length->setValue(int64_t{0}, std::clamp(std::isfinite(given) ? given : 0.0, 0.0, double(frames_)));
            outputs["encoder_length"] = MLFeatureValue::featureValueWithMultiArray(std::move(length));
        }
        return outputs;
    }

private:
    int64_t padding_ = 0;
    int64_t frames_ = 0;
    std::vector<int64_t> encoderShape_;
    MLMultiArrayDataType encoderType_ = MLMultiArrayDataType::float32;
    std::optional<MLMultiArrayConstraint> lengthConstraint_;
};

class CanaryDecoder : public Executor {
public:
    CanaryDecoder(const json& params, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("canary-decoder");
        const json& tokens = reader.member(params, "tokens");
        if (!tokens.is_array() || tokens.empty()) reader.fail("\"tokens\" must be a non-empty list");
        for (const auto& token : tokens) tokens_.push_back(reader.integer(token, "a token"));
        error_ = reader.integer(reader.member(params, "error"), "error");
        if (params.contains("promptLength")) promptLength_ = reader.integer(params.at("promptLength"), "promptLength");
        // The first token is answered at position promptLength - 1, so that position has to exist.
        if (promptLength_ < 1) reader.fail("\"promptLength\" must be positive");
        padding_ = paddingParam(params, reader);
        const auto& ids = canaryFeature(description.inputDescriptionsByName, "input_ids", 2, reader);
        length_ = ids.shape[1];
        canaryFeature(description.inputDescriptionsByName, "encoder_embeddings", 3, reader);
        const auto& decoder = canaryFeature(description.outputDescriptionsByName, "decoder", 3, reader);
        decoderShape_ = decoder.shape;
        decoderType_ = decoder.dataType;
        if (decoderShape_[1] != length_ || decoderShape_[2] < 1) reader.fail("one decoder vector per input position");
    }

    // Recomputes from the audio what should have been decoded, checks that the inputs hold a
    // correct prefix of it, then fills the answer for each position in one pass. Nothing is
    // remembered from earlier steps, so a caller has to pass the whole prefix each time.
    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const auto& in = invocation.inputs;
        const MLMultiArray& ids = *in.at("input_ids").multiArrayValue();
        const MLMultiArray& mask = *in.at("decoder_mask").multiArrayValue();
        const std::vector<int64_t> runs =
            runTokens(*in.at("encoder_embeddings").multiArrayValue(), *in.at("encoder_mask").multiArrayValue());

        int64_t filled = 0;
        while (filled < length_ && mask.valueAt(filled) == 1.0) ++filled;
        // The whole prompt has to be in place, the positions behind the leading ones of the mask
        // must be zero in both ids and mask, and the ids after the prompt must repeat the tokens
        // heard. The prompt ids themselves are not compared.
        bool consistent = filled >= promptLength_;
        for (int64_t p = filled; p < length_ && consistent; ++p)
            consistent = mask.valueAt(p) == 0.0 && ids.valueAt(p) == 0.0;
        for (int64_t p = promptLength_; p < filled && consistent; ++p) {
            const int64_t r = p - promptLength_;
            consistent = r < int64_t(runs.size()) && ids.valueAt(p) == double(runs[size_t(r)]);
        }

        auto decoder = paddedArray(decoderShape_, decoderType_, padding_);
        for (int64_t p = 0; p < length_; ++p) {
            // Position p answers with the token that comes after it. With promptLength 10 and two
            // runs, position 9 gives runs[0], position 10 gives runs[1] and later ones the end
            // token; positions before 9 stay 0.
            const int64_t r = p + 1 - promptLength_;
            double value = 0;
            // One slip puts the error value at each position, so it shows whichever position the
            // caller reads.
            if (!consistent)
                value = double(error_);
            else if (r >= 0)
                value = r < int64_t(runs.size()) ? double(runs[size_t(r)]) : double(kCanaryEndToken);
            const int64_t index[] = {0, p, 0};
            decoder->setValue(index, value);
        }
        return {{"decoder", MLFeatureValue::featureValueWithMultiArray(std::move(decoder))}};
    }

private:
    // Collapses repeated frames: the values 3, 3, 0, 3, 5 give tokens_[2], tokens_[2], tokens_[4].
    // A silent or masked frame ends a run, so the same code after it counts again.
    std::vector<int64_t> runTokens(const MLMultiArray& embeddings, const MLMultiArray& mask) const {
        const auto& shape = embeddings.shape();
        const int64_t frames = std::min(shape[1], mask.count());
        std::vector<int64_t> runs;
        int64_t previous = 0;
        for (int64_t t = 0; t < frames; ++t) {
            int64_t code = 0;
            if (mask.valueAt(t) > 0.5) {
                const int64_t index[] = {0, t, 0};
                const double value = std::round(embeddings.valueAt(index));
                // Values outside 1 to the number of tokens are heard as silence, which also keeps
                // the index code - 1 within tokens_.
                if (value >= 1 && value <= double(tokens_.size())) code = int64_t(value);
            }
            if (code != 0 && code != previous) runs.push_back(tokens_[size_t(code - 1)]);
            previous = code;
        }
        return runs;
    }

    std::vector<int64_t> tokens_;
    int64_t error_ = 0;
    int64_t promptLength_ = 10;
    int64_t padding_ = 0;
    int64_t length_ = 0;
    std::vector<int64_t> decoderShape_;
    MLMultiArrayDataType decoderType_ = MLMultiArrayDataType::float32;
};

class CanaryProjection : public Executor {
public:
    CanaryProjection(const json&, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("canary-projection");
        canaryFeature(description.inputDescriptionsByName, "hidden", 2, reader);
        const auto& logits = canaryFeature(description.outputDescriptionsByName, "logits", 0, reader);
        logitsShape_ = logits.shape;
        logitsType_ = logits.dataType;
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const double id = std::round(invocation.inputs.at("hidden").multiArrayValue()->valueAt(0));
        auto logits = MLMultiArray::make(logitsShape_, logitsType_);
        // An id outside the logits leaves them all zero instead of writing out of bounds.
        if (id >= 0 && id < double(logits->count())) logits->setValue(int64_t(id), 1.0);
        return {{"logits", MLFeatureValue::featureValueWithMultiArray(std::move(logits))}};
    }

private:
    std::vector<int64_t> logitsShape_;
    MLMultiArrayDataType logitsType_ = MLMultiArrayDataType::float32;
};

template <class T>
ExecutorFactory factory() {
    return [](const json& params, const MLModelDescription& description) {
        return std::make_unique<T>(params, description);
    };
}

}  // namespace

// Assigning replaces an entry of the same name, so a second call leaves the registry with
// equivalent factories.
void registerCanaryExecutors(std::map<std::string, ExecutorFactory>& registry) {
    registry["canary-preprocessor"] = factory<CanaryPreprocessor>();
    registry["canary-encoder"] = factory<CanaryEncoder>();
    registry["canary-decoder"] = factory<CanaryDecoder>();
    registry["canary-projection"] = factory<CanaryProjection>();
}

}  // namespace coreml::standin
