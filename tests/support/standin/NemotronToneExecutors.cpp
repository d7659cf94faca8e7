/*
 * Scripts the networks of several streaming recognisers so that tones in known mel bands decode to
 * known tokens: encoders classify groups of mel frames and mark onsets, prediction networks echo
 * the fed token, and joints or decisions answer the frame's token or the blank. The chunked
 * encoders carry the last class in the time cache, so their calls must run in order with the
 * caches handed on; the windowed one starts afresh at each call. The fused joints can also tie a
 * state to the token answered with it, through element 2 of the h state.
 */
#include "tests/support/standin/NemotronToneExecutors.hpp"

#include "tests/support/standin/JsonReader.hpp"
#include "tests/support/standin/KitSupport.hpp"
#include "tests/support/standin/ToneBands.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace coreml::standin {
namespace {

using nlohmann::json;

// A new array of the declared output with a one-hot at `index` (none when outside it).
std::shared_ptr<MLMultiArray> oneHot(const MLMultiArrayConstraint& declared, int64_t index) {
    auto array = MLMultiArray::make(declared.shape, declared.dataType);
    // The index counts over the whole array, not along one axis, and the rest stays at the zeros
    // make gave.
    if (index >= 0 && index < array->count()) array->setValue(index, 1.0);
    return array;
}

// Members hold configuration alone after construction. What one call leaves for the next goes out
// in "cache_time_out" and "cache_len_out", so a caller that drops or reorders them changes the
// onsets or fails the checker.
class ToneEncoder : public Executor {
public:
    ToneEncoder(const json& params, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("tone-encoder");
        const json& bands = reader.member(params, "bands");
        const json& tokens = reader.member(params, "tokens");
        if (!bands.is_array() || !tokens.is_array() || bands.empty() || bands.size() != tokens.size())
            reader.fail("\"bands\" and \"tokens\" must be lists of one length");
        for (const json& b : bands) bands_.push_back(reader.integer(b, "a band"));
        for (const json& t : tokens) tokens_.push_back(reader.integer(t, "a token"));
        blank_ = blankParam(params, reader, 1024);
        preEncodeCache_ = reader.integer(reader.member(params, "preEncodeCache"), "\"preEncodeCache\"");
        melPerFrame_ = reader.integer(reader.member(params, "melPerFrame"), "\"melPerFrame\"");
        threshold_ = reader.number(reader.member(params, "threshold"), "\"threshold\"");
        if (params.contains("checker")) checker_ = reader.flag(params.at("checker"), "\"checker\"");
        // Asked for only with the checker on; otherwise it keeps −1, and since mismatch is then
        // false no frame gets it.
        if (checker_) errorToken_ = reader.integer(reader.member(params, "errorToken"), "\"errorToken\"");

        const auto& mel = declaredArray(reader, description.inputDescriptionsByName, "mel");
        for (const char* name : {"mel_length", "cache_channel", "cache_time", "cache_len"})
            declaredArray(reader, description.inputDescriptionsByName, name);
        encoded_ = declaredArray(reader, description.outputDescriptionsByName, "encoded");
        timeOut_ = declaredArray(reader, description.outputDescriptionsByName, "cache_time_out");
        lenOut_ = declaredArray(reader, description.outputDescriptionsByName, "cache_len_out");
        declaredArray(reader, description.outputDescriptionsByName, "cache_channel_out");
        if (mel.shape.size() != 3 || encoded_.shape.size() != 3 || mel.dataType != MLMultiArrayDataType::float32)
            reader.fail("needs \"mel\" float32 [1, mels, frames] and \"encoded\" [1, D, T]");
        mels_ = mel.shape[1];
        checkBandsWithin(reader, bands_, mels_);
        if (preEncodeCache_ < 1 || melPerFrame_ < 1)
            reader.fail("\"preEncodeCache\" and \"melPerFrame\" must be positive");
        // The carried layout is the class, the expected length and preEncodeCache − 1 frames of
        // mels values. The room is required with the checker off too, as run writes the layout
        // either way.
        const int64_t timeElements = elementCount(timeOut_.shape);
        if (timeElements < 2 + mels_ * (preEncodeCache_ - 1))
            reader.fail("the time cache is too small for the checker");
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& mel = requiredArray(invocation, "mel");
        const int64_t frames = mel.shape()[2];
        const float* m = mel.dataAs<float>();
        // The call's frame count serves as the row stride: in a mel of 25 frames, band 2 of frame
        // 3 is element 53. The buffer must therefore be packed.
        const auto at = [&](int64_t band, int64_t frame) { return m[band * frames + frame]; };
        const int64_t melLength = static_cast<int64_t>(requiredArray(invocation, "mel_length").valueAt(int64_t{0}));
        const int64_t cacheLen = static_cast<int64_t>(requiredArray(invocation, "cache_len").valueAt(int64_t{0}));
        const MLMultiArray& timeIn = requiredArray(invocation, "cache_time");
        const auto timeAt = [&](int64_t i) { return i < timeIn.count() ? timeIn.valueAt(i) : 0.0; };

        const bool mismatch =
            checker_ && carriedStateMismatch(m, mels_, frames, melLength, cacheLen, preEncodeCache_, &timeIn);

        auto encoded = MLMultiArray::make(encoded_.shape, encoded_.dataType);
        const int64_t depth = encoded_.shape[1];
        const int64_t outputFrames = encoded_.shape[2];
        const auto setOneHot = [&](int64_t frame, int64_t index) {
            if (index >= 0 && index < depth) encoded->setValue(std::vector<int64_t>{0, index, frame}, 1.0);
        };
        auto previous = static_cast<int64_t>(timeAt(0)) - 1;  // -1: no class
        const int64_t usable = std::min(frames, std::max<int64_t>(melLength, 0));
        for (int64_t f = 0; f < outputFrames; ++f) {
            // The first preEncodeCache frames are the cached prefix, so with 9 and 8 output frame
            // 2 starts at mel frame 9 + 2 · 8 = 25.
            const int64_t cls =
                toneClass(bands_, threshold_, at, preEncodeCache_ + f * melPerFrame_, melPerFrame_, usable);
            // A mismatch replaces the answer of frame 0 alone; the later frames decode as usual,
            // so an error token at the start of a chunk points to the caches or lengths fed in.
            if (mismatch && f == 0)
                setOneHot(f, errorToken_);
            else if (cls >= 0 && cls != previous)
                setOneHot(f, tokens_[static_cast<std::size_t>(cls)]);
            else
                setOneHot(f, blank_);
            // Takes silence (−1) as well, so the same tone after a silent frame counts as a new
            // onset: with token 7, classes 0, 0, −1, 0 give 7, blank, blank, 7.
            previous = cls;
        }

        auto timeOut = MLMultiArray::make(timeOut_.shape, timeOut_.dataType);
        // Runs after the loop because previous must be the class of the last output frame, the one
        // the next call's frame 0 is compared with.
        writeCarriedState(*timeOut, previous, cacheLen, m, mels_, frames, preEncodeCache_);
        auto lenOut = MLMultiArray::make(lenOut_.shape, lenOut_.dataType);
        lenOut->setValue(int64_t{0}, static_cast<double>(cacheLen + 1));
        return {{"encoded", arrayValue(std::move(encoded))},
                {"cache_channel_out", invocation.inputs.at("cache_channel")},
                {"cache_time_out", arrayValue(std::move(timeOut))},
                {"cache_len_out", arrayValue(std::move(lenOut))}};
    }

private:
    std::vector<int64_t> bands_, tokens_;
    int64_t blank_ = 1024;
    int64_t preEncodeCache_ = 9;
    int64_t melPerFrame_ = 8;
    double threshold_ = 0;
    bool checker_ = false;
    int64_t errorToken_ = -1;
    int64_t mels_ = 0;
    MLMultiArrayConstraint encoded_, timeOut_, lenOut_;
};

// The decoder half: what the prediction network hands on is a one-hot of the fed token.
struct EchoState {
    std::map<std::string, MLFeatureValue> outputs;
    int64_t fed = 0;
};

// Passes the h and c states from feedToken into the outputs and keeps the token apart, so a caller
// can add its own last output to the map. The name of the token input differs by kind: "token" or
// "targets".
EchoState echo(const Invocation& invocation, const std::string& tokenInput = "token") {
    FedToken fed = feedToken(invocation, tokenInput);
    EchoState result;
    result.fed = fed.token;
    result.outputs["h_out"] = arrayValue(std::move(fed.h));
    result.outputs["c_out"] = arrayValue(std::move(fed.c));
    return result;
}

// One class for four kinds: fused takes the token and states itself instead of the decoder's
// output, and onset answers the blank for a frame whose token is the one just fed. Without onset
// the frame's token comes back each time, so a caller that waits for the blank needs a limit of
// its own.
class ToneJoint : public Executor {
public:
    ToneJoint(const json& params, const MLModelDescription& description, bool onset, bool fused)
        : onset_(onset), fused_(fused) {
        // kindName reads onset_ and fused_, which the initialiser list has set by now.
        const auto reader = JsonReader::forExecutor(kindName());
        blank_ = blankParam(params, reader, 1024);
        declaredArray(reader, description.inputDescriptionsByName, "encoder");
        if (fused_) {
            for (const char* name : {"token", "token_length", "h_in", "c_in"})
                declaredArray(reader, description.inputDescriptionsByName, name);
            declaredArray(reader, description.outputDescriptionsByName, "h_out");
            declaredArray(reader, description.outputDescriptionsByName, "c_out");
            // Its presence turns the state check on; without it run still compares the states, but
            // the result has no effect.
            if (params.is_object() && params.contains("stateErrorToken"))
                stateErrorToken_ = reader.integer(params.at("stateErrorToken"), "\"stateErrorToken\"");
        } else {
            declaredArray(reader, description.inputDescriptionsByName, "decoder");
        }
        logits_ = declaredArray(reader, description.outputDescriptionsByName, "logits");
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const int64_t frameToken = argMax(requiredArray(invocation, "encoder"));
        std::map<std::string, MLFeatureValue> outputs;
        int64_t fed = 0;
        bool stateHeld = true;
        if (fused_) {
            // Checked: element 2 of the state handed out is the token this call answered, so the state
            // fed in with a token is the one handed out with it (0 in a fresh state, fed the blank).
            const MLMultiArray& hidden = requiredArray(invocation, "h_in");
            // Read from the input before echo builds the new states. A state of fewer than 3
            // elements counts as 0.
            const double carried = hidden.count() > 2 ? hidden.valueAt(int64_t{2}) : 0.0;
            EchoState state = echo(invocation);
            fed = state.fed;
            // A state that holds 7 fits a fed 7. A 0 fits a fed 0 or the blank, which is how a
            // decode starts from zeros; a 0 with token 7 does not fit.
            stateHeld = carried == double(fed) || (carried == 0 && fed == blank_);
            outputs = std::move(state.outputs);
        } else {
            fed = argMax(requiredArray(invocation, "decoder"));
        }
        // The state error wins over the joint rule. jointAnswer takes the burst flag, hence the
        // negated onset_.
        const int64_t answer =
            !stateHeld && stateErrorToken_ ? *stateErrorToken_ : jointAnswer(frameToken, fed, blank_, !onset_);
        if (fused_ && stateErrorToken_) {
            // Stamps the answer, blank included, into the state handed out. A caller that keeps
            // the old state after a blank goes on feeding the old token with it, and the two still
            // match; one that takes the new state with the old token fails the next check.
            const auto& handedOut = outputs.at("h_out").multiArrayValue();
            if (handedOut && handedOut->count() > 2) handedOut->setValue(int64_t{2}, double(answer));
        }
        outputs["logits"] = arrayValue(oneHot(logits_, answer));
        return outputs;
    }

private:
    // Gives "onset-joint", "burst", "onset-decoder-joint" or "burst-decoder-joint", the keys of
    // the registry table; a change here must be matched there.
    std::string kindName() const {
        return std::string(onset_ ? "onset" : "burst") + (fused_ ? "-decoder-joint" : onset_ ? "-joint" : "");
    }
    bool onset_;
    bool fused_;
    int64_t blank_ = 1024;
    std::optional<int64_t> stateErrorToken_;  // answered when the fused model is fed a state it did not hand out
    MLMultiArrayConstraint logits_;
};

// The end-of-utterance and unified kits' prediction network: as the echo decoder, fed through
// "targets", answering "decoder" [1, H, U] whose LAST position is the real one.
class TargetEchoDecoder : public Executor {
public:
    TargetEchoDecoder(const json&, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("target-echo-decoder");
        for (const char* name : {"targets", "target_length", "h_in", "c_in"})
            declaredArray(reader, description.inputDescriptionsByName, name);
        decoder_ = declaredArray(reader, description.outputDescriptionsByName, "decoder");
        if (decoder_.shape.size() != 3 || decoder_.shape[2] < 1) reader.fail("\"decoder\" must be [1, H, U]");
    }
    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        EchoState state = echo(invocation, "targets");
        // With U = 3 the fed token's position is 2, the last.
        state.outputs["decoder"] = arrayValue(fedTokenOutput(decoder_, state.fed, decoder_.shape[2] - 1));
        // The move avoids a copy: a member of a local is not moved from by return on its own.
        return std::move(state.outputs);
    }

private:
    MLMultiArrayConstraint decoder_;
};

// The single-step joint decisions: "token_id" [1] is the encoder step's token, the blank when
// that is the fed token (unless bursting); "token_prob" [1], when declared, is "prob".
class ToneDecision : public Executor {
public:
    ToneDecision(const json& params, const MLModelDescription& description, bool fused) : fused_(fused) {
        const auto reader = JsonReader::forExecutor(fused ? "tone-fused-decision" : "tone-decision");
        blank_ = blankParam(params, reader, 1024);
        if (params.is_object() && params.contains("burst")) burst_ = reader.flag(params.at("burst"), "\"burst\"");
        if (params.is_object() && params.contains("prob")) prob_ = reader.number(params.at("prob"), "\"prob\"");
        declaredArray(reader, description.inputDescriptionsByName, "encoder_step");
        if (fused_) {
            for (const char* name : {"targets", "h_in", "c_in"})
                declaredArray(reader, description.inputDescriptionsByName, name);
        } else {
            declaredArray(reader, description.inputDescriptionsByName, "decoder_step");
        }
        tokenId_ = declaredArray(reader, description.outputDescriptionsByName, "token_id");
        // Optional: the probability is given out only where the model declares it as an array, so
        // models with and without it share this class.
        if (const auto it = description.outputDescriptionsByName.find("token_prob");
            it != description.outputDescriptionsByName.end() && it->second.multiArrayConstraint)
            tokenProb_ = *it->second.multiArrayConstraint;
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const int64_t frameToken = argMax(requiredArray(invocation, "encoder_step"));
        std::map<std::string, MLFeatureValue> outputs;
        int64_t fed = 0;
        if (fused_) {
            EchoState state = echo(invocation, "targets");
            fed = state.fed;
            outputs = std::move(state.outputs);
        } else {
            fed = argMax(requiredArray(invocation, "decoder_step"));
        }
        auto token = MLMultiArray::make(tokenId_.shape, tokenId_.dataType);
        // A frame token of 5 with a fed 5 gives the blank; with burst it gives 5.
        if (token->count() > 0) token->setValue(int64_t{0}, double(jointAnswer(frameToken, fed, blank_, burst_)));
        outputs["token_id"] = arrayValue(std::move(token));
        if (tokenProb_) {
            auto prob = MLMultiArray::make(tokenProb_->shape, tokenProb_->dataType);
            if (prob->count() > 0) prob->setValue(int64_t{0}, prob_);
            outputs["token_prob"] = arrayValue(std::move(prob));
        }
        return outputs;
    }

private:
    bool fused_;
    bool burst_ = false;
    double prob_ = 0;
    int64_t blank_ = 1024;
    MLMultiArrayConstraint tokenId_;
    std::optional<MLMultiArrayConstraint> tokenProb_;
};

// What the tone encoders share: pieces, their bands and tokens, the vote threshold.
struct ToneClasses {
    // Parallel lists: class k has its tone in bands[k] and answers tokens[k].
    std::vector<int64_t> bands, tokens;
    double threshold = 0;

    ToneClasses(const json& params, const JsonReader& reader, int64_t mels) {
        const json& b = reader.member(params, "bands");
        const json& t = reader.member(params, "tokens");
        if (!b.is_array() || !t.is_array() || b.empty() || b.size() != t.size())
            reader.fail("\"bands\" and \"tokens\" must be lists of one length");
        for (const json& x : b) bands.push_back(reader.integer(x, "a band"));
        for (const json& x : t) tokens.push_back(reader.integer(x, "a token"));
        checkBandsWithin(reader, bands, mels);
        threshold = reader.number(reader.member(params, "threshold"), "\"threshold\"");
    }

    // At is any callable of (band, frame), so an encoder passes a view of its own buffer without a
    // copy; first and group count mel frames, not output frames.
    template <class At>
    int64_t classify(const At& at, int64_t first, int64_t group, int64_t usable) const {
        return toneClass(bands, threshold, at, first, group, usable);
    }
};

// The end-of-utterance kit's streaming encoder: output frame f is the class of the chunk's mel
// frames group·f onward (neither the pre-encode nor the channel cache is read: the channel cache
// comes out zero, as the engine starts it); an onset gives the piece's token, the "eouAfter"-th
// silent frame after speech the end-of-utterance token, anything else the blank.
// The class and the silent run of the last decoded frame ("validFrames" − 1) ride in the time
// cache, so both carry across chunks; "new_cache_last_channel_len" counts calls.
class EouToneEncoder : public Executor {
public:
    // Builds the members in declaration order: reader_ first, since the static mels needs it and
    // classes_ needs both.
    EouToneEncoder(const json& params, const MLModelDescription& description)
        : reader_(JsonReader::forExecutor("eou-tone-encoder")), classes_(params, reader_, mels(description, reader_)) {
        blank_ = blankParam(params, reader_, 1024);
        eou_ = reader_.integer(reader_.member(params, "eou"), "\"eou\"");
        group_ = reader_.integer(reader_.member(params, "group"), "\"group\"");
        validFrames_ = reader_.integer(reader_.member(params, "validFrames"), "\"validFrames\"");
        eouAfter_ = reader_.integer(reader_.member(params, "eouAfter"), "\"eouAfter\"");
        // The loop in run compares both counts with values of at least 1, so a 0 would match
        // nothing: no carry stored, no end token given.
        if (group_ < 1 || validFrames_ < 1 || eouAfter_ < 1)
            reader_.fail("\"group\", \"validFrames\" and \"eouAfter\" must be positive");
        for (const char* name : {"audio_length", "pre_cache", "cache_last_channel", "cache_last_channel_len"})
            declaredArray(reader_, description.inputDescriptionsByName, name);
        declaredArray(reader_, description.inputDescriptionsByName, "cache_last_time");
        encoded_ = declaredArray(reader_, description.outputDescriptionsByName, "encoded_output");
        timeOut_ = declaredArray(reader_, description.outputDescriptionsByName, "new_cache_last_time");
        lenOut_ = declaredArray(reader_, description.outputDescriptionsByName, "new_cache_last_channel_len");
        declaredArray(reader_, description.outputDescriptionsByName, "new_pre_cache");
        channelOut_ = declaredArray(reader_, description.outputDescriptionsByName, "new_cache_last_channel");
        // run reads and writes elements 0, 1 and 2: class plus 1, silent run, spoken flag.
        if (encoded_.shape.size() != 3 || elementCount(timeOut_.shape) < 3)
            reader_.fail("needs \"encoded_output\" [1, D, T] and a time cache of 3 elements or more");
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& mel = requiredArray(invocation, "audio_signal");
        const int64_t frames = mel.shape()[2];
        const float* m = mel.dataAs<float>();
        const auto at = [&](int64_t band, int64_t frame) { return m[band * frames + frame]; };
        const auto audioLength = static_cast<int64_t>(requiredArray(invocation, "audio_length").valueAt(int64_t{0}));
        const MLMultiArray& timeIn = requiredArray(invocation, "cache_last_time");
        int64_t previous = static_cast<int64_t>(timeIn.valueAt(int64_t{0})) - 1;
        int64_t silent = static_cast<int64_t>(timeIn.valueAt(int64_t{1}));
        // Holds across chunks once a tone was heard, and keeps leading silence from ending an
        // utterance that has not begun.
        bool spoken = timeIn.valueAt(int64_t{2}) != 0;

        auto encoded = MLMultiArray::make(encoded_.shape, encoded_.dataType);
        const int64_t depth = encoded_.shape[1];
        const int64_t usable = std::min(frames, std::max<int64_t>(audioLength, 0));
        auto timeOut = MLMultiArray::make(timeOut_.shape, timeOut_.dataType);
        for (int64_t f = 0; f < encoded_.shape[2]; ++f) {
            // No prefix is skipped: with a group of 4, output frame 1 covers mel frames 4 to 7.
            const int64_t cls = classes_.classify(at, f * group_, group_, usable);
            int64_t index = blank_;
            if (cls >= 0) {
                // A held tone gives the blank here but still resets the silent run, so a pause is
                // counted from the last sounding frame.
                if (cls != previous) index = classes_.tokens[static_cast<std::size_t>(cls)];
                silent = 0;
                spoken = true;
            } else if (spoken && ++silent == eouAfter_) {
                // The && keeps silent from growing before speech. The equality holds once per
                // pause: with eouAfter 3, silent frames 1 to 5 after a tone give the end token at
                // the third and blanks otherwise. spoken stays true, so a later pause gives
                // another after new speech.
                index = eou_;
            }
            previous = cls;
            if (index >= 0 && index < depth) encoded->setValue(std::vector<int64_t>{0, index, f}, 1.0);
            // Later frames are still written to the output but leave no trace in the carry. With T
            // = 4 and validFrames = 2 it is stored at f = 1. A T below validFrames would leave the
            // new cache at zero.
            if (f + 1 == validFrames_) {
                timeOut->setValue(int64_t{0}, static_cast<double>(previous + 1));
                timeOut->setValue(int64_t{1}, static_cast<double>(silent));
                timeOut->setValue(int64_t{2}, spoken ? 1.0 : 0.0);
            }
        }
        auto lenOut = MLMultiArray::make(lenOut_.shape, lenOut_.dataType);
        lenOut->setValue(int64_t{0}, requiredArray(invocation, "cache_last_channel_len").valueAt(int64_t{0}) + 1);
        return {{"encoded_output", arrayValue(std::move(encoded))},
                {"new_pre_cache", invocation.inputs.at("pre_cache")},
                {"new_cache_last_channel", arrayValue(channelOut(invocation))},
                {"new_cache_last_time", arrayValue(std::move(timeOut))},
                {"new_cache_last_channel_len", arrayValue(std::move(lenOut))}};
    }

private:
    // Static because the constructor calls it while the members are still being built; it also
    // checks rank and type before the band count is used.
    static int64_t mels(const MLModelDescription& description, const JsonReader& reader) {
        const auto& mel = declaredArray(reader, description.inputDescriptionsByName, "audio_signal");
        if (mel.shape.size() != 3 || mel.dataType != MLMultiArrayDataType::float32)
            reader.fail("needs \"audio_signal\" float32 [1, mels, frames]");
        return mel.shape[1];
    }

    // The runtime copies an output that shares storage with an input, so handing the channel cache
    // back would copy all of the real-size cache at every chunk: two zero arrays of its shape take
    // turns instead, the one the call was not given going out. Nothing writes them.
    std::shared_ptr<MLMultiArray> channelOut(const Invocation& invocation) {
        // Compares the arrays by pointer: a call given channels_[0] gets channels_[1], and the
        // next, given that, gets channels_[0] again. Any other input, such as a caller's own first
        // cache, gets channels_[0].
        const auto& given = invocation.inputs.at("cache_last_channel").multiArrayValue();
        if (!channels_[0]) channels_[0] = MLMultiArray::make(channelOut_.shape, channelOut_.dataType);
        if (channels_[0] != given) return channels_[0];
        if (!channels_[1]) channels_[1] = MLMultiArray::make(channelOut_.shape, channelOut_.dataType);
        return channels_[1];
    }

    // reader_ must stay declared before classes_: members are built in this order and classes_
    // uses it.
    JsonReader reader_;
    ToneClasses classes_;
    int64_t blank_ = 1026, eou_ = 1024, group_ = 4, validFrames_ = 2, eouAfter_ = 1;
    MLMultiArrayConstraint encoded_, timeOut_, lenOut_, channelOut_;
    // The outputs share these arrays, so a write to a returned cache would show in later calls.
    std::shared_ptr<MLMultiArray> channels_[2];
};

// The unified kit's windowed encoder: output frame f is the class of mel frames 8f onward below
// "mel_length" (normalised features); an onset against frame f − 1 of the same window gives the
// piece's token, anything else the blank. "encoder_length" is "mel_length" ÷ group.
class UnifiedToneEncoder : public Executor {
public:
    UnifiedToneEncoder(const json& params, const MLModelDescription& description)
        : reader_(JsonReader::forExecutor("unified-tone-encoder")),
          classes_(params, reader_, mels(description, reader_)) {
        blank_ = blankParam(params, reader_, 1024);
        group_ = reader_.integer(reader_.member(params, "group"), "\"group\"");
        // The group divides "mel_length" in run, so 0 is refused here.
        if (group_ < 1) reader_.fail("\"group\" must be positive");
        declaredArray(reader_, description.inputDescriptionsByName, "mel_length");
        encoded_ = declaredArray(reader_, description.outputDescriptionsByName, "encoder");
        length_ = declaredArray(reader_, description.outputDescriptionsByName, "encoder_length");
        if (encoded_.shape.size() != 3) reader_.fail("needs \"encoder\" [1, D, T]");
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& mel = requiredArray(invocation, "mel");
        const int64_t frames = mel.shape()[2];
        const float* m = mel.dataAs<float>();
        const auto at = [&](int64_t band, int64_t frame) { return m[band * frames + frame]; };
        const auto valid = static_cast<int64_t>(requiredArray(invocation, "mel_length").valueAt(int64_t{0}));
        const int64_t usable = std::min(frames, std::max<int64_t>(valid, 0));

        auto encoded = MLMultiArray::make(encoded_.shape, encoded_.dataType);
        const int64_t depth = encoded_.shape[1];
        // Starts at no class in each call: a tone that fills the window from its first frame is an
        // onset at frame 0, even if an earlier window held it. Overlapping windows thus repeat a
        // tone's token.
        int64_t previous = -1;
        for (int64_t f = 0; f < encoded_.shape[2]; ++f) {
            const int64_t cls = classes_.classify(at, f * group_, group_, usable);
            // Silence and a held class share the blank; with a group of 8, a tone over mel frames
            // 16 to 31 gives its token at frame 2 and the blank at frame 3.
            const int64_t index = cls >= 0 && cls != previous ? classes_.tokens[static_cast<std::size_t>(cls)] : blank_;
            previous = cls;
            if (index >= 0 && index < depth) encoded->setValue(std::vector<int64_t>{0, index, f}, 1.0);
        }
        auto length = MLMultiArray::make(length_.shape, length_.dataType);
        // The division rounds down, so a part group is not counted: 85 mel frames over 8 give 10.
        // A negative length gives 0.
        if (length->count() > 0)
            length->setValue(int64_t{0}, static_cast<double>(std::max<int64_t>(valid, 0) / group_));
        return {{"encoder", arrayValue(std::move(encoded))}, {"encoder_length", arrayValue(std::move(length))}};
    }

private:
    static int64_t mels(const MLModelDescription& description, const JsonReader& reader) {
        const auto& mel = declaredArray(reader, description.inputDescriptionsByName, "mel");
        if (mel.shape.size() != 3 || mel.dataType != MLMultiArrayDataType::float32)
            reader.fail("needs \"mel\" float32 [1, mels, frames]");
        return mel.shape[1];
    }

    JsonReader reader_;
    ToneClasses classes_;
    int64_t blank_ = 1024, group_ = 8;
    MLMultiArrayConstraint encoded_, length_;
};

}  // namespace

void registerNemotronToneExecutors(std::map<std::string, ExecutorFactory>& registry) {
    registry["tone-encoder"] = factoryOf<ToneEncoder>();
    registry["echo-decoder"] = [](const json&, const MLModelDescription& description) {
        return std::make_unique<EchoDecoder>("echo-decoder", description);
    };
    // Name and flags must agree with ToneJoint::kindName, which builds the name for messages from
    // the same two flags.
    const struct {
        const char* kind;
        bool onset;
        bool fused;
    } joints[] = {{"onset-joint", true, false},
                  {"burst", false, false},
                  {"onset-decoder-joint", true, true},
                  {"burst-decoder-joint", false, true}};
    registry["target-echo-decoder"] = factoryOf<TargetEchoDecoder>();
    registry["tone-decision"] = [](const json& params, const MLModelDescription& description) {
        return std::make_unique<ToneDecision>(params, description, false);
    };
    registry["tone-fused-decision"] = [](const json& params, const MLModelDescription& description) {
        return std::make_unique<ToneDecision>(params, description, true);
    };
    registry["eou-tone-encoder"] = factoryOf<EouToneEncoder>();
    registry["unified-tone-encoder"] = factoryOf<UnifiedToneEncoder>();
    for (const auto& j : joints) {
        // The flags are copied into the lambda, since the table is local and gone when a factory
        // runs.
        registry[j.kind] = [onset = j.onset, fused = j.fused](const json& params,
                                                              const MLModelDescription& description) {
            return std::make_unique<ToneJoint>(params, description, onset, fused);
        };
    }
}

}  // namespace coreml::standin
