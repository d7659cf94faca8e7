/*
 * Passes token ids through encoder and decoder unchanged in meaning, so that the decoder can
 * compute the right answer at each length and compare what the caller fed it. The encoders write
 * the ids into the hidden states; the decoders read them back as their source, check the decoder
 * ids and the side inputs against it, and put the error id into the last row on a mismatch.
 * G2pwClassifier is separate and answers from a character id, a token and a mask. No class changes
 * its fields in run, so a result depends on the parameters and on the inputs of that call.
 */
#include "tests/support/standin/G2PKit.hpp"

#include "tests/support/standin/JsonReader.hpp"
#include "tests/support/standin/KitSupport.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace coreml::standin {
namespace {

using nlohmann::json;

// An id is the character code plus 3: ':' is 58 and gives 61, ' ' is 32 and gives 35. Together
// they mark the end of the prefix that sourceIds cuts off.
constexpr int64_t kG2PColonId = ':' + 3;
constexpr int64_t kG2PBlankId = ' ' + 3;
// Compared for exact equality in the decoder, so a caller that blocks with another large negative
// number counts as wrong.
constexpr double kG2PBlockedMask = -10000.0;

// Flattens the array whatever its rank and drops any fraction, since hidden states may be declared
// as a floating-point type.
std::vector<int64_t> g2pIdsOf(const MLMultiArray& array) {
    std::vector<int64_t> ids;
    ids.reserve(static_cast<size_t>(array.count()));
    for (int64_t i = 0; i < array.count(); ++i) ids.push_back(static_cast<int64_t>(array.valueAt(i)));
    return ids;
}

// "g2p-encoder" and "mg2p-encoder": the ids, as the declared output type holds them.
class G2PEncoder : public Executor {
public:
    // The kind decides whether a mask is read and what the output is called. masked_ is set before
    // the body runs, which relies on it.
    G2PEncoder(std::string kind, const MLModelDescription& description) : masked_(kind == "mg2p-encoder") {
        const auto reader = JsonReader::forExecutor(kind);
        declaredArray(reader, description.inputDescriptionsByName, "input_ids", "array input");
        if (masked_) declaredArray(reader, description.inputDescriptionsByName, "attention_mask", "array input");
        output_ = masked_ ? "last_hidden_state" : "encoder_hidden_states";
        dataType_ = declaredArray(reader, description.outputDescriptionsByName, output_, "array output").dataType;
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& ids = requiredArray(invocation, "input_ids");
        // Without a mask the ids count as fitting. With one, the counts are compared first, so the
        // loop does not start on a mask of another length, and it stops at the first value other
        // than 1.
        bool maskFits = true;
        if (masked_) {
            const MLMultiArray& mask = requiredArray(invocation, "attention_mask");
            maskFits = mask.count() == ids.count();
            for (int64_t i = 0; maskFits && i < mask.count(); ++i) maskFits = mask.valueAt(i) == 1.0;
        }
        auto states = MLMultiArray::make({1, ids.count()}, dataType_);
        // A misfit is reported through the data instead of an exception: −1 is no id, and the
        // multilingual decoder treats any negative state as an unexpected input. The fault thus
        // shows in the final logits.
        for (int64_t i = 0; i < ids.count(); ++i) states->setValue(i, maskFits ? ids.valueAt(i) : -1.0);
        return {{output_, arrayValue(std::move(states))}};
    }

private:
    bool masked_;
    std::string output_;
    MLMultiArrayDataType dataType_ = MLMultiArrayDataType::float32;
};

// "g2p-decoder" and "mg2p-decoder".
class G2PDecoder : public Executor {
public:
    G2PDecoder(std::string kind, const json& params, const MLModelDescription& description)
        : multilingual_(kind == "mg2p-decoder") {
        const auto reader = JsonReader::forExecutor(kind);
        // Read without a check for presence, unlike the members below, which keep their defaults
        // when left out.
        error_ = reader.integer(reader.member(params, "error"), "\"error\"");
        if (params.contains("table"))
            for (const auto& [key, value] : reader.objectMember(params, "table").items()) {
                // std::stoll throws invalid_argument or out_of_range, both of them logic_error, so
                // a malformed or too large key ends in the reader's own message.
                try {
                    table_[std::stoll(key)] = reader.integer(value, "a table id");
                } catch (const std::logic_error&) {
                    reader.fail("table keys must be integers");
                }
            }
        if (params.contains("stuck")) stuck_ = reader.integer(params.at("stuck"), "\"stuck\"");
        if (params.contains("whole")) whole_ = reader.flag(params.at("whole"), "\"whole\"");
        if (!multilingual_) {
            if (params.contains("bos")) bos_ = reader.integer(params.at("bos"), "\"bos\"");
            if (params.contains("eos")) eos_ = reader.integer(params.at("eos"), "\"eos\"");
        } else {
            // Fixed for this kind; "bos" and "eos" in the parameters are not looked at.
            bos_ = 0;
            eos_ = 1;
        }
        const auto& in = description.inputDescriptionsByName;
        for (const char* name : {"decoder_input_ids", "encoder_hidden_states"}) declaredArray(reader, in, name);
        if (multilingual_) {
            declaredArray(reader, in, "encoder_attention_mask");
        } else {
            declaredArray(reader, in, "position_ids");
            declaredArray(reader, in, "causal_mask");
        }
        logits_ = declaredArray(reader, description.outputDescriptionsByName, "logits", "array output");
        if (logits_.shape.empty()) reader.fail("\"logits\" needs a shape");
        // Gives the row width in the flat logits, so an empty shape has to be refused first.
        vocabulary_ = logits_.shape.back();
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const std::vector<int64_t> given = g2pIdsOf(requiredArray(invocation, "decoder_input_ids"));
        const MLMultiArray& states = requiredArray(invocation, "encoder_hidden_states");
        const std::vector<int64_t> source = sourceIds(states);
        const auto length = static_cast<int64_t>(given.size());

        // The caller must have fed back the right answer at each earlier length. With bos 1,
        // source 1, 20, 21, 2 and no table, the ids 1, 20, 21 are expected, while 1, 21 fails at l
        // = 1. Once expected is false, the later checks read no more elements.
        bool expected = !given.empty() && given.front() == bos_;
        for (int64_t l = 1; expected && l < length; ++l) expected = given[static_cast<size_t>(l)] == answer(source, l);
        if (multilingual_) {
            const MLMultiArray& mask = requiredArray(invocation, "encoder_attention_mask");
            // The counts must agree before the loops index the mask, otherwise a short mask would
            // be read past its end.
            expected = expected && mask.count() == states.count();
            for (int64_t i = 0; expected && i < mask.count(); ++i) expected = mask.valueAt(i) == 1.0;
            for (int64_t i = 0; expected && i < states.count(); ++i) expected = states.valueAt(i) >= 0;
        } else {
            const MLMultiArray& positions = requiredArray(invocation, "position_ids");
            const MLMultiArray& mask = requiredArray(invocation, "causal_mask");
            expected = expected && positions.count() == length && mask.count() == length * length;
            // Positions start at 2, so three decoder ids need 2, 3, 4.
            for (int64_t k = 0; expected && k < length; ++k) expected = positions.valueAt(k) == double(k + 2);
            // Row r may look at columns up to r. For length 2 the flat mask must be 0, −10000, 0,
            // 0.
            for (int64_t r = 0; expected && r < length; ++r)
                for (int64_t c = 0; expected && c < length; ++c)
                    expected = mask.valueAt(r * length + c) == (c <= r ? 0.0 : kG2PBlockedMask);
        }

        const std::vector<int64_t> wanted{1, length, vocabulary_};
        // The size of this run is preferred, and a fixed declared shape is the fallback. The
        // latter can hold fewer rows than the run has ids, hence the bound on the write below.
        auto logits = MLMultiArray::make(logits_.allows(wanted) ? wanted : logits_.shape, logits_.dataType);
        for (int64_t p = 0; p < length; ++p) {
            // Earlier rows keep their regular answers even when an input is wrong, so a test must
            // look at the last row to see the error.
            const int64_t id = (p + 1 == length && !expected) ? error_ : answer(source, p + 1);
            const int64_t at = p * vocabulary_ + id;
            // With a vocabulary of 100, id 35 in row 2 goes to element 235; a fixed array of 200
            // elements drops it. An id outside the vocabulary leaves its row without a 1.0 instead
            // of marking a neighbouring row.
            if (id >= 0 && id < vocabulary_ && at < logits->count()) logits->setValue(at, 1.0);
        }
        return {{"logits", arrayValue(std::move(logits))}};
    }

private:
    // The ids the answers read: after bos for the English model (the rest follows from the length),
    // after the prefix's ": " for the multilingual one.
    std::vector<int64_t> sourceIds(const MLMultiArray& states) const {
        std::vector<int64_t> ids = g2pIdsOf(states);
        if (!multilingual_ || whole_) return ids;
        // Writing the bound as i + 1 < size keeps it right for an empty list, where size − 1 would
        // wrap around. The first match wins: 70, 61, 35, 80, 81, 1 leaves 80, 81, 1. If nothing
        // follows the pair, the list is empty and answer gives eos at once.
        for (size_t i = 0; i + 1 < ids.size(); ++i)
            if (ids[i] == kG2PColonId && ids[i + 1] == kG2PBlankId)
                return std::vector<int64_t>(ids.begin() + static_cast<std::ptrdiff_t>(i + 2), ids.end());
        return ids;
    }

    // Lengths count from 1. For the English source 1, 20, 21, 2, length 3 gives the closing 2 and
    // length 4 gives eos. For the multilingual source 80, 81, 1, length 1 gives 80 and length 3
    // gives 1. A stuck id comes before the end check, so such a decoder does not finish unless
    // that id is the end id.
    int64_t answer(const std::vector<int64_t>& source, int64_t length) const {
        if (stuck_) return *stuck_;
        // English: input id `length` (bos stands before it); multilingual: the length-th id after
        // the prefix.
        const int64_t index = multilingual_ ? length - 1 : length;
        if (index >= static_cast<int64_t>(source.size())) return eos_;
        const int64_t id = source[static_cast<size_t>(index)];
        const auto it = table_.find(id);
        return it == table_.end() ? id : it->second;
    }

    bool multilingual_;
    int64_t error_ = 0;
    std::map<int64_t, int64_t> table_;
    // Optional rather than a reserved number, so that any id, 0 included, can be the stuck one.
    std::optional<int64_t> stuck_;
    bool whole_ = false;
    int64_t bos_ = 1;
    int64_t eos_ = 2;
    MLMultiArrayConstraint logits_;
    int64_t vocabulary_ = 0;
};

// "g2pw": a polyphone classifier whose answer follows from the character id and its token.
class G2pwClassifier : public Executor {
public:
    G2pwClassifier(const json& params, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("g2pw");
        for (const char* member : {"ids", "prefer"}) {
            // A missing member leaves its map empty. Without "ids" no character is known, and run
            // answers with zeros throughout.
            if (!params.contains(member)) continue;
            auto& target = std::string(member) == "ids" ? ids_ : prefer_;
            for (const auto& [key, value] : reader.objectMember(params, member).items()) {
                try {
                    target[std::stoll(key)] = reader.integer(value, "an id");
                } catch (const std::logic_error&) {
                    reader.fail("character ids must be integers");
                }
            }
        }
        // A description without some features still loads, so that a caller's signature check shows.
        if (description.outputDescriptionsByName.contains("probs"))
            probs_ = declaredArray(reader, description.outputDescriptionsByName, "probs", "array output");
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& ids = requiredArray(invocation, "input_ids");
        const MLMultiArray& attention = requiredArray(invocation, "attention_mask");
        const MLMultiArray& mask = requiredArray(invocation, "phoneme_mask");
        const auto charId = static_cast<int64_t>(requiredArray(invocation, "char_ids").valueAt(0));
        const auto position = static_cast<int64_t>(requiredArray(invocation, "position_ids").valueAt(0));
        // The number of labels comes from the mask of the call, not from the declared output.
        const int64_t labels = mask.count();
        const std::vector<int64_t> wanted{1, labels};
        // probs_ has an empty shape when the description lacks the output; the array then takes
        // the size of the mask.
        auto probs = MLMultiArray::make(probs_.allows(wanted) || probs_.shape.empty() ? wanted : probs_.shape,
                                        probs_.dataType);
        const auto id = ids_.find(charId);
        // The order of the tests matters: the map entry and the range of position are settled
        // before either is used to read. A position equal to the token count is already outside.
        const bool known = id != ids_.end() && position >= 0 && position < ids.count() &&
                           position < attention.count() && static_cast<int64_t>(ids.valueAt(position)) == id->second &&
                           attention.valueAt(position) != 0.0;
        // The fresh array goes out unwritten, which is how an unknown character yields all zeros.
        if (!known) return {{"probs", arrayValue(std::move(probs))}};
        int64_t chosen = -1;
        // Runs to the end on purpose, since the last allowed label is the fallback. If none is
        // allowed, chosen stays −1 and the loop below writes nothing.
        for (int64_t i = 0; i < labels; ++i)
            if (mask.valueAt(i) == 1.0) chosen = i;
        // A preference counts only if the mask allows it. With labels 2, 5 and 7 allowed and 5
        // preferred, 5 gets 1.0 while 2 and 7 get 0.5; with 4 preferred, 7 is chosen.
        if (const auto preferred = prefer_.find(charId);
            preferred != prefer_.end() && preferred->second >= 0 && preferred->second < labels &&
            mask.valueAt(preferred->second) == 1.0)
            chosen = preferred->second;
        // The second bound protects a fixed output that is smaller than the mask.
        for (int64_t i = 0; i < labels && i < probs->count(); ++i)
            if (mask.valueAt(i) == 1.0) probs->setValue(i, i == chosen ? 1.0 : 0.5);
        return {{"probs", arrayValue(std::move(probs))}};
    }

private:
    std::map<int64_t, int64_t> ids_;
    std::map<int64_t, int64_t> prefer_;
    MLMultiArrayConstraint probs_;
};

}  // namespace

void registerG2PExecutors(std::map<std::string, ExecutorFactory>& registry) {
    // The capture copies the name into a string owned by the factory, which outlives this loop and
    // can tell the constructor which of the two kinds to be.
    for (const char* kind : {"g2p-encoder", "mg2p-encoder"})
        registry[kind] = [kind = std::string(kind)](const json&, const MLModelDescription& description) {
            return std::make_unique<G2PEncoder>(kind, description);
        };
    for (const char* kind : {"g2p-decoder", "mg2p-decoder"})
        registry[kind] = [kind = std::string(kind)](const json& params, const MLModelDescription& description) {
            return std::make_unique<G2PDecoder>(kind, params, description);
        };
    registry["g2pw"] = [](const json& params, const MLModelDescription& description) {
        return std::make_unique<G2pwClassifier>(params, description);
    };
}

}  // namespace coreml::standin
