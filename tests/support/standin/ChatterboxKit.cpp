/*
 * Computes the outputs of four small speech models by plain arithmetic, so that each result can be
 * worked out by hand from the inputs. Prefill turns the ids in the embeddings into a token script,
 * answers its first token and writes the script, behind a stamp, into the key/value caches. Decode
 * keeps no progress of its own: it reads the script back from the states it is handed, so the
 * prefill's caches must have been copied there first. Flow then spreads tokens over mel frames and
 * the vocoder spreads frames over samples, which lets a token be followed into the audio.
 */
#include "tests/support/standin/ChatterboxKit.hpp"

#include "platform/coreml/MLModelError.hpp"
#include "tests/support/standin/JsonReader.hpp"
#include "tests/support/standin/KitSupport.hpp"

#include <cmath>
#include <optional>
#include <vector>

namespace coreml::standin {
namespace {

using nlohmann::json;

constexpr int64_t kChatterboxAlignHeads = 3;
constexpr int64_t kChatterboxMelChannels = 80;
constexpr int64_t kChatterboxStampValues = 4;  // layer + 1, P, C, L
// Base for splitting a token into two cache values: 6562 is stored as 6 and 418, since 6 × 1024 +
// 418 = 6562. Half floats hold integers exactly up to 2048, which a token of this size would
// exceed if stored whole. Prefill and decode must use the same base.
constexpr int64_t kChatterboxDigit = 1024;

struct ChatterboxOutput {
    std::vector<int64_t> shape;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
    int64_t count = 1;
};

// Looks up a declared output and multiplies out its shape. An undeclared output that is not
// required gives nullopt, which the executors take as the sign to skip it.
std::optional<ChatterboxOutput> chatterboxOutput(const MLModelDescription& description, const std::string& name,
                                                 const JsonReader& reader, bool required) {
    if (!required && !description.outputDescriptionsByName.contains(name)) return std::nullopt;
    const auto& constraint = declaredArray(reader, description.outputDescriptionsByName, name);
    ChatterboxOutput out{constraint.shape, constraint.dataType, 1};
    for (const int64_t d : out.shape) out.count *= d;
    return out;
}

std::shared_ptr<MLMultiArray> chatterboxZeros(const ChatterboxOutput& output) {
    return MLMultiArray::make(output.shape, output.dataType);
}

// Rounds the stored value to an integer. An index past the end gives -1, which matches no stamp,
// since decode wants a positive length and layer numbers from 1.
int64_t chatterboxInteger(const MLMultiArray& array, int64_t index) {
    return index < array.count() ? int64_t(std::llround(array.valueAt(index))) : -1;
}

struct ChatterboxScriptParams {
    int64_t speechVocab = 6561;
    int64_t stopToken = 6562;
    double peak = 20.0;
    double unconditionalPeak = 0.0;
    // -1 switches the rival off, because logits() writes it only for a token from 0 up.
    int64_t rivalToken = -1;
    double rival = 0.0;

    ChatterboxScriptParams(const json& params, const JsonReader& reader) {
        if (params.contains("speechVocab")) speechVocab = reader.integer(params["speechVocab"], "speechVocab");
        if (params.contains("stopToken")) stopToken = reader.integer(params["stopToken"], "stopToken");
        if (params.contains("peak")) peak = reader.number(params["peak"], "peak");
        if (params.contains("unconditionalPeak"))
            unconditionalPeak = reader.number(params["unconditionalPeak"], "unconditionalPeak");
        if (params.contains("rival")) {
            rivalToken = reader.integer(reader.member(params["rival"], "token"), "rival token");
            rival = reader.number(reader.member(params["rival"], "value"), "rival value");
        }
        // Prefill takes text ids modulo speechVocab, so zero would divide by zero there.
        if (speechVocab <= 0) reader.fail("needs a positive \"speechVocab\"");
    }

    // Logits of `rows` rows: row 0 `peak` at `token` (and `rival` at its token), the others
    // `unconditionalPeak` at `token`, 0 elsewhere.
    MLFeatureValue logits(const ChatterboxOutput& output, int64_t rows, int64_t token) const {
        auto array = chatterboxZeros(output);
        // The row width follows from the declared output, not from speechVocab: 16 values in 2
        // rows make rows of 8, and token 3 of row 1 lands at index 11. The floor of 1 keeps a zero
        // row count from dividing by zero.
        const int64_t vocab = output.count / std::max<int64_t>(rows, 1);
        // The rival is written before the peak, so when both name the same token the peak stands.
        // A token outside the row is skipped, which leaves the row flat apart from the rival.
        if (rivalToken >= 0 && rivalToken < vocab) array->setValue(rivalToken, rival);
        if (token >= 0 && token < vocab)
            for (int64_t r = 0; r < rows; ++r) array->setValue(r * vocab + token, r == 0 ? peak : unconditionalPeak);
        return arrayValue(array);
    }
};

// `heads` × `rows` rows of positions, 1 at `column` in each.
MLFeatureValue chatterboxAlign(const ChatterboxOutput& output, int64_t rows, int64_t column) {
    auto array = chatterboxZeros(output);
    // With 2 rows and 60 values each head row is 60 / (3 × 2) = 10 wide, so column 4 sets indices
    // 4, 14, 24 and so on up to 54. A column outside the width leaves the output all zeros.
    const int64_t width = output.count / (kChatterboxAlignHeads * std::max<int64_t>(rows, 1));
    if (column >= 0 && column < width)
        for (int64_t r = 0; r < kChatterboxAlignHeads * rows; ++r) array->setValue(r * width + column, 1.0);
    return arrayValue(array);
}

// Starts an utterance: it derives the script from batch row 0 of the embeddings and hands it on
// through kv_k and kv_v, which decode later checks and reads.
class ChatterboxPrefill : public Executor {
public:
    ChatterboxPrefill(const json& params, const MLModelDescription& description)
        : reader_(JsonReader::forExecutor("chatterbox-prefill")), script_(params, reader_) {
        const auto& embeds = declaredArray(reader_, description.inputDescriptionsByName, "inputs_embeds");
        declaredArray(reader_, description.inputDescriptionsByName, "input_len");
        if (embeds.shape.size() != 3) reader_.fail("needs \"inputs_embeds\" shaped [B, W, H]");
        rows_ = embeds.shape[0];
        window_ = embeds.shape[1];
        hidden_ = embeds.shape[2];
        condRows_ = reader_.integer(reader_.member(params, "condRows"), "condRows");
        if (params.contains("speechRows")) speechRows_ = reader_.integer(params["speechRows"], "speechRows");
        // A given list replaces the script that run() would derive from the text; an empty list
        // counts as none.
        if (params.contains("script"))
            for (const auto& token : params["script"]) said_.push_back(reader_.integer(token, "script"));
        logits_ = chatterboxOutput(description, "logits", reader_, false);
        align_ = chatterboxOutput(description, "align_attn", reader_, false);
        kvK_ = chatterboxOutput(description, "kv_k", reader_, false);
        kvV_ = chatterboxOutput(description, "kv_v", reader_, false);
        // run() divides the size of each cache by its first dimension to get a layer block, so
        // that dimension must exist and be positive.
        for (const auto* cache : {&kvK_, &kvV_})
            if (*cache && ((*cache)->shape.empty() || (*cache)->shape[0] <= 0))
                reader_.fail("needs \"kv_k\" and \"kv_v\" shaped [layers, ...]");
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& embeds = requiredArray(invocation, "inputs_embeds");
        const int64_t p = int64_t(scalarValue(invocation.inputs.at("input_len")));
        const int64_t textEnd = p - speechRows_;
        // These bounds keep the text loop inside the window: rows run from condRows_ up to
        // textEnd, and the speech rows at the end of the input are left out.
        if (p > window_ || condRows_ < 0 || textEnd < condRows_)
            throw MLModelError(MLModelError::Kind::generic, "chatterbox-prefill: input_len " + std::to_string(p) +
                                                                " leaves no text after " + std::to_string(condRows_) +
                                                                " rows");
        std::vector<int64_t> script;
        for (int64_t j = condRows_; j < textEnd; ++j) {
            // The index j × hidden_ is column 0 of position j in batch row 0; the other batch rows
            // are not read.
            const int64_t id = int64_t(std::llround(embeds.valueAt(j * hidden_)));
            // The second modulo brings negative ids into range: with a vocabulary of 6561, -1
            // becomes 6560.
            int64_t token = ((id % script_.speechVocab) + script_.speechVocab) % script_.speechVocab;
            // Neighbouring text tokens are kept apart, so ids 7, 7, 7 give 7, 8, 7: the second is
            // raised, and the third already differs from the 8 before it.
            if (!script.empty() && token == script.back()) token = (token + 1) % script_.speechVocab;
            script.push_back(token);
        }
        // Taken before the stop token is added, so it counts text rows. It stays that count when
        // said_ replaces the script, and decode uses it to bound its reads.
        const int64_t textLength = int64_t(script.size());
        script.push_back(script_.stopToken);
        if (!said_.empty()) script = said_;

        std::map<std::string, MLFeatureValue> out;
        for (const auto* declared : {&kvK_, &kvV_}) {
            if (!*declared) continue;
            const ChatterboxOutput* cache = &**declared;
            const int64_t layers = cache->shape[0];
            const int64_t block = cache->count / layers;
            // Five text ids make six tokens with the stop, which need 4 + 2 × 6 = 16 values per
            // layer block. Without this check the writes would spill into the next layer's block.
            if (block < kChatterboxStampValues + 2 * int64_t(script.size()))
                throw MLModelError(MLModelError::Kind::generic, "chatterbox-prefill: a layer block of " +
                                                                    std::to_string(block) + " values cannot hold " +
                                                                    std::to_string(script.size()) + " tokens");
            auto array = chatterboxZeros(*cache);
            for (int64_t i = 0; i < layers; ++i) {
                const int64_t at = i * block;
                // Layer numbers start at 1 so that a zeroed block cannot pass for layer 0. Both
                // caches get the same content, which lets decode check each state separately.
                const int64_t stamp[kChatterboxStampValues] = {i + 1, p, condRows_, textLength};
                for (int64_t s = 0; s < kChatterboxStampValues; ++s) array->setValue(at + s, double(stamp[s]));
                for (size_t t = 0; t < script.size(); ++t) {
                    array->setValue(at + kChatterboxStampValues + 2 * int64_t(t), double(script[t] / kChatterboxDigit));
                    array->setValue(at + kChatterboxStampValues + 2 * int64_t(t) + 1,
                                    double(script[t] % kChatterboxDigit));
                }
            }
            out[declared == &kvK_ ? "kv_k" : "kv_v"] = arrayValue(array);
        }
        if (logits_) out["logits"] = script_.logits(*logits_, rows_, script.front());
        // Script entry 0 belongs to the first text row, which is position condRows_.
        if (align_) out["align_attn"] = chatterboxAlign(*align_, rows_, condRows_);
        return out;
    }

private:
    // Must stay declared before script_, whose initialiser uses it: members are built in
    // declaration order.
    JsonReader reader_;
    ChatterboxScriptParams script_;
    int64_t rows_ = 1, window_ = 0, hidden_ = 0, condRows_ = 0, speechRows_ = 2;
    std::vector<int64_t> said_;
    std::optional<ChatterboxOutput> logits_, align_, kvK_, kvV_;
};

// Answers one step from cur_len and the states alone, so steps may be repeated or asked for out of
// order with the same result.
class ChatterboxDecode : public Executor {
public:
    ChatterboxDecode(const json& params, const MLModelDescription& description)
        : reader_(JsonReader::forExecutor("chatterbox-decode")), script_(params, reader_) {
        const auto& embeds = declaredArray(reader_, description.inputDescriptionsByName, "inputs_embeds");
        declaredArray(reader_, description.inputDescriptionsByName, "cur_len");
        if (embeds.shape.empty()) reader_.fail("needs \"inputs_embeds\" shaped [B, 1, H]");
        rows_ = embeds.shape[0];
        if (params.contains("wrongToken")) wrongToken_ = reader_.integer(params["wrongToken"], "wrongToken");
        if (params.contains("endless")) endless_ = reader_.flag(params["endless"], "endless");
        logits_ = chatterboxOutput(description, "logits", reader_, false);
        align_ = chatterboxOutput(description, "align_attn", reader_, false);
        // Counts layers upwards from 0 and stops at the first number that lacks either state;
        // states after such a gap are not checked.
        while (description.stateDescriptionsByName.contains("kv_k_" + std::to_string(layers_)) &&
               description.stateDescriptionsByName.contains("kv_v_" + std::to_string(layers_)))
            ++layers_;
        if (layers_ == 0) reader_.fail("needs the states \"kv_k_0\" and \"kv_v_0\"");
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        if (!invocation.states)
            throw MLModelError(MLModelError::Kind::parameters, "chatterbox-decode: needs its state");
        const int64_t c = int64_t(scalarValue(invocation.inputs.at("cur_len")));
        const MLMultiArray& first = *invocation.states->at("kv_k_0");
        const int64_t p = chatterboxInteger(first, 1);
        const int64_t condRows = chatterboxInteger(first, 2);
        const int64_t textLength = chatterboxInteger(first, 3);
        // A positive textLength makes the modulo below valid, and the size test makes room for
        // textLength + 1 token pairs, the last being the stop of a script made from text.
        bool stamped = p > 0 && textLength > 0 && kChatterboxStampValues + 2 * (textLength + 1) <= first.count();
        // Each state must name its own layer and the same prompt length as kv_k_0, so a cache
        // copied to the wrong layer, left at zero or kept from a prompt of another length leads to
        // wrongToken_.
        for (int64_t i = 0; i < layers_ && stamped; ++i)
            for (const char* prefix : {"kv_k_", "kv_v_"}) {
                const MLMultiArray& block = *invocation.states->at(prefix + std::to_string(i));
                stamped = stamped && chatterboxInteger(block, 0) == i + 1 && chatterboxInteger(block, 1) == p;
            }
        // Prefill has already answered entry 0, so the first step asks for entry 1: with a prompt
        // of 20 rows, cur_len 20 gives 20 - 20 + 1 = 1.
        const int64_t index = c - p + 1;
        int64_t token = wrongToken_;
        int64_t column = 0;
        if (stamped && index >= 0 && endless_) {
            // Wrapping at textLength skips the pair after the text, where a script made from text
            // has its stop token.
            const int64_t at = kChatterboxStampValues + 2 * (index % textLength);
            token = chatterboxInteger(first, at) * kChatterboxDigit + chatterboxInteger(first, at + 1);
            column = condRows;
        } else if (stamped && index >= 0) {
            // Index textLength is still read from the cache, as that pair was written too; later
            // indices have no pair that the size test covers.
            if (index <= textLength) {
                const int64_t at = kChatterboxStampValues + 2 * index;
                token = chatterboxInteger(first, at) * kChatterboxDigit + chatterboxInteger(first, at + 1);
            } else {
                token = script_.stopToken;
            }
            // The position rests on the last text row once the text is used up: with 5 rows,
            // indices 4, 5 and 9 all give condRows + 4.
            column = condRows + std::min(index, textLength - 1);
        }
        std::map<std::string, MLFeatureValue> out;
        if (logits_) out["logits"] = script_.logits(*logits_, rows_, token);
        // Passes 1 instead of rows_, because this output has one row per head whatever the batch
        // size, unlike the one from prefill.
        if (align_) out["align_attn"] = chatterboxAlign(*align_, 1, column);
        return out;
    }

private:
    JsonReader reader_;
    ChatterboxScriptParams script_;
    int64_t rows_ = 1, layers_ = 0, wrongToken_ = 6560;
    bool endless_ = false;
    std::optional<ChatterboxOutput> logits_, align_;
};

// Makes the mel a readable copy of its inputs: tokens go to channel 0 and the noise's first
// channel to channel 1, so both can be checked in the output.
class ChatterboxFlow : public Executor {
public:
    ChatterboxFlow(const json&, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("chatterbox-flow");
        for (const char* name : {"tokens", "token_len", "z"})
            declaredArray(reader, description.inputDescriptionsByName, name);
        mel_ = chatterboxOutput(description, "mel", reader, false);
        if (mel_ && mel_->count % kChatterboxMelChannels != 0) reader.fail("needs \"mel\" of 80 channels");
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        if (!mel_) return {};
        const MLMultiArray& tokens = requiredArray(invocation, "tokens");
        const MLMultiArray& z = requiredArray(invocation, "z");
        // A token_len beyond the array is cut to its size, and entries after token_len are ignored
        // as padding.
        const int64_t total =
            std::min<int64_t>(int64_t(scalarValue(invocation.inputs.at("token_len"))), tokens.count());
        const int64_t frames = mel_->count / kChatterboxMelChannels;
        const int64_t zFrames = z.count() / kChatterboxMelChannels;
        auto mel = chatterboxZeros(*mel_);
        // Three tokens fill frames 0 to 5; the bound on frames drops tokens that no longer fit.
        for (int64_t k = 0; k < total; ++k)
            for (int64_t f = 2 * k; f < std::min(2 * k + 2, frames); ++f) mel->setValue(f, tokens.valueAt(k));
        // Channels lie one after another, so offset frames + f is frame f of channel 1. The
        // shorter of the two lengths limits the copy.
        for (int64_t f = 0; f < std::min(frames, zFrames); ++f) mel->setValue(frames + f, z.valueAt(f));
        return {{"mel", arrayValue(mel)}};
    }

private:
    std::optional<ChatterboxOutput> mel_;
};

// Holds each value of mel channel 0 for samplesPerFrame_ samples, so with 480 samples 960 to 1439
// repeat frame 2.
class ChatterboxVocoder : public Executor {
public:
    ChatterboxVocoder(const json& params, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("chatterbox-vocoder");
        const auto& mel = declaredArray(reader, description.inputDescriptionsByName, "mel");
        if (mel.shape.empty()) reader.fail("needs \"mel\" shaped [1, 80, M]");
        frames_ = mel.shape.back();
        if (params.contains("samplesPerFrame"))
            samplesPerFrame_ = reader.integer(params["samplesPerFrame"], "samplesPerFrame");
        if (samplesPerFrame_ <= 0) reader.fail("needs a positive \"samplesPerFrame\"");
        audio_ = chatterboxOutput(description, "audio", reader, false);
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        if (!audio_) return {};
        const MLMultiArray& mel = requiredArray(invocation, "mel");
        auto audio = chatterboxZeros(*audio_);
        for (int64_t s = 0; s < audio_->count; ++s) {
            const int64_t f = s / samplesPerFrame_;
            // Reading on past frames_ would run into channel 1. The second test covers an array
            // smaller than the declared shape; samples after the break stay zero.
            if (f >= frames_ || f >= mel.count()) break;
            audio->setValue(s, mel.valueAt(f));
        }
        return {{"audio", arrayValue(audio)}};
    }

private:
    int64_t frames_ = 0, samplesPerFrame_ = 480;
    std::optional<ChatterboxOutput> audio_;
};

}  // namespace

// The keys are the kind names that select an executor; registering a name again replaces the
// earlier entry.
void registerChatterboxExecutors(std::map<std::string, ExecutorFactory>& registry) {
    registry["chatterbox-prefill"] = factoryOf<ChatterboxPrefill>();
    registry["chatterbox-decode"] = factoryOf<ChatterboxDecode>();
    registry["chatterbox-flow"] = factoryOf<ChatterboxFlow>();
    registry["chatterbox-vocoder"] = factoryOf<ChatterboxVocoder>();
}

}  // namespace coreml::standin
