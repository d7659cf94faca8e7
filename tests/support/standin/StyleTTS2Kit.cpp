/*
 * Replaces eight speech models with plain arithmetic, so that a value fed to one stage can be
 * recognised in a later one. A shared base drives each run: the derived stage checks its inputs
 * and writes its outputs through one helper, then declared arrays still absent are filled in.
 * Elements are addressed by flat index with the last axis varying fastest, so row 0 of a batch-1
 * array starts at index 0. The stages change no members during a run, so runs do not influence one
 * another. Factories registered at the end tie the kind names to the classes.
 */
#include "tests/support/standin/StyleTTS2Kit.hpp"

#include "tests/support/standin/JsonReader.hpp"
#include "tests/support/standin/KitSupport.hpp"

#include <algorithm>
#include <functional>
#include <vector>

namespace coreml::standin {
namespace {

using nlohmann::json;

// Large enough that a sigmoid gives 1 to within 1e-12, and 0 just as closely for the negated
// value.
constexpr double kStyleLogitHigh = 30.0;
// Minimum width of the logits; the id rule asks for at most 4 frames, so it fits in 8 columns.
constexpr int64_t kStyleLogitColumns = 8;
constexpr int64_t kStyleDecoderChannels = 512;
constexpr double kStyleIdScale = 1000.0;

// Holds what the stages share. The output declarations are private, so derived stages reach them
// through put(), which takes the element type from there.
class StyleStage : public Executor {
public:
    StyleStage(const std::string& kind, const json& params, const MLModelDescription& description)
        : reader_(JsonReader::forExecutor(kind)), params_(params), outputs_(description.outputDescriptionsByName) {}

    // produce() has to come first, because the fill below skips names that are already in the map.
    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        std::map<std::string, MLFeatureValue> out;
        produce(invocation, out);
        // Declared outputs the kind does not make: zeros, so that a model with a surplus output loads.
        for (const auto& [name, feature] : outputs_)
            if (!out.contains(name) && feature.multiArrayConstraint)
                out[name] = arrayValue(
                    MLMultiArray::make(feature.multiArrayConstraint->shape, feature.multiArrayConstraint->dataType));
        return out;
    }

protected:
    virtual void produce(const Invocation& invocation, std::map<std::string, MLFeatureValue>& out) = 0;

    // Calls value once per element with its flat index. The shape comes from the calling stage;
    // the declaration supplies just the element type.
    void put(std::map<std::string, MLFeatureValue>& out, const std::string& name, const std::vector<int64_t>& shape,
             const std::function<double(int64_t)>& value) const {
        const auto declared = outputs_.find(name);
        // An output the model does not declare as an array is dropped silently, so a stage can
        // offer all its outputs to a bundle that declares fewer.
        if (declared == outputs_.end() || !declared->second.multiArrayConstraint) return;
        auto array = MLMultiArray::make(shape, declared->second.multiArrayConstraint->dataType);
        for (int64_t i = 0; i < array->count(); ++i) array->setValue(i, value(i));
        out[name] = arrayValue(std::move(array));
    }
    // The rank is compared before the shape is indexed, so callers may pass any axis below rank.
    int64_t dimension(const MLMultiArray& array, size_t rank, size_t axis, const char* name) const {
        if (array.shape().size() != rank) reader_.fail(std::string("\"") + name + "\" has the wrong rank");
        return array.shape()[axis];
    }
    // Callers that check a length pass the actual length as fallback, which makes the check
    // succeed when the parameter is absent.
    int64_t param(const char* name, int64_t fallback) const {
        return params_.contains(name) ? reader_.integer(params_.at(name), name) : fallback;
    }
    void allZero(const MLMultiArray& array, const char* name) const {
        for (int64_t i = 0; i < array.count(); ++i)
            if (array.valueAt(i) != 0.0) reader_.fail(std::string("\"") + name + "\" is not all 0");
    }

    JsonReader reader_;
    json params_;

private:
    std::map<std::string, MLFeatureDescription> outputs_;
};

class StyleTextEncoder : public StyleStage {
public:
    using StyleStage::StyleStage;
    void produce(const Invocation& invocation, std::map<std::string, MLFeatureValue>& out) override {
        const MLMultiArray& tokens = requiredArray(invocation, "tokens");
        const int64_t n = dimension(tokens, 2, 1, "tokens");
        // The length input must equal the token axis exactly, so a padded token array with a
        // shorter length is refused.
        if (requiredArray(invocation, "input_lengths").valueAt(0) != static_cast<double>(n))
            reader_.fail("\"input_lengths\" is not the token count");
        const MLMultiArray& mask = requiredArray(invocation, "text_mask");
        if (mask.count() != n) reader_.fail("\"text_mask\" and \"tokens\" disagree");
        allZero(mask, "text_mask");
        // Indices below n are the ids and the rest count up from 0: ids 7, 8, 9 give 7, 8, 9, 0,
        // 1, 2.
        put(out, "t_en", {1, 2, n}, [&](int64_t i) { return i < n ? tokens.valueAt(i) : static_cast<double>(i - n); });
    }
};

class StyleBert : public StyleStage {
public:
    using StyleStage::StyleStage;
    void produce(const Invocation& invocation, std::map<std::string, MLFeatureValue>& out) override {
        const MLMultiArray& ids = requiredArray(invocation, "tokens");
        const MLMultiArray& mask = requiredArray(invocation, "attention_mask");
        const int64_t t = dimension(ids, 2, 1, "tokens");
        if (t != param("tokens", t)) reader_.fail("\"tokens\" not of the model's length");
        if (mask.count() != t) reader_.fail("\"tokens\" and \"attention_mask\" disagree");
        // Latches at the first 0 in the mask. 1, 1, 0, 0 passes, while 1, 0, 1 fails at its third
        // value.
        bool padding = false;
        for (int64_t i = 0; i < t; ++i) {
            const double m = mask.valueAt(i);
            if (m != 0.0 && m != 1.0) reader_.fail("a mask value other than 0 or 1");
            if (padding && m == 1.0) reader_.fail("a real token after the padding");
            // Updated between the two checks: the one above needs the state before this position,
            // the one below must already cover the first padded id.
            padding = padding || m == 0.0;
            if (padding && ids.valueAt(i) != 0.0) reader_.fail("a padded id other than 0");
        }
        // May differ from t: with t = 4 and a length of 6, columns 4 and 5 are 0, and a shorter
        // length cuts the ids off.
        const int64_t length = param("dEnLength", t);
        // Id and mask alternate, so token 3 fills indices 6 and 7.
        put(out, "bert_dur", {1, t, 2},
            [&](int64_t i) { return i % 2 == 0 ? ids.valueAt(i / 2) : mask.valueAt(i / 2); });
        put(out, "d_en", {param("dEnBatch", 1), 2, length}, [&](int64_t i) {
            // The remainder discards both batch and row, so every row of every batch repeats the
            // same ids.
            const int64_t column = i % length;
            return column < t ? ids.valueAt(column) : 0.0;
        });
    }
};

class StyleRefEncoder : public StyleStage {
public:
    using StyleStage::StyleStage;
    void produce(const Invocation& invocation, std::map<std::string, MLFeatureValue>& out) override {
        const MLMultiArray& mel = requiredArray(invocation, "mel");
        if (dimension(mel, 4, 2, "mel") != 80) reader_.fail("\"mel\" without 80 bands");
        double sum = 0.0;
        for (int64_t i = 0; i < mel.count(); ++i) sum += mel.valueAt(i);
        // An empty mel gives 0 instead of a division by zero.
        const double mean = mel.count() > 0 ? sum / static_cast<double>(mel.count()) : 0.0;
        put(out, "ref_s", {1, 256}, [&](int64_t) { return mean; });
    }
};

class StyleSampler : public StyleStage {
public:
    using StyleStage::StyleStage;
    void produce(const Invocation& invocation, std::map<std::string, MLFeatureValue>& out) override {
        const MLMultiArray& noise = requiredArray(invocation, "noise_init");
        const MLMultiArray& aux = requiredArray(invocation, "noises_aux");
        const MLMultiArray& embedding = requiredArray(invocation, "embedding");
        // Must be supplied, but its values do not affect the prediction.
        requiredArray(invocation, "features");
        const int64_t t = dimension(embedding, 3, 1, "embedding");
        if (t != param("tokens", t)) reader_.fail("\"embedding\" not of the model's length");
        if (noise.count() != 256 || aux.count() != 4 * 256) reader_.fail("noise of the wrong size");
        const bool fromAux = params_.contains("aux") && reader_.flag(params_.at("aux"), "\"aux\"");
        // Index 3 * 256 starts the last of the four auxiliary noise rows, so 768 to 1023 are read.
        put(out, "s_pred", {1, 256}, [&](int64_t i) { return fromAux ? aux.valueAt(3 * 256 + i) : noise.valueAt(i); });
    }
};

class StyleDuration : public StyleStage {
public:
    using StyleStage::StyleStage;
    void produce(const Invocation& invocation, std::map<std::string, MLFeatureValue>& out) override {
        const MLMultiArray& dEn = requiredArray(invocation, "d_en");
        const int64_t n = dimension(dEn, 3, 2, "d_en");
        if (requiredArray(invocation, "s").count() != 128) reader_.fail("\"s\" not of 128 values");
        const MLMultiArray& mask = requiredArray(invocation, "text_mask");
        if (mask.count() != n) reader_.fail("\"text_mask\" and \"d_en\" disagree");
        allZero(mask, "text_mask");
        // Halving the index writes each id into both columns: ids 5, 6 become 5, 5, 6, 6.
        put(out, "d", {1, n, 2}, [&](int64_t i) { return dEn.valueAt(i / 2); });
        const int64_t fixed = param("frames", 0);
        // Widens the logits when the fixed count exceeds 8, so 12 frames get 12 columns while 3
        // frames keep 8.
        const int64_t columns = std::max(kStyleLogitColumns, fixed);
        put(out, "logits", {1, n, columns}, [&](int64_t i) {
            // The quotient is the token position, which is below n and therefore reads row 0 of
            // "d_en".
            const auto id = static_cast<int64_t>(dEn.valueAt(i / columns));
            // C++ remainders keep the sign of the dividend, so 4 is added before the second
            // remainder. Id 6 gives 1 + 2 = 3 frames; id -1 gives 1 + 3 = 4. A fixed count of 0 or
            // less selects this rule.
            const int64_t frames = fixed > 0 ? fixed : 1 + ((id % 4) + 4) % 4;
            return i % columns < frames ? kStyleLogitHigh : -kStyleLogitHigh;
        });
    }
};

class StyleF0n : public StyleStage {
public:
    using StyleStage::StyleStage;
    void produce(const Invocation& invocation, std::map<std::string, MLFeatureValue>& out) override {
        const MLMultiArray& en = requiredArray(invocation, "en");
        const MLMultiArray& s = requiredArray(invocation, "s");
        if (s.count() != 128) reader_.fail("\"s\" not of 128 values");
        const int64_t frames = dimension(en, 3, 2, "en");
        // The output has as many elements as "en" has frames, so the flat index stays in row 0
        // whatever the channel count.
        put(out, "F0", {1, frames}, [&](int64_t i) { return en.valueAt(i); });
        put(out, "N", {1, frames}, [&](int64_t) { return s.valueAt(0); });
        put(out, "har_source", {1, 1, frames * kStyleTTS2SamplesPerFrame}, [](int64_t) { return 0.0; });
    }
};

class StyleDecoderPre : public StyleStage {
public:
    using StyleStage::StyleStage;
    void produce(const Invocation& invocation, std::map<std::string, MLFeatureValue>& out) override {
        const MLMultiArray& asr = requiredArray(invocation, "asr");
        requiredArray(invocation, "f0_pred");
        const MLMultiArray& n = requiredArray(invocation, "n_pred");
        const MLMultiArray& ref = requiredArray(invocation, "ref");
        if (ref.count() != 128) reader_.fail("\"ref\" not of 128 values");
        const int64_t frames = dimension(asr, 3, 2, "asr");
        // Two columns per frame plus any surplus. With 3 frames and an extra of 1 there are 7
        // columns, an odd count that the upsample stage refuses.
        const int64_t columns = 2 * frames + param("extra", 0);
        // Carries the style onward: one number combines the reference with the "N" curve, an empty
        // curve counting as 0.
        const double level = ref.valueAt(0) + (n.count() > 0 ? n.valueAt(0) : 0.0);
        put(out, "x_pre", {1, kStyleDecoderChannels, columns}, [&](int64_t i) {
            const int64_t channel = i / columns, column = i % columns;
            // Surplus columns hold 0, since halving them gives a frame beyond the end of "asr".
            if (channel == 0) return column / 2 < frames ? asr.valueAt(column / 2) : 0.0;
            return channel == 1 ? level : 0.0;
        });
    }
};

class StyleDecoderUpsample : public StyleStage {
public:
    using StyleStage::StyleStage;
    void produce(const Invocation& invocation, std::map<std::string, MLFeatureValue>& out) override {
        const MLMultiArray& pre = requiredArray(invocation, "x_pre");
        requiredArray(invocation, "ref");
        requiredArray(invocation, "har_source");
        const int64_t columns = dimension(pre, 3, 2, "x_pre");
        // A zero column count is refused too, because the clamp below would otherwise produce
        // frame -1.
        if (pre.shape()[1] != kStyleDecoderChannels || columns % 2 != 0 || columns == 0)
            reader_.fail("\"x_pre\" not of 512 channels and an even frame count");
        const int64_t frames = columns / 2;
        const int64_t samples = param("samples", frames * kStyleTTS2SamplesPerFrame);
        // Flat index columns is channel 1 at column 0, where the preceding stage stores the level.
        const double level = pre.valueAt(columns);
        put(out, "wav", {1, samples}, [&](int64_t i) {
            // The clamp matters when "samples" asks for more than the frames cover: with 2 frames
            // and 700 samples, sample 650 falls in frame 2 and is read from frame 1.
            const int64_t f = std::min(i / kStyleTTS2SamplesPerFrame, frames - 1);
            // The even column 2 * f holds the frame's id. Id 42 at level 0.5 gives 0.542.
            return pre.valueAt(2 * f) / kStyleIdScale + level;
        });
    }
};

// The closure owns its copy of the kind name, so the factory can outlive the argument and build
// several executors.
template <class Kind>
ExecutorFactory styleFactory(std::string kind) {
    return [kind = std::move(kind)](const json& params, const MLModelDescription& description) {
        return std::make_unique<Kind>(kind, params, description);
    };
}

}  // namespace

// Assigns by key, so an entry already registered under one of these names is replaced. The name is
// repeated as an argument because the executor's reader is created from it.
void registerStyleTTS2Executors(std::map<std::string, ExecutorFactory>& registry) {
    registry["styletts2-text-encoder"] = styleFactory<StyleTextEncoder>("styletts2-text-encoder");
    registry["styletts2-bert"] = styleFactory<StyleBert>("styletts2-bert");
    registry["styletts2-ref-encoder"] = styleFactory<StyleRefEncoder>("styletts2-ref-encoder");
    registry["styletts2-sampler"] = styleFactory<StyleSampler>("styletts2-sampler");
    registry["styletts2-duration"] = styleFactory<StyleDuration>("styletts2-duration");
    registry["styletts2-f0n"] = styleFactory<StyleF0n>("styletts2-f0n");
    registry["styletts2-decoder-pre"] = styleFactory<StyleDecoderPre>("styletts2-decoder-pre");
    registry["styletts2-decoder-upsample"] = styleFactory<StyleDecoderUpsample>("styletts2-decoder-upsample");
}

}  // namespace coreml::standin
