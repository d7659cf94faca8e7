/*
 * Imitates a speech recogniser whose transcript is set by the loudness of the audio. The
 * preprocessor reduces each 160-sample hop to its RMS level; the encoder step reads every eighth
 * level as an index into "codes" and packs token, run and confidence into its frame. The joint
 * compares that frame with the last fed token, which the decoder hands over as id + 1, or 0 for
 * the blank, so decoder and joint need the same "blankId". With "encoder" among its parameters,
 * the preprocessor performs the encoder step too.
 */
#include "tests/support/standin/ParakeetKit.hpp"

#include "platform/coreml/ArrayCopy.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/support/standin/JsonReader.hpp"
#include "tests/support/standin/KitSupport.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace coreml::standin {
namespace {

using nlohmann::json;

// Being noreturn, it lets callers treat the lines after a failed check as reached only with valid
// values.
[[noreturn]] void badParams(const std::string& kind, const std::string& detail) {
    throw MLModelError(MLModelError::Kind::generic, "\"" + kind + "\" executor: " + detail);
}

int blankIdParam(const json& params, const std::string& kind) {
    if (!params.is_object() || !params.contains("blankId")) return 8192;
    const json& value = params.at("blankId");
    // The range is tested on the 64-bit value, before the narrowing to int below could change it.
    if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<int64_t>() > INT32_MAX)
        badParams(kind, "\"blankId\" must be a token id");
    return value.get<int>();
}

// Element i of a dense input, or 0 past its end.
double element(const MLMultiArray& array, int64_t i) { return i < array.count() ? array.valueAt(i) : 0.0; }

// Passes the fed token on in the projection and leaves a trace in the recurrent state: hidden
// value 0 is the last token, hidden value 1 and cell value 0 each grow by 1 per call. A caller
// that drops the returned state, or mixes up states, therefore ends with wrong counts.
class ParakeetDecoder : public Executor {
public:
    ParakeetDecoder(const json& params, const MLModelDescription& description) : blankId_(blankIdParam(params, kKind)) {
        for (const char* name : {"targets", "h_in", "c_in"})
            declaredArray(JsonReader::forExecutor(kKind), description.inputDescriptionsByName, name, "array input");
        for (const char* name : {"decoder", "h_out", "c_out"})
            declaredArray(JsonReader::forExecutor(kKind), description.outputDescriptionsByName, name, "array output");
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const int fed = clampToInt32(element(requiredArray(invocation, "targets"), 0));
        const MLMultiArray& hidden = requiredArray(invocation, "h_in");
        const MLMultiArray& cell = requiredArray(invocation, "c_in");
        const auto& decoderOutput = invocation.description.outputDescriptionsByName.at("decoder");
        auto projection =
            MLMultiArray::make(decoderOutput.multiArrayConstraint->shape, decoderOutput.multiArrayConstraint->dataType);
        // Token 0 must differ from the blank, hence the shift by one: token 0 gives 1, token 41
        // gives 42, the blank gives 0. The sum is done in double, so the largest int id cannot
        // overflow. ParakeetJoint undoes the shift.
        if (projection->count() > 0) projection->setValue(int64_t{0}, fed == blankId_ ? 0.0 : double(fed) + 1.0);
        auto newHidden = denseCopy(hidden, MLMultiArrayDataType::float32);
        if (newHidden->count() > 0) newHidden->setValue(int64_t{0}, fed);
        // The count starts from the incoming state, so a zeroed state gives 1 after the first call
        // and 3 after the third. Arrays too small to hold a counter go without it.
        if (newHidden->count() > 1) newHidden->setValue(int64_t{1}, hidden.valueAt(int64_t{1}) + 1);
        auto newCell = denseCopy(cell, MLMultiArrayDataType::float32);
        if (newCell->count() > 0) newCell->setValue(int64_t{0}, cell.valueAt(int64_t{0}) + 1);
        return {{"decoder", arrayValue(std::move(projection))},
                {"h_out", arrayValue(std::move(newHidden))},
                {"c_out", arrayValue(std::move(newCell))}};
    }

private:
    static constexpr const char* kKind = "parakeetDecoder";
    int blankId_;
};

// Decides each step from its two inputs alone and keeps no state between calls. Frame values 0 to
// 4 are token + 1, frames left in the run, the run-start flag, the confidence, and a second token
// + 1. The encoder step here writes only the first four, so the second token is 0 in its frames.
class ParakeetJoint : public Executor {
public:
    ParakeetJoint(const json& params, const MLModelDescription& description) : blankId_(blankIdParam(params, kKind)) {
        for (const char* name : {"encoder_step", "decoder_step"})
            declaredArray(JsonReader::forExecutor(kKind), description.inputDescriptionsByName, name, "array input");
        for (const char* name : {"token_id", "token_prob", "duration"})
            declaredArray(JsonReader::forExecutor(kKind), description.outputDescriptionsByName, name, "array output");
        // The top-K outputs are optional in the description, but once declared they must be
        // arrays.
        hasTopKIds_ = description.outputDescriptionsByName.contains("top_k_ids");
        hasTopKLogits_ = description.outputDescriptionsByName.contains("top_k_logits");
        if (hasTopKIds_)
            declaredArray(JsonReader::forExecutor(kKind), description.outputDescriptionsByName, "top_k_ids",
                          "array output");
        if (hasTopKLogits_)
            declaredArray(JsonReader::forExecutor(kKind), description.outputDescriptionsByName, "top_k_logits",
                          "array output");
        // Ends the constructor early when there is no table, so any set-up that must happen in all
        // cases belongs above this line.
        if (!params.is_object() || !params.contains("topK")) return;
        const json& table = params.at("topK");
        if (!table.is_object()) badParams(kKind, "\"topK\" must map tokens to lists");
        for (const auto& [token, entry] : table.items()) {
            TopK lists;
            int id = 0;
            try {
                size_t used = 0;
                id = std::stoi(token, &used);
                // std::stoi stops at the first character that is not a digit, so without this test
                // "12abc" would pass as 12. The exception thrown here is turned into the same
                // message as a key with no number at all.
                if (used != token.size()) throw std::invalid_argument(token);
            } catch (const std::exception&) {
                badParams(kKind, "\"topK\" key \"" + token + "\" is not a token id");
            }
            if (!entry.is_object()) badParams(kKind, "\"topK\" entries must be objects");
            if (entry.contains("ids")) {
                // Creating the list before filling it keeps an empty "ids" apart from a missing
                // one: the first yields an output with no elements, the second no output.
                lists.ids.emplace();
                for (const json& v : entry.at("ids")) {
                    if (!v.is_number_integer()) badParams(kKind, "top-K ids must be integers");
                    lists.ids->push_back(v.get<double>());
                }
            }
            if (entry.contains("logits")) {
                lists.logits.emplace();
                for (const json& v : entry.at("logits")) {
                    if (!v.is_number()) badParams(kKind, "top-K logits must be numbers");
                    lists.logits->push_back(v.get<double>());
                }
            }
            topK_[id] = std::move(lists);
        }
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& frame = requiredArray(invocation, "encoder_step");
        const int fedPlusOne = clampToInt32(element(requiredArray(invocation, "decoder_step"), 0));
        // Negative and zero projections both count as the blank. The −1 can't equal a token taken
        // from a frame, because those are at least 0.
        const int fed = fedPlusOne > 0 ? fedPlusOne - 1 : -1;  // -1: the blank, nothing fed
        const int tokenPlusOne = clampToInt32(element(frame, 0));
        const int runLeft = clampToInt32(element(frame, 1));
        const bool runStart = element(frame, 2) != 0;
        const double confidence = element(frame, 3);
        const int secondPlusOne = clampToInt32(element(frame, 4));
        // A longer run is crossed in several steps. With 6 frames left the first step emits the
        // token with duration 4; if the caller moves on 4 frames, 2 are left and the next step
        // gives the blank with duration 2.
        const int durationClass = std::min(runLeft, 4);

        // The blank is the starting answer and stays when the frame is silent or its token has
        // been emitted already. A silent frame from the encoder step is all zeros, so it gives the
        // blank with duration 0.
        int label = blankId_;
        int duration = durationClass;
        if (tokenPlusOne > 0) {
            const int token = tokenPlusOne - 1;
            if (secondPlusOne > 0) {
                const int second = secondPlusOne - 1;
                // Two tokens share the frame and come out one after the other. If neither has been
                // fed, the first is emitted with duration 0, which keeps the caller on this frame;
                // once it is fed, the second follows with the real duration; once that is fed, the
                // blank is left. With tokens 5 and 9, fed 3 gives 5, fed 5 gives 9, and fed 9
                // gives the blank.
                if (fed == token) {
                    label = second;
                } else if (fed != second) {
                    label = token;
                    duration = 0;
                }
            } else if (runStart || fed != token) {
                // The run-start flag lets the same token be emitted twice in a row when a new run
                // of it begins. Without the flag, a token equal to the fed one is taken as the
                // same run going on, and the blank is kept.
                label = token;
            }
        }

        std::map<std::string, MLFeatureValue> outputs;
        outputs["token_id"] = scalar(invocation, "token_id", label);
        outputs["token_prob"] = scalar(invocation, "token_prob", confidence);
        outputs["duration"] = scalar(invocation, "duration", duration);
        // The table is looked up by the emitted label, which may be the blank. A label without an
        // entry leaves the top-K outputs out of the result, even when the description declares
        // them.
        if (auto entry = topK_.find(label); entry != topK_.end()) {
            if (hasTopKIds_ && entry->second.ids)
                outputs["top_k_ids"] = list(invocation, "top_k_ids", *entry->second.ids);
            if (hasTopKLogits_ && entry->second.logits)
                outputs["top_k_logits"] = list(invocation, "top_k_logits", *entry->second.logits);
        }
        return outputs;
    }

private:
    static constexpr const char* kKind = "parakeetJoint";

    struct TopK {
        std::optional<std::vector<double>> ids;
        std::optional<std::vector<double>> logits;
    };

    // Fills the whole declared shape, so the value is found wherever the caller reads, whether the
    // output is [1] or [1, 1, 1].
    static MLFeatureValue scalar(const Invocation& invocation, const std::string& name, double value) {
        const auto& constraint = *invocation.description.outputDescriptionsByName.at(name).multiArrayConstraint;
        auto array = MLMultiArray::make(constraint.shape, constraint.dataType);
        for (int64_t i = 0; i < array->count(); ++i) array->setValue(i, value);
        return arrayValue(std::move(array));
    }

    static MLFeatureValue list(const Invocation& invocation, const std::string& name,
                               const std::vector<double>& values) {
        const auto& constraint = *invocation.description.outputDescriptionsByName.at(name).multiArrayConstraint;
        // The array is as long as the scripted list and one-dimensional, whatever shape the
        // description declares; only the element type is taken from there.
        auto array = MLMultiArray::make({static_cast<int64_t>(values.size())}, constraint.dataType);
        for (size_t i = 0; i < values.size(); ++i) array->setValue(static_cast<int64_t>(i), values[i]);
        return arrayValue(std::move(array));
    }

    int blankId_;
    bool hasTopKIds_ = false;
    bool hasTopKLogits_ = false;
    std::map<int, TopK> topK_;
};

// The front end's numbers: 160-sample mel hops, 8 hops per encoder frame, and the level of code k.
constexpr int64_t kHop = 160;
// Together with the hop this makes one encoder frame span 8 × 160 = 1280 samples.
constexpr int64_t kSubsampling = 8;

// The script of the encoder step, shared by ParakeetEncoder and by a preprocessor that encodes as
// well. A code's position in the list is the number that a loudness level selects, so reordering
// the list changes what the same audio says.
struct EncoderParams {
    struct Code {
        int token = 0;
        double confidence = 0.9;
    };
    // Entry k answers to level 0.1 + 0.02 k: entry 0 to 0.10, entry 5 to 0.20.
    std::vector<Code> codes;
    bool timeMajor = false;
    int64_t padding = 0;
    bool requireFullMelLength = false;
    bool stampFrames = false;
    // Window edges: a run reaching the end of the audio within its last edgeFrames frames is not
    // heard; a run starting in the first edgeFrames frames is heard as headTokens[token] when
    // listed; either gets edgeConfidence when set.
    int64_t edgeFrames = 0;
    std::map<int, int> headTokens;
    std::optional<double> edgeConfidence;
    int64_t delayMilliseconds = 0;

    // Validates the parameters while copying them. Absent names keep the defaults above, and
    // parameters that are not an object give all defaults, with no codes and thus silence
    // throughout.
    static EncoderParams read(const json& params, const std::string& kind) {
        EncoderParams p;
        if (!params.is_object()) return p;
        auto flag = [&](const char* name, bool& into) {
            if (!params.contains(name)) return;
            if (!params.at(name).is_boolean()) badParams(kind, std::string("\"") + name + "\" must be true or false");
            into = params.at(name).get<bool>();
        };
        flag("timeMajor", p.timeMajor);
        flag("requireFullMelLength", p.requireFullMelLength);
        flag("stampFrames", p.stampFrames);
        if (params.contains("padding")) {
            const json& v = params.at("padding");
            if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 64)
                badParams(kind, "\"padding\" must be 0 to 64");
            p.padding = v.get<int64_t>();
        }
        const auto count = [&](const char* name, int64_t limit, int64_t& into) {
            if (!params.contains(name)) return;
            const json& v = params.at(name);
            if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > limit)
                badParams(kind, std::string("\"") + name + "\" must be 0 to " + std::to_string(limit));
            into = v.get<int64_t>();
        };
        count("edgeFrames", 64, p.edgeFrames);
        count("delayMilliseconds", 10000, p.delayMilliseconds);
        if (params.contains("edgeConfidence")) {
            if (!params.at("edgeConfidence").is_number()) badParams(kind, "\"edgeConfidence\" must be a number");
            p.edgeConfidence = params.at("edgeConfidence").get<double>();
        }
        if (params.contains("headTokens")) {
            const json& table = params.at("headTokens");
            if (!table.is_object()) badParams(kind, "\"headTokens\" must map tokens to tokens");
            for (const auto& [from, to] : table.items()) {
                int id = 0;
                try {
                    size_t used = 0;
                    id = std::stoi(from, &used);
                    // Throwing inside the try sends a negative id or trailing characters to the
                    // same error as text that is no number.
                    if (used != from.size() || id < 0) throw std::invalid_argument(from);
                } catch (const std::exception&) {
                    badParams(kind, "\"headTokens\" key \"" + from + "\" is not a token id");
                }
                // The upper limit is one below the largest int because encoderOutputs writes token
                // + 1, which must not overflow. The tokens in "codes" have the same limit.
                if (!to.is_number_integer() || to.get<int64_t>() < 0 || to.get<int64_t>() > INT32_MAX - 1)
                    badParams(kind, "\"headTokens\" values must be token ids");
                p.headTokens[id] = to.get<int>();
            }
        }
        if (params.contains("codes")) {
            const json& codes = params.at("codes");
            if (!codes.is_array() || codes.size() > 4096) badParams(kind, "\"codes\" must be a list");
            for (const json& entry : codes) {
                if (!entry.is_object() || !entry.contains("token") || !entry.at("token").is_number_integer())
                    badParams(kind, "each code needs a \"token\"");
                const int64_t token = entry.at("token").get<int64_t>();
                if (token < 0 || token > INT32_MAX - 1) badParams(kind, "a code's token must be a token id");
                Code code{int(token), 0.9};
                if (entry.contains("confidence")) {
                    if (!entry.at("confidence").is_number()) badParams(kind, "a code's confidence must be a number");
                    code.confidence = entry.at("confidence").get<double>();
                }
                p.codes.push_back(code);
            }
        }
        return p;
    }
};

// The encoder outputs for a mel of `frames` frames whose row 0 is `level(j)`.
template <class Level>
std::map<std::string, MLFeatureValue> encoderOutputs(const EncoderParams& params, const MLModelDescription& description,
                                                     int64_t melFrames, int64_t melLength, Level level,
                                                     const std::string& kind) {
    // The constraint gives the layout: [1, hidden, frames], or [1, frames, hidden] when timeMajor
    // is set.
    const auto& encoder =
        declaredArray(JsonReader::forExecutor(kind), description.outputDescriptionsByName, "encoder", "array output");
    const auto& lengthConstraint = declaredArray(JsonReader::forExecutor(kind), description.outputDescriptionsByName,
                                                 "encoder_length", "array output");
    if (encoder.shape.size() != 3) badParams(kind, "\"encoder\" must have 3 dimensions");
    const int64_t outFrames = params.timeMajor ? encoder.shape[1] : encoder.shape[2];
    const int64_t hidden = params.timeMajor ? encoder.shape[2] : encoder.shape[1];
    // A last group of fewer than 8 mel frames still makes an encoder frame: 101 mel frames give
    // (101 + 7) / 8 = 13, unless the declared output is shorter.
    const int64_t frames = std::min<int64_t>(outFrames, (melFrames + kSubsampling - 1) / kSubsampling);
    // With requireFullMelLength, a mel length that differs from the actual frame count makes the
    // whole output silent instead of failing.
    const bool silent = params.requireFullMelLength && melLength != melFrames;

    // Codes per frame, -1 for silence.
    std::vector<int> codes(static_cast<size_t>(std::max<int64_t>(frames, 0)), -1);
    for (int64_t f = 0; f < frames && !silent; ++f) {
        // Only the first mel frame of each group of 8 is looked at, so a level change shows only
        // from the next multiple of 8.
        const double v = level(f * kSubsampling);
        // Written as a negated comparison so that NaN counts as silence too.
        if (!(v >= 0.05)) continue;
        // Rounding accepts about 0.01 either side of a code's level: 0.14 gives (0.14 − 0.1) /
        // 0.02 = 2, and so does 0.145. A level past the end of the list is silence, not the last
        // code.
        const double k = std::round((v - 0.1) / 0.02);
        if (k >= 0 && k < double(params.codes.size())) codes[size_t(f)] = int(k);
    }

    // Window edges, on the frames that hold audio.
    const int64_t audioFrames =
        std::min<int64_t>(frames, melLength > 0 ? (melLength - 1 + kSubsampling - 1) / kSubsampling : 0);
    // The audio frames leave out the extra mel frame that the preprocessor counts at the end. For
    // 12800 samples the mel length is 81, so (80 + 7) / 8 = 10 frames hold audio while the
    // reported encoder length is 11.
    if (params.edgeFrames > 0 && audioFrames > 0 && codes[size_t(audioFrames - 1)] >= 0) {
        int64_t first = audioFrames - 1;
        while (first > 0 && codes[size_t(first - 1)] == codes[size_t(audioFrames - 1)]) --first;
        // Only a run lying wholly inside the edge is erased. With 10 audio frames and edgeFrames
        // 2, a run over frames 8 and 9 goes, while one over 7 to 9 stays complete. This must come
        // before the packing loop below, which measures runs on what remains.
        if (first >= audioFrames - params.edgeFrames)
            for (int64_t f = first; f < audioFrames; ++f) codes[size_t(f)] = -1;
    }
    if (params.delayMilliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(params.delayMilliseconds));

    // Padding leaves gaps between elements and after each row, so a reader that ignores the
    // strides gets wrong values. For shape [1, 4, 3] and padding 2 the strides are 44, 11 and 3,
    // and element [0, 1, 2] lies at 11 + 6 = 17. With padding 0 the array is dense. The storage
    // has room for a first dimension of 1.
    const int64_t inner = 1 + params.padding;
    const std::vector<int64_t> shape = encoder.shape;
    const int64_t middle = shape[2] * inner + params.padding;
    const int64_t outer = shape[1] * middle;
    // The array only points into this vector. The deallocator below holds a share of it, which
    // keeps the values alive after this function returns and until the array lets go of them.
    auto storage = std::make_shared<std::vector<float>>(static_cast<size_t>(std::max<int64_t>(outer, 1)), 0.0f);
    auto array = MLMultiArray::make(storage->data(), shape, MLMultiArrayDataType::float32, {outer, middle, inner},
                                    [storage](void*) mutable { storage.reset(); });
    auto set = [&](int64_t f, int64_t h, float value) {
        // A model declared with fewer than four hidden values loses the later ones, such as the
        // confidence, instead of writing into a neighbouring frame.
        if (h >= hidden) return;
        const int64_t offset = params.timeMajor ? f * middle + h * inner : h * middle + f * inner;
        (*storage)[size_t(offset)] = value;
    };
    for (int64_t f = 0; f < frames; ++f) {
        const int code = codes[size_t(f)];
        if (code < 0) continue;
        // Counts the current frame and those after it, so a run over frames 3 to 5 stores 3, 2 and
        // 1. The joint turns this into the duration.
        int64_t runLeft = 1;
        while (f + runLeft < frames && codes[size_t(f + runLeft)] == code) ++runLeft;
        // The flag stays off for a run at frame 0, since the window can't tell whether that run
        // began earlier. The joint then emits its token only if it differs from the one already
        // fed, so a word cut by a window border is not doubled.
        const bool runStart = f > 0 && codes[size_t(f - 1)] != code;
        int64_t runFirst = f;
        while (runFirst > 0 && codes[size_t(runFirst - 1)] == code) --runFirst;
        // Judged by where the run starts, so every frame of a run gets the same token and
        // confidence. With edgeFrames 0 no run is at the head.
        const bool atHead = runFirst < params.edgeFrames;
        // The zone is twice as wide as the one erased above, because runs starting in the last
        // edgeFrames frames and reaching the end are already gone. With 10 audio frames and
        // edgeFrames 2, a surviving run from frame 6 or 7 gets the edge confidence.
        const bool atTail = runFirst >= audioFrames - 2 * params.edgeFrames;
        // stampFrames replaces the confidence by the size of the mel the model was given: 1501
        // frames read back as 0.1501. An edge confidence, where it applies, overrides the stamp as
        // well.
        double confidence = params.stampFrames ? double(melFrames) / 10000.0 : params.codes[size_t(code)].confidence;
        if (params.edgeConfidence && (atHead || atTail)) confidence = *params.edgeConfidence;
        int token = params.codes[size_t(code)].token;
        if (atHead)
            if (auto it = params.headTokens.find(token); it != params.headTokens.end()) token = it->second;
        set(f, 0, float(token + 1));
        set(f, 1, float(std::min<int64_t>(runLeft, INT32_MAX)));
        set(f, 2, runStart ? 1.0f : 0.0f);
        set(f, 3, float(confidence));
    }
    auto length = MLMultiArray::make(lengthConstraint.shape, lengthConstraint.dataType);
    // Follows the given mel length and is not limited to the frames actually written, so it can
    // exceed the output's frame dimension. A negative length counts as 0.
    const int64_t encoderLength = melLength >= 0 ? (melLength + kSubsampling - 1) / kSubsampling : 0;
    if (length->count() > 0) length->setValue(int64_t{0}, double(encoderLength));
    return {{"encoder", arrayValue(std::move(array))}, {"encoder_length", arrayValue(std::move(length))}};
}

// Produces a mel whose bins are all alike: each holds the loudness of every hop. The constructor
// insists on three mel dimensions because run reads the bin and frame counts straight from the
// shape.
class ParakeetPreprocessor : public Executor {
public:
    ParakeetPreprocessor(const json& params, const MLModelDescription& description) {
        for (const char* name : {"audio_signal", "audio_length"})
            declaredArray(JsonReader::forExecutor(kKind), description.inputDescriptionsByName, name, "array input");
        const auto& mel =
            declaredArray(JsonReader::forExecutor(kKind), description.outputDescriptionsByName, "mel", "array output");
        if (mel.shape.size() != 3) badParams(kKind, "\"mel\" must have 3 dimensions");
        declaredArray(JsonReader::forExecutor(kKind), description.outputDescriptionsByName, "mel_length",
                      "array output");
        if (params.is_object() && params.contains("encoder")) {
            encoder_ = EncoderParams::read(params.at("encoder"), kKind);
            declaredArray(JsonReader::forExecutor(kKind), description.outputDescriptionsByName, "encoder",
                          "array output");
            declaredArray(JsonReader::forExecutor(kKind), description.outputDescriptionsByName, "encoder_length",
                          "array output");
        }
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& audio = requiredArray(invocation, "audio_signal");
        const double declared = element(requiredArray(invocation, "audio_length"), 0);
        const int64_t n = audio.count();
        // The declared length is limited as a double first, since converting a value too large for
        // int64 is undefined, and then to the samples present. Samples past the declared length
        // are ignored, whatever they hold.
        const int64_t valid = std::clamp<int64_t>(static_cast<int64_t>(std::clamp(declared, 0.0, 1e15)), 0, n);
        const auto& melConstraint = *invocation.description.outputDescriptionsByName.at("mel").multiArrayConstraint;
        const int64_t bins = melConstraint.shape[1];
        const int64_t frames = melConstraint.shape[2];
        std::vector<double> levels(static_cast<size_t>(frames), 0.0);
        for (int64_t j = 0; j < frames; ++j) {
            const int64_t begin = j * kHop;
            const int64_t end = std::min(begin + kHop, valid);
            if (begin >= end) continue;
            double sum = 0;
            for (int64_t i = begin; i < end; ++i) {
                const double sample = audio.valueAt(i);
                sum += sample * sample;
            }
            // Divides by the samples really summed, so a last hop cut short keeps its level: 80
            // samples at 0.14 still give 0.14, not the lower value that a division by 160 would
            // give. Hops without samples stay at 0.
            levels[size_t(j)] = std::sqrt(sum / double(end - begin));
        }
        // A new array is dense: every bin's row is the levels, written straight to the storage (a
        // long window's mel is a few hundred thousand elements, each a strided write otherwise).
        auto mel = MLMultiArray::make(melConstraint.shape, MLMultiArrayDataType::float32);
        // Writing through a float pointer is right only because the mel is created as float32
        // here, whatever element type the description names.
        float* melRows = mel->dataAs<float>();
        for (int64_t b = 0; b < bins; ++b)
            std::transform(levels.begin(), levels.end(), melRows + b * frames,
                           [](double level) { return static_cast<float>(level); });
        const auto& lengthConstraint =
            *invocation.description.outputDescriptionsByName.at("mel_length").multiArrayConstraint;
        auto melLength = MLMultiArray::make(lengthConstraint.shape, lengthConstraint.dataType);
        // One frame more than the whole hops: 16000 samples give 101. It uses the declared length,
        // not the one limited to the buffer, so a declaration that is too long shows up in
        // "mel_length".
        const int64_t melFrameCount = static_cast<int64_t>(std::clamp(declared, 0.0, 1e15)) / kHop + 1;
        if (melLength->count() > 0) melLength->setValue(int64_t{0}, double(melFrameCount));

        std::map<std::string, MLFeatureValue> outputs{{"mel", arrayValue(mel)}, {"mel_length", arrayValue(melLength)}};
        if (encoder_) {
            // Uses the levels in double precision instead of reading the mel back. The lambda
            // refers to local variables, which is fine because encoderOutputs calls it only before
            // returning.
            auto encoded = encoderOutputs(
                *encoder_, invocation.description, frames, melFrameCount,
                [&](int64_t j) { return j < frames ? levels[size_t(j)] : 0.0; }, kKind);
            outputs.insert(encoded.begin(), encoded.end());
        }
        return outputs;
    }

private:
    static constexpr const char* kKind = "parakeetPreprocessor";
    std::optional<EncoderParams> encoder_;
};

// Does the encoder step on a mel supplied by the caller, for models that keep preprocessing and
// encoding apart.
class ParakeetEncoder : public Executor {
public:
    ParakeetEncoder(const json& params, const MLModelDescription& description)
        : params_(EncoderParams::read(params, kKind)) {
        declaredArray(JsonReader::forExecutor(kKind), description.inputDescriptionsByName, "mel", "array input");
        declaredArray(JsonReader::forExecutor(kKind), description.outputDescriptionsByName, "encoder", "array output");
        declaredArray(JsonReader::forExecutor(kKind), description.outputDescriptionsByName, "encoder_length",
                      "array output");
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& mel = requiredArray(invocation, "mel");
        if (mel.shape().size() != 3)
            throw MLModelError(MLModelError::Kind::featureType, "\"mel\" must have 3 dimensions");
        const int64_t frames = mel.shape()[2];
        // "mel_length" is an optional input; without it the whole mel counts as valid.
        int64_t melLength = frames;
        if (auto it = invocation.inputs.find("mel_length");
            it != invocation.inputs.end() && it->second.multiArrayValue())
            melLength = static_cast<int64_t>(std::clamp(element(*it->second.multiArrayValue(), 0), -1e15, 1e15));
        // A flat index below the frame count stays in the first bin's row. That row is enough,
        // since ParakeetPreprocessor writes the same levels to all bins.
        return encoderOutputs(
            params_, invocation.description, frames, melLength,
            [&](int64_t j) { return j < frames ? mel.valueAt(j) : 0.0; }, kKind);
    }

private:
    static constexpr const char* kKind = "parakeetEncoder";
    EncoderParams params_;
};

}  // namespace

// The names repeat each class's kKind, which appears in its error messages, so a rename has to be
// made in both places.
void registerParakeetExecutors(std::map<std::string, ExecutorFactory>& registry) {
    registry["parakeetDecoder"] = factoryOf<ParakeetDecoder>();
    registry["parakeetJoint"] = factoryOf<ParakeetJoint>();
    registry["parakeetPreprocessor"] = factoryOf<ParakeetPreprocessor>();
    registry["parakeetEncoder"] = factoryOf<ParakeetEncoder>();
}

}  // namespace coreml::standin
