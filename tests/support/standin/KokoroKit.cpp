/*
 * Imitates a chain of speech models with arithmetic simple enough to predict every output. The
 * token id is the signal: it enters the first stage, is repeated for as many frames as its
 * duration, and comes out as the sample value id / 512, so the audio shows which token covers
 * which frame. Stages share no state; each reads its inputs by name, refuses those that break the
 * chain's rules, and builds outputs through the common base. The v3 stages also check padding, and
 * join the later steps into fewer models.
 */
#include "tests/support/standin/KokoroKit.hpp"

#include "platform/coreml/MLModelError.hpp"
#include "tests/support/standin/JsonReader.hpp"
#include "tests/support/standin/KitSupport.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace coreml::standin {
namespace {

using nlohmann::json;

// Every channel repeats the same ids, so later stages can read channel 0 alone.
constexpr int64_t kKokoroChannels = 8;
// Unused elements after each row when "padded" is set; a consumer that ignores strides then reads
// wrong values.
constexpr int64_t kKokoroRowGap = 3;
// Frames the alignment stand-in spreads at most; the chain itself stops at 2000.
constexpr int64_t kKokoroMaxFrames = int64_t{1} << 16;
// Keeps F0 apart from N, which is made from the same ids. 100.1 has no exact binary form, so the
// stored value depends on the output's element type.
constexpr double kKokoroBaseF0 = 100.1;
// A power of two, so the division loses no precision in double: id 178 becomes 0.34765625.
constexpr double kKokoroIdScale = 512.0;
constexpr int64_t kKokoroV3Width = 768;

// Base of all stages. It holds the output declarations, so that a stage can offer every output it
// knows and the bundle decides which are made. Derived classes must keep this constructor's
// signature, which kokoroFactory calls.
class KokoroStage : public Executor {
public:
    KokoroStage(const std::string& kind, const json& params, const MLModelDescription& description)
        : reader_(JsonReader::forExecutor(kind)), outputs_(description.outputDescriptionsByName) {
        if (params.contains("padded")) padded_ = reader_.flag(params.at("padded"), "\"padded\"");
    }

protected:
    // Adds the output when the bundle declares it.
    void put(std::map<std::string, MLFeatureValue>& out, const std::string& name, const std::vector<int64_t>& shape,
             const std::function<double(int64_t)>& value) const {
        // An output that is undeclared, or declared without an array constraint, is skipped
        // silently and its value function never runs.
        const auto declared = outputs_.find(name);
        if (declared == outputs_.end() || !declared->second.multiArrayConstraint) return;
        // The element type comes from the declaration but the shape from the stage; the declared
        // shape is not compared. The value function is used up before this returns, so it may
        // capture the caller's locals by reference.
        out[name] =
            generatedArray(shape, declared->second.multiArrayConstraint->dataType, padded_ ? kKokoroRowGap : 0, value);
    }
    // The length of dimension `axis` of an input, which must have `rank` dimensions.
    int64_t dimension(const MLMultiArray& array, size_t rank, size_t axis, const char* name) const {
        // The rank test comes first because indexing the shape with a missing axis would read out
        // of bounds.
        if (array.shape().size() != rank) reader_.fail(std::string("\"") + name + "\" has the wrong rank");
        return array.shape()[axis];
    }

    JsonReader reader_;

private:
    std::map<std::string, MLFeatureDescription> outputs_;
    bool padded_ = false;
};

class KokoroAlbert : public KokoroStage {
public:
    using KokoroStage::KokoroStage;
    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& ids = requiredArray(invocation, "input_ids");
        std::map<std::string, MLFeatureValue> out;
        // Column 0 holds the id and column 1 zero: ids 5, 9 give 5, 0, 9, 0.
        put(out, "bert_dur", {1, ids.count(), 2}, [&](int64_t i) { return i % 2 == 0 ? ids.valueAt(i / 2) : 0.0; });
        return out;
    }
};

// Turns ids into durations, which tests can steer by position ("durations"), by id ("table") or
// with a NaN at one token ("nanAt"), and passes the ids on in "d" and "t_en".
class KokoroPostAlbert : public KokoroStage {
public:
    KokoroPostAlbert(const std::string& kind, const json& params, const MLModelDescription& description)
        : KokoroStage(kind, params, description) {
        if (params.contains("table"))
            for (const auto& [key, value] : reader_.objectMember(params, "table").items()) {
                char* end = nullptr;
                const long long id = std::strtoll(key.c_str(), &end, 10);
                // strtoll stops at the first character it cannot use, so "12x" leaves end on the
                // x. An empty key leaves end on the terminator and needs its own test.
                if (key.empty() || *end != '\0') reader_.fail("table keys must be integers");
                table_[id] = reader_.number(value, "a table duration");
            }
        if (params.contains("durations"))
            for (const auto& value : params.at("durations")) scripted_.push_back(reader_.number(value, "a duration"));
        if (params.contains("nanAt")) nanAt_ = reader_.integer(params.at("nanAt"), "\"nanAt\"");
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& bert = requiredArray(invocation, "bert_dur");
        const MLMultiArray& mask = requiredArray(invocation, "attention_mask");
        const double speed = requiredArray(invocation, "speed").valueAt(0);
        // Called only for its check that the input was given; the value is not used.
        requiredArray(invocation, "style_s");
        // This stage takes no padding: a single zero in the mask fails the run.
        for (int64_t i = 0; i < mask.count(); ++i)
            if (mask.valueAt(i) != 1.0)
                throw MLModelError(MLModelError::Kind::generic, "attention_mask is not all ones");
        const int64_t tokens = dimension(bert, 3, 1, "bert_dur");
        // Safe to index, as the line above has made sure of three dimensions.
        const int64_t width = bert.shape()[2];
        std::vector<double> ids(static_cast<size_t>(tokens));
        // Takes column 0 of each token's row, whatever the width, so both the 2-wide and the
        // 768-wide "bert_dur" work.
        for (int64_t t = 0; t < tokens; ++t) ids[static_cast<size_t>(t)] = bert.valueAt(t * width);
        const auto idAt = [&](int64_t t) { return ids[static_cast<size_t>(t)]; };

        std::map<std::string, MLFeatureValue> out;
        // The first match wins: NaN position, scripted duration, table entry, then a default from
        // the id. Speed divides only the last two, so scripted durations come out unchanged.
        put(out, "duration", {1, tokens}, [&](int64_t t) {
            if (nanAt_ && *nanAt_ == t) return std::numeric_limits<double>::quiet_NaN();
            if (t < static_cast<int64_t>(scripted_.size())) return scripted_[static_cast<size_t>(t)];
            // Ids beyond what half precision holds arrive as infinities.
            const auto id = std::isfinite(idAt(t)) ? static_cast<long long>(idAt(t)) : 0;
            const auto entry = table_.find(id);
            // The double remainder keeps negative ids in range: id −1 gives 1 + 2 = 3 frames, and
            // id 7 gives 2, or 1 at speed 2.
            return (entry != table_.end() ? entry->second : 1.0 + static_cast<double>(((id % 3) + 3) % 3)) / speed;
        });
        // The two outputs are laid out the other way round: "d" has one row per token, so the
        // token is i / 8, while "t_en" has one row per channel, so it is i % tokens.
        put(out, "d", {1, tokens, kKokoroChannels}, [&](int64_t i) { return idAt(i / kKokoroChannels); });
        put(out, "t_en", {1, kKokoroChannels, tokens}, [&](int64_t i) { return idAt(i % tokens); });
        return out;
    }

private:
    std::map<long long, double> table_;
    std::vector<double> scripted_;
    std::optional<int64_t> nanAt_;
};

// Repeats each token's id over its frames: durations 2, 1 for ids 5, 9 give the columns 5, 5, 9.
class KokoroAlignment : public KokoroStage {
public:
    using KokoroStage::KokoroStage;
    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& durations = requiredArray(invocation, "pred_dur");
        const MLMultiArray& tEn = requiredArray(invocation, "t_en");
        requiredArray(invocation, "d");
        const int64_t tokens = dimension(tEn, 3, 2, "t_en");
        if (durations.count() != tokens) reader_.fail("\"pred_dur\" and \"t_en\" disagree on the token count");
        std::vector<double> covering;
        for (int64_t t = 0; t < tokens; ++t) {
            const double frames = durations.valueAt(t);
            // Tested before the insert, because a negative duration would turn into a huge
            // unsigned count. Adding the frames so far bounds the total, not just one token.
            if (frames < 0 || frames + static_cast<double>(covering.size()) > kKokoroMaxFrames)
                reader_.fail("durations beyond the frames it spreads");
            // The cast drops fractions, so 2.9 spreads over 2 frames. Index t lies in the first
            // row of "t_en", which is channel 0.
            covering.insert(covering.end(), static_cast<size_t>(frames), tEn.valueAt(t));
        }
        const auto frames = static_cast<int64_t>(covering.size());
        const auto column = [&](int64_t i) { return covering[static_cast<size_t>(i % frames)]; };
        std::map<std::string, MLFeatureValue> out;
        put(out, "asr", {1, kKokoroChannels, frames}, column);
        put(out, "en", {1, kKokoroChannels, frames}, column);
        return out;
    }
};

// Gives two values per frame: with 3 frames, elements 4 and 5 both read frame 2 of channel 0.
class KokoroProsody : public KokoroStage {
public:
    using KokoroStage::KokoroStage;
    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& en = requiredArray(invocation, "en");
        requiredArray(invocation, "style_s");
        const int64_t frames = dimension(en, 3, 2, "en");
        std::map<std::string, MLFeatureValue> out;
        put(out, "F0", {1, 2 * frames}, [&](int64_t i) { return kKokoroBaseF0 + en.valueAt(i / 2); });
        put(out, "N", {1, 2 * frames}, [&](int64_t i) { return en.valueAt(i / 2); });
        return out;
    }
};

// Returns F0 unchanged in one output and fills the other with the first timbre value, so both
// inputs can be recognised in the results.
class KokoroNoise : public KokoroStage {
public:
    using KokoroStage::KokoroStage;
    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& f0 = requiredArray(invocation, "F0_curve");
        const double timbre = requiredArray(invocation, "style_timbre").valueAt(0);
        std::map<std::string, MLFeatureValue> out;
        put(out, "x_source_0", f0.shape(), [&](int64_t i) { return f0.valueAt(i); });
        put(out, "x_source_1", f0.shape(), [&](int64_t) { return timbre; });
        return out;
    }
};

class KokoroVocoder : public KokoroStage {
public:
    using KokoroStage::KokoroStage;
    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& asr = requiredArray(invocation, "asr");
        // These inputs must be present but do not affect the samples.
        for (const char* name : {"F0_curve", "N_pred", "x_source_0", "x_source_1", "style_timbre"})
            requiredArray(invocation, name);
        const int64_t frames = dimension(asr, 3, 2, "asr");
        std::map<std::string, MLFeatureValue> out;
        // The quotient stays below the frame count, so only channel 0 is read and all samples of a
        // frame are equal.
        put(out, "x_pre", {1, 1, frames * kKokoroSamplesPerFrame},
            [&](int64_t i) { return asr.valueAt(i / kKokoroSamplesPerFrame) / kKokoroIdScale; });
        return out;
    }
};

// Passes the samples through and drops one dimension, from {1, 1, n} to {1, n}.
class KokoroTail : public KokoroStage {
public:
    using KokoroStage::KokoroStage;
    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& pre = requiredArray(invocation, "x_pre");
        std::map<std::string, MLFeatureValue> out;
        put(out, "audio", {1, pre.count()}, [&](int64_t i) { return pre.valueAt(i); });
        return out;
    }
};

// The v3 models. Padding must be zero ids under a zero mask after the real tokens.
class KokoroV3Albert : public KokoroStage {
public:
    using KokoroStage::KokoroStage;
    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& ids = requiredArray(invocation, "input_ids");
        const MLMultiArray& mask = requiredArray(invocation, "attention_mask");
        if (mask.count() != ids.count()) reader_.fail("\"input_ids\" and \"attention_mask\" disagree");
        bool padding = false;
        for (int64_t t = 0; t < ids.count(); ++t) {
            const double m = mask.valueAt(t);
            if (m != 0.0 && m != 1.0) reader_.fail("a mask value other than 0 or 1");
            // Uses the flag as the earlier tokens left it, so it must come before the update: the
            // mask 1, 0, 1 fails at its third value.
            if (padding && m == 1.0) reader_.fail("a real token after the padding");
            padding = padding || m == 0.0;
            if (padding && ids.valueAt(t) != 0.0) reader_.fail("a padded id other than 0");
        }
        std::map<std::string, MLFeatureValue> out;
        put(out, "bert_dur", {1, ids.count(), kKokoroV3Width}, [&](int64_t i) {
            const int64_t t = i / kKokoroV3Width;
            // Padded rows hold −1 in every column, so a reader that takes them for tokens sees id
            // −1 instead of a plausible 0.
            if (mask.valueAt(t) == 0.0) return -1.0;
            return i % kKokoroV3Width == 0 ? ids.valueAt(t) : 0.0;
        });
        return out;
    }
};

// Checks that "asr" is zero wherever the mask is, then writes every frame twice, the width that
// KokoroV3SourceGenerator halves again.
class KokoroV3Decoder : public KokoroStage {
public:
    using KokoroStage::KokoroStage;
    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& asr = requiredArray(invocation, "asr");
        const MLMultiArray& mask = requiredArray(invocation, "mask");
        for (const char* name : {"F0_curve", "N_pred", "style_timbre"}) requiredArray(invocation, name);
        const int64_t frames = dimension(asr, 3, 2, "asr");
        const int64_t channels = asr.shape()[1];
        if (mask.count() != frames) reader_.fail("\"mask\" and \"asr\" disagree");
        bool padding = false;
        for (int64_t f = 0; f < frames; ++f) {
            // Updated before the tests, so the first masked frame is itself checked for zeros.
            // Once set, the flag stays set and a later nonzero mask value fails.
            padding = padding || mask.valueAt(f) == 0.0;
            if (padding && mask.valueAt(f) != 0.0) reader_.fail("a real frame after the padding");
            for (int64_t c = 0; c < channels && padding; ++c)
                if (asr.valueAt(c * frames + f) != 0.0) reader_.fail("\"asr\" not zero under the padding");
        }
        std::map<std::string, MLFeatureValue> out;
        put(out, "features", {1, channels, 2 * frames}, [&](int64_t i) {
            // With 3 frames, element 8 is channel 1, column 2, and so frame 1: it reads element 1
            // · 3 + 1 = 4 of "asr".
            const int64_t c = i / (2 * frames);
            return asr.valueAt(c * frames + (i % (2 * frames)) / 2);
        });
        return out;
    }
};

// Makes the samples from the features and marks each frame with a value from "har", so that the
// audio shows whether both inputs line up in time.
class KokoroV3SourceGenerator : public KokoroStage {
public:
    using KokoroStage::KokoroStage;
    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        // The presence of "x_pre" selects the input; either one must have the same layout, and a
        // rank error names "features" for both.
        const bool reference = invocation.inputs.contains("x_pre");
        const MLMultiArray& features = requiredArray(invocation, reference ? "x_pre" : "features");
        const MLMultiArray& har = requiredArray(invocation, "har");
        const int64_t columns = dimension(features, 3, 2, "features");
        const int64_t frames = columns / 2;
        // Six columns are 3 frames and need a last dimension of 361. An odd column count is
        // refused, as the halving would lose a column.
        const std::vector<int64_t> harShape{1, 22, 120 * frames + 1};
        if (columns % 2 != 0 || har.shape() != harShape) reader_.fail("\"har\" does not fit the features");
        // The weights are optional, but when given every element must match. 1/1024 is a power of
        // two and exact in half and single precision, so the comparison needs no tolerance.
        for (const char* name : {"weights_x10", "weights_x60"})
            if (invocation.inputs.contains(name)) {
                const MLMultiArray& weights = requiredArray(invocation, name);
                for (int64_t i = 0; i < weights.count(); ++i)
                    if (weights.valueAt(i) != 1.0 / 1024.0) reader_.fail("a weight other than 1/1024");
            }
        const int64_t samples = frames * kKokoroSamplesPerFrame;
        const auto sample = [&](int64_t i) {
            const int64_t f = i / kKokoroSamplesPerFrame;
            // The last sample of each frame comes from the first row of "har", 120 columns per
            // frame, unscaled; the others carry id / 512 from the first of the frame's two
            // columns.
            if (i % kKokoroSamplesPerFrame == kKokoroSamplesPerFrame - 1) return har.valueAt(120 * f);
            return features.valueAt(2 * f) / kKokoroIdScale;
        };
        std::map<std::string, MLFeatureValue> out;
        // The same samples are offered under three names, and only those the bundle declares are
        // made.
        put(out, "audio", {1, samples}, sample);
        put(out, "waveform", {1, samples}, sample);
        put(out, "x_pre", {1, 1, samples}, sample);
        return out;
    }
};

template <class Kind>
ExecutorFactory kokoroFactory(std::string kind) {
    // The kind is moved into the closure because the factory runs later, after this call's
    // parameter is gone.
    return [kind = std::move(kind)](const json& params, const MLModelDescription& description) {
        return std::make_unique<Kind>(kind, params, description);
    };
}

}  // namespace

// Each name is given twice, as the registry key and as the text that opens the stage's error
// messages, so the two must be changed together. An entry already registered under a name is
// replaced.
void registerKokoroExecutors(std::map<std::string, ExecutorFactory>& registry) {
    registry["kokoro-albert"] = kokoroFactory<KokoroAlbert>("kokoro-albert");
    registry["kokoro-post-albert"] = kokoroFactory<KokoroPostAlbert>("kokoro-post-albert");
    registry["kokoro-alignment"] = kokoroFactory<KokoroAlignment>("kokoro-alignment");
    registry["kokoro-prosody"] = kokoroFactory<KokoroProsody>("kokoro-prosody");
    registry["kokoro-noise"] = kokoroFactory<KokoroNoise>("kokoro-noise");
    registry["kokoro-vocoder"] = kokoroFactory<KokoroVocoder>("kokoro-vocoder");
    registry["kokoro-tail"] = kokoroFactory<KokoroTail>("kokoro-tail");
    registry["kokoro-v3-albert"] = kokoroFactory<KokoroV3Albert>("kokoro-v3-albert");
    registry["kokoro-v3-decoder"] = kokoroFactory<KokoroV3Decoder>("kokoro-v3-decoder");
    registry["kokoro-v3-source-generator"] = kokoroFactory<KokoroV3SourceGenerator>("kokoro-v3-source-generator");
}

}  // namespace coreml::standin
