/*
 * Plays a streaming recogniser with scripted answers: the encoder turns the loudest tone in a
 * group of mel frames into a one-hot token or the blank, and the joint weighs that frame against
 * the token fed last. The class of the last frame travels in the time cache or model state, so a
 * recording's chunks must run in order, each with the cache the one before gave out. The joint
 * kinds share one class and one answer function and differ in the inputs they read and the form of
 * the output.
 */
#include "tests/support/standin/MultilingualKit.hpp"

#include "tests/support/standin/JsonReader.hpp"
#include "tests/support/standin/KitSupport.hpp"
#include "tests/support/standin/ToneBands.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace coreml::standin {
namespace {

using nlohmann::json;

// Ids from 640 up have no place in a projection row, though the encoded output may still hold
// them.
constexpr int64_t kProjection = 640;

// A missing flag, or params that are no object, reads as false without asking the reader.
bool flagParam(const json& params, const char* name, const JsonReader& reader) {
    return params.is_object() && params.contains(name) && reader.flag(params.at(name), std::string("\"") + name + "\"");
}

// After construction the members hold configuration alone; what passes between calls lives in the
// caller's arrays, so one instance can serve several streams.
class Encoder : public Executor {
public:
    Encoder(const json& params, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("mlm-encoder");
        bands_ = bandsParam(params, reader);
        // A class number indexes both the bands and a prompt's table, hence the equal lengths.
        for (const auto& [prompt, tokens] : reader.objectMember(params, "prompts").items()) {
            if (!tokens.is_array() || tokens.size() != bands_.size())
                reader.fail("each prompt needs one token per band");
            std::vector<int64_t> table;
            for (const json& t : tokens) table.push_back(reader.integer(t, "a token"));
            try {
                tables_[std::stoll(prompt)] = std::move(table);
            } catch (const std::exception&) {
                reader.fail("prompt keys must be integers");
            }
        }
        blank_ = blankParam(params, reader, 40);
        preEncodeCache_ = reader.integer(reader.member(params, "preEncodeCache"), "\"preEncodeCache\"");
        melPerFrame_ = reader.integer(reader.member(params, "melPerFrame"), "\"melPerFrame\"");
        threshold_ = reader.number(reader.member(params, "threshold"), "\"threshold\"");
        checker_ = flagParam(params, "checker", reader);
        if (checker_) errorToken_ = reader.integer(reader.member(params, "errorToken"), "\"errorToken\"");
        stateful_ = flagParam(params, "stateful", reader);
        // Compared with "cache_len" in run: [2, 4] silences the calls whose count is 2 or 3. The
        // default pair 0, 0 is an empty range.
        if (params.contains("deafChunks")) {
            const json& deaf = params.at("deafChunks");
            if (!deaf.is_array() || deaf.size() != 2) reader.fail("\"deafChunks\" must be [first, end)");
            deafFrom_ = reader.integer(deaf[0], "\"deafChunks\"");
            deafTo_ = reader.integer(deaf[1], "\"deafChunks\"");
        }

        const auto& in = description.inputDescriptionsByName;
        const auto& out = description.outputDescriptionsByName;
        const auto& mel = declaredArray(reader, in, "mel");
        for (const char* name : {"mel_length", "cache_len", "prompt_id"}) declaredArray(reader, in, name);
        encoded_ = declaredArray(reader, out, "encoded");
        lenOut_ = declaredArray(reader, out, "cache_len_out");
        if (out.contains("encoder_proj")) projection_ = declaredArray(reader, out, "encoder_proj");
        if (stateful_) {
            const auto it = description.stateDescriptionsByName.find("cache_time");
            if (it == description.stateDescriptionsByName.end())
                reader.fail("a stateful encoder needs the state \"cache_time\"");
            time_ = it->second.arrayConstraint;
        } else {
            declaredArray(reader, in, "cache_channel");
            declaredArray(reader, in, "cache_time");
            declaredArray(reader, out, "cache_channel_out");
            time_ = declaredArray(reader, out, "cache_time_out");
        }
        if (mel.shape.size() != 3 || encoded_.shape.size() != 3 || mel.dataType != MLMultiArrayDataType::float32)
            reader.fail("needs \"mel\" float32 [1, mels, frames] and \"encoded\" [1, D, T]");
        // emit writes one frame index into both outputs, so their T must agree.
        if (projection_ && (projection_->shape.size() != 3 || projection_->shape[1] != encoded_.shape[2] ||
                            projection_->shape[2] != kProjection))
            reader.fail("\"encoder_proj\" must be [1, T, 640]");
        mels_ = mel.shape[1];
        checkBandsWithin(reader, bands_, mels_);
        if (preEncodeCache_ < 1 || melPerFrame_ < 1)
            reader.fail("\"preEncodeCache\" and \"melPerFrame\" must be positive");
        // Room for the class, the expected length and preEncodeCache − 1 frames of mels values:
        // 128 mels and a prefix of 9 need 2 + 128 · 8 = 1026.
        if (elementCount(time_.shape) < 2 + mels_ * (preEncodeCache_ - 1)) reader.fail("the time cache is too small");
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& mel = requiredArray(invocation, "mel");
        const int64_t frames = mel.shape()[2];
        const float* m = mel.dataAs<float>();
        // Indexes the raw buffer, so the mel must be packed float32 with bands before frames.
        const auto at = [&](int64_t band, int64_t frame) { return m[band * frames + frame]; };
        const int64_t melLength = static_cast<int64_t>(requiredArray(invocation, "mel_length").valueAt(int64_t{0}));
        const int64_t cacheLen = static_cast<int64_t>(requiredArray(invocation, "cache_len").valueAt(int64_t{0}));
        const int64_t prompt = static_cast<int64_t>(requiredArray(invocation, "prompt_id").valueAt(int64_t{0}));

        // The carried time cache: an input, the model state, or (stateless run of a stateful
        // model) fresh zeros.
        std::shared_ptr<MLMultiArray> timeState;
        // Stays null when a stateful model runs without its state; timeAt then gives 0 for every
        // index, the same as a fresh cache.
        const MLMultiArray* timeIn = nullptr;
        if (!stateful_) {
            timeIn = &requiredArray(invocation, "cache_time");
        } else if (invocation.states) {
            const auto it = invocation.states->find("cache_time");
            if (it != invocation.states->end()) timeState = it->second;
            timeIn = timeState.get();
        }
        const auto timeAt = [&](int64_t i) { return timeIn && i < timeIn->count() ? timeIn->valueAt(i) : 0.0; };

        const bool mismatch =
            checker_ && carriedStateMismatch(m, mels_, frames, melLength, cacheLen, preEncodeCache_, timeIn);
        const auto table = tables_.find(prompt);
        const bool deaf = cacheLen >= deafFrom_ && cacheLen < deafTo_;

        auto encoded = MLMultiArray::make(encoded_.shape, encoded_.dataType);
        std::shared_ptr<MLMultiArray> projection;
        if (projection_) projection = MLMultiArray::make(projection_->shape, projection_->dataType);
        const int64_t depth = encoded_.shape[1];
        // Relies on the new arrays being zero. An id outside an axis is left out there: 700 with D
        // = 1025 marks the encoded output and leaves the projection row zero.
        const auto emit = [&](int64_t frame, int64_t id) {
            if (id >= 0 && id < depth) encoded->setValue(std::vector<int64_t>{0, id, frame}, 1.0);
            if (projection && id >= 0 && id < kProjection)
                projection->setValue(std::vector<int64_t>{0, frame, id}, 1.0);
        };
        // The class is stored plus 1, so the zero of a fresh cache reads as −1 and a stored 3 as
        // class 2.
        auto previous = static_cast<int64_t>(timeAt(0)) - 1;  // -1: no class
        // Bounds "mel_length" to 0 … frames, so a negative or oversized length still gives the
        // vote a range within the buffer.
        const int64_t usable = std::min(frames, std::max<int64_t>(melLength, 0));
        for (int64_t f = 0; f < encoded_.shape[2]; ++f) {
            // With a prefix of 9 and 8 mel frames per output frame, output frame 0 covers mel
            // frames 9 to 16 and frame 1 covers 17 to 24.
            const int64_t cls =
                toneClass(bands_, threshold_, at, preEncodeCache_ + f * melPerFrame_, melPerFrame_, usable);
            // The error token comes first, so a failed check shows even in a deaf chunk or under a
            // prompt without a table.
            if (mismatch && f == 0)
                emit(f, errorToken_);
            else if (cls >= 0 && cls != previous && !deaf && table != tables_.end())
                emit(f, table->second[static_cast<std::size_t>(cls)]);
            else
                emit(f, blank_);
            // Updated in deaf chunks and after silence too. A tone held past the end of a deaf
            // chunk is thus no onset, while classes 1, 1, −1, 1 give token, blank, blank, token.
            previous = cls;
        }

        // The next call's view of this one: the class, the expected length and the prefix frames.
        const auto writeTime = [&](MLMultiArray& time) {
            writeCarriedState(time, previous, cacheLen, m, mels_, frames, preEncodeCache_);
        };
        auto lenOut = MLMultiArray::make(lenOut_.shape, lenOut_.dataType);
        lenOut->setValue(int64_t{0}, static_cast<double>(cacheLen + 1));
        std::map<std::string, MLFeatureValue> outputs{{"encoded", arrayValue(std::move(encoded))},
                                                      {"cache_len_out", arrayValue(std::move(lenOut))}};
        if (projection) outputs["encoder_proj"] = arrayValue(std::move(projection));
        if (stateful_) {
            // Overwrites the state in place; this must come after the last timeAt, since timeIn is
            // the same array.
            if (timeState) writeTime(*timeState);
        } else {
            auto timeOut = MLMultiArray::make(time_.shape, time_.dataType);
            writeTime(*timeOut);
            outputs["cache_time_out"] = arrayValue(std::move(timeOut));
            // The channel cache goes through as it came; nothing here reads it.
            outputs["cache_channel_out"] = invocation.inputs.at("cache_channel");
        }
        return outputs;
    }

private:
    std::vector<int64_t> bands_;
    std::map<int64_t, std::vector<int64_t>> tables_;
    int64_t blank_ = 40;
    int64_t preEncodeCache_ = 9;
    int64_t melPerFrame_ = 8;
    double threshold_ = 0;
    bool checker_ = false;
    int64_t errorToken_ = -1;
    bool stateful_ = false;
    int64_t deafFrom_ = 0, deafTo_ = 0;
    int64_t mels_ = 0;
    MLMultiArrayConstraint encoded_, lenOut_, time_;
    std::optional<MLMultiArrayConstraint> projection_;
};

enum class JointKind { bare, b1, b2, b3, batched };

// One spelling serves both the registry key and the reader's messages.
const char* kindName(JointKind kind) {
    switch (kind) {
        case JointKind::bare: return "mlm-joint";
        case JointKind::b1: return "mlm-b1";
        case JointKind::b2: return "mlm-b2";
        case JointKind::b3: return "mlm-b3";
        case JointKind::batched: return "mlm-batched";
    }
    return "";
}

// Fused kinds take the token and the h and c states themselves; the others are given the decoder's
// output and find the fed token by arg-max.
class Joint : public Executor {
public:
    Joint(JointKind kind, const json& params, const MLModelDescription& description) : kind_(kind) {
        const auto reader = JsonReader::forExecutor(kindName(kind));
        blank_ = blankParam(params, reader, 40);
        burst_ = flagParam(params, "burst", reader);
        const auto& in = description.inputDescriptionsByName;
        const auto& out = description.outputDescriptionsByName;
        const bool fused = kind == JointKind::b1 || kind == JointKind::b2 || kind == JointKind::b3;
        if (fused) {
            for (const char* name : {"token", "token_length", "h_in", "c_in"}) declaredArray(reader, in, name);
            declaredArray(reader, out, "h_out");
            declaredArray(reader, out, "c_out");
        } else {
            declaredArray(reader, in, "decoder");
        }
        frameInput_ = kind == JointKind::b3 || kind == JointKind::batched ? "encoder_proj" : "encoder";
        const auto& frame = declaredArray(reader, in, frameInput_);
        if (frame.shape.size() != 3) reader.fail("\"" + frameInput_ + "\" must have rank 3");
        if (kind == JointKind::b2) {
            output_ = declaredArray(reader, out, "token_id");
        } else {
            output_ = declaredArray(reader, out, "logits");
            if (output_.shape.empty() || output_.shape.back() < 1) reader.fail("\"logits\" needs a vocabulary axis");
        }
        // run takes its row count from the logits and its row width from the frame input, so K
        // must match on both.
        if (kind == JointKind::batched && (output_.shape.size() != 4 || output_.shape[1] != frame.shape[1]))
            reader.fail("\"logits\" must be [1, K, 1, V] for \"encoder_proj\" [1, K, 640]");
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        std::map<std::string, MLFeatureValue> outputs;
        int64_t fed = 0;
        if (kind_ == JointKind::bare || kind_ == JointKind::batched) {
            fed = argMax(requiredArray(invocation, "decoder"));
        } else {
            // The new h and c states go out on each call, also when the answer is the blank;
            // whether to keep them is the caller's choice.
            FedToken state = feedToken(invocation);
            fed = state.token;
            outputs["h_out"] = arrayValue(std::move(state.h));
            outputs["c_out"] = arrayValue(std::move(state.c));
        }
        const MLMultiArray& frame = requiredArray(invocation, frameInput_);
        if (kind_ == JointKind::b2) {
            auto id = MLMultiArray::make(output_.shape, output_.dataType);
            id->setValue(int64_t{0}, static_cast<double>(answer(argMax(frame), fed)));
            outputs["token_id"] = arrayValue(std::move(id));
            return outputs;
        }
        auto logits = MLMultiArray::make(output_.shape, output_.dataType);
        const int64_t vocabulary = output_.shape.back();
        const int64_t rows = kind_ == JointKind::batched ? output_.shape[1] : 1;
        const int64_t width = kind_ == JointKind::batched ? frame.shape()[2] : frame.count();
        for (int64_t row = 0; row < rows; ++row) {
            // Row 2 of a [1, K, 640] input starts at element 1280. The rows share one fed token,
            // so a row after a non-blank answer is still scored against the old token.
            const int64_t id = answer(argMax(frame, row * width, width, 1), fed);
            if (id >= 0 && id < vocabulary) {
                // The flat index works because the other axes have size 1. The second score wraps:
                // with V = 41, answer 40 puts 1.0 at index 0.
                logits->setValue(row * vocabulary + id, 5.0);
                logits->setValue(row * vocabulary + (id + 1) % vocabulary, 1.0);
            }
        }
        outputs["logits"] = arrayValue(std::move(logits));
        return outputs;
    }

private:
    int64_t answer(int64_t frameToken, int64_t fed) const { return jointAnswer(frameToken, fed, blank_, burst_); }

    JointKind kind_;
    int64_t blank_ = 40;
    bool burst_ = false;
    std::string frameInput_;
    MLMultiArrayConstraint output_;
};

}  // namespace

void registerMultilingualExecutors(std::map<std::string, ExecutorFactory>& registry) {
    registry["mlm-encoder"] = factoryOf<Encoder>();
    registry["mlm-decoder"] = [](const json&, const MLModelDescription& description) {
        return std::make_unique<EchoDecoder>("mlm-decoder", description);
    };
    for (JointKind kind : {JointKind::bare, JointKind::b1, JointKind::b2, JointKind::b3, JointKind::batched}) {
        // The lambda copies kind, since the loop variable is gone by the time the factory is
        // called.
        registry[kindName(kind)] = [kind](const json& params, const MLModelDescription& description) {
            return std::make_unique<Joint>(kind, params, description);
        };
    }
}

}  // namespace coreml::standin
