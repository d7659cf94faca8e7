/*
 * Plays the decoder and joint of a transducer so that scripted encoder frames lead to a known
 * transcript. The decoder writes the fed token plus 1 into element 0 of its projection; the joint
 * reads it back, compares it with the tokens scripted in the frame and picks the label and
 * duration class. The caller closes the loop by feeding labels and the returned states to the
 * decoder. Neither executor changes its own members in run, so what carries over from step to step
 * is in the arrays passed in. Parameters and declared arrays are checked in the constructors.
 */
#include "platform/coreml/standin/ParakeetKit.hpp"

#include "platform/coreml/ArrayCopy.hpp"
#include "platform/coreml/MLModelError.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace coreml::standin {
namespace {

using nlohmann::json;

// Because this never returns, the checks below can go on to use an iterator or value right after
// the failed case.
[[noreturn]] void badParams(const std::string& kind, const std::string& detail) {
    throw MLModelError(MLModelError::Kind::generic, "\"" + kind + "\" executor: " + detail);
}

// Gives 8192 when the parameters are no object or leave the key out. The range is tested as 64-bit
// before the value is read as int, so a larger id is refused instead of narrowed.
int blankIdParam(const json& params, const std::string& kind) {
    if (!params.is_object() || !params.contains("blankId")) return 8192;
    const json& value = params.at("blankId");
    if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<int64_t>() > INT32_MAX)
        badParams(kind, "\"blankId\" must be a token id");
    return value.get<int>();
}

// The constructors call this for its check alone and drop the result, so a model without the
// output fails when it is built and not in the middle of a decode.
const MLFeatureDescription& arrayOutput(const MLModelDescription& description, const std::string& name,
                                        const std::string& kind) {
    auto it = description.outputDescriptionsByName.find(name);
    if (it == description.outputDescriptionsByName.end() || it->second.type != MLFeatureType::multiArray)
        badParams(kind, "needs the array output \"" + name + "\"");
    return it->second;
}

void requireArrayInput(const MLModelDescription& description, const std::string& name, const std::string& kind) {
    auto it = description.inputDescriptionsByName.find(name);
    if (it == description.inputDescriptionsByName.end() || it->second.type != MLFeatureType::multiArray)
        badParams(kind, "needs the array input \"" + name + "\"");
}

// The reference points at an array held by the invocation's input, so it must not be kept beyond
// the run.
const MLMultiArray& inputArray(const Invocation& invocation, const std::string& name) {
    auto it = invocation.inputs.find(name);
    if (it == invocation.inputs.end() || !it->second.multiArrayValue())
        throw MLModelError(MLModelError::Kind::featureType, "Required input \"" + name + "\" was not given");
    return *it->second.multiArrayValue();
}

// Element i of a dense input, or 0 past its end.
double element(const MLMultiArray& array, int64_t i) { return i < array.count() ? array.valueAt(i) : 0.0; }

MLFeatureValue arrayValue(std::shared_ptr<MLMultiArray> array) {
    return MLFeatureValue::featureValueWithMultiArray(std::move(array));
}

class ParakeetDecoder : public Executor {
public:
    ParakeetDecoder(const json& params, const MLModelDescription& description) : blankId_(blankIdParam(params, kKind)) {
        for (const char* name : {"targets", "h_in", "c_in"}) requireArrayInput(description, name, kKind);
        for (const char* name : {"decoder", "h_out", "c_out"}) arrayOutput(description, name, kKind);
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        // An empty "targets" reads as 0 and so counts as token 0, not as the blank.
        const int fed = clampToInt32(element(inputArray(invocation, "targets"), 0));
        const MLMultiArray& hidden = inputArray(invocation, "h_in");
        const MLMultiArray& cell = inputArray(invocation, "c_in");
        const auto& decoderOutput = invocation.description.outputDescriptionsByName.at("decoder");
        auto projection =
            MLMultiArray::make(decoderOutput.multiArrayConstraint->shape, decoderOutput.multiArrayConstraint->dataType);
        // The shift by one leaves 0 free to mean the blank: token 0 is written as 1 and token 41
        // as 42. ParakeetJoint undoes it, so both sides must change together.
        if (projection->count() > 0) projection->setValue(int64_t{0}, fed == blankId_ ? 0.0 : double(fed) + 1.0);
        // The new states are float32 whatever type came in, and the counters go up from the
        // input's values. Starting from zeros, and with each output state fed back, the third run
        // leaves 3 in element 1 of "h_out" and in element 0 of "c_out". The size tests let shorter
        // states pass without a counter.
        auto newHidden = denseCopy(hidden, MLMultiArrayDataType::float32);
        if (newHidden->count() > 0) newHidden->setValue(int64_t{0}, fed);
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

class ParakeetJoint : public Executor {
public:
    ParakeetJoint(const json& params, const MLModelDescription& description) : blankId_(blankIdParam(params, kKind)) {
        for (const char* name : {"encoder_step", "decoder_step"}) requireArrayInput(description, name, kKind);
        for (const char* name : {"token_id", "token_prob", "duration"}) arrayOutput(description, name, kKind);
        // The top-K outputs are optional, but one that is declared must be an array. The table is
        // read even when neither is declared, so a malformed one still fails here.
        hasTopKIds_ = description.outputDescriptionsByName.contains("top_k_ids");
        hasTopKLogits_ = description.outputDescriptionsByName.contains("top_k_logits");
        if (hasTopKIds_) arrayOutput(description, "top_k_ids", kKind);
        if (hasTopKLogits_) arrayOutput(description, "top_k_logits", kKind);
        if (!params.is_object() || !params.contains("topK")) return;
        const json& table = params.at("topK");
        if (!table.is_object()) badParams(kKind, "\"topK\" must map tokens to lists");
        for (const auto& [token, entry] : table.items()) {
            TopK lists;
            int id = 0;
            // std::stoi stops at the first character that is no digit: "12x" gives 12 with 2 of 3
            // characters used, which the length test refuses. That throw and stoi's own, for text
            // without a number or one too large for int, end in the same parameter error.
            try {
                size_t used = 0;
                id = std::stoi(token, &used);
                if (used != token.size()) throw std::invalid_argument(token);
            } catch (const std::exception&) {
                badParams(kKind, "\"topK\" key \"" + token + "\" is not a token id");
            }
            if (!entry.is_object()) badParams(kKind, "\"topK\" entries must be objects");
            if (entry.contains("ids")) {
                // The list is created before the loop, so an empty list in the parameters stays
                // distinct from one left out: it yields an output of length 0, while a missing one
                // yields no output.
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
        const MLMultiArray& frame = inputArray(invocation, "encoder_step");
        const int fedPlusOne = clampToInt32(element(inputArray(invocation, "decoder_step"), 0));
        const int fed = fedPlusOne > 0 ? fedPlusOne - 1 : -1;  // -1: the blank, nothing fed
        const int tokenPlusOne = clampToInt32(element(frame, 0));
        const int runLeft = clampToInt32(element(frame, 1));
        const bool runStart = element(frame, 2) != 0;
        const double confidence = element(frame, 3);
        const int secondPlusOne = clampToInt32(element(frame, 4));
        // The duration class stops at 4: a run with 3 frames left gives 3, one with 9 left gives
        // 4.
        const int durationClass = std::min(runLeft, 4);

        // Blank with the run's duration class is the answer unless a case below replaces it, which
        // covers silence and a token already fed.
        int label = blankId_;
        int duration = durationClass;
        if (tokenPlusOne > 0) {
            const int token = tokenPlusOne - 1;
            // Take a frame with first token 5 and second token 9. With 3 fed, it answers 5 with
            // class 0; with 5 fed, it answers 9 with the run's class; with 9 fed, it answers the
            // blank with that class. The fed token alone tells these steps apart, so the caller
            // must feed each label before asking again.
            if (secondPlusOne > 0) {
                const int second = secondPlusOne - 1;
                if (fed == token) {
                    label = second;
                } else if (fed != second) {
                    label = token;
                    duration = 0;
                }
            } else if (runStart || fed != token) {
                label = token;
            }
        }

        std::map<std::string, MLFeatureValue> outputs;
        outputs["token_id"] = scalar(invocation, "token_id", label);
        outputs["token_prob"] = scalar(invocation, "token_prob", confidence);
        outputs["duration"] = scalar(invocation, "duration", duration);
        // The lookup uses the label answered, not the frame's token, so an entry under the blank's
        // id serves blank answers. Without an entry the top-K outputs are absent from the result.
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

    static MLFeatureValue scalar(const Invocation& invocation, const std::string& name, double value) {
        const auto& constraint = *invocation.description.outputDescriptionsByName.at(name).multiArrayConstraint;
        auto array = MLMultiArray::make(constraint.shape, constraint.dataType);
        // Each element gets the value, so a caller reads the same number at whatever index the
        // declared shape gives it.
        for (int64_t i = 0; i < array->count(); ++i) array->setValue(i, value);
        return arrayValue(std::move(array));
    }

    static MLFeatureValue list(const Invocation& invocation, const std::string& name,
                               const std::vector<double>& values) {
        const auto& constraint = *invocation.description.outputDescriptionsByName.at(name).multiArrayConstraint;
        // Only the element type comes from the description; the length is that of the scripted
        // list, which may differ from one token to the next.
        auto array = MLMultiArray::make({static_cast<int64_t>(values.size())}, constraint.dataType);
        for (size_t i = 0; i < values.size(); ++i) array->setValue(static_cast<int64_t>(i), values[i]);
        return arrayValue(std::move(array));
    }

    // This must equal the decoder's blank id. Otherwise a blank fed back would reach the joint as
    // an ordinary token instead of 0.
    int blankId_;
    bool hasTopKIds_ = false;
    bool hasTopKLogits_ = false;
    std::map<int, TopK> topK_;
};

template <class Kind>
ExecutorFactory factoryOf() {
    return [](const json& params, const MLModelDescription& description) -> std::unique_ptr<Executor> {
        return std::make_unique<Kind>(params, description);
    };
}

}  // namespace

// The keys repeat the kKind strings of the classes, which serve only error messages, so a kind
// renamed here must be renamed there too.
void registerParakeetExecutors(std::map<std::string, ExecutorFactory>& registry) {
    registry["parakeetDecoder"] = factoryOf<ParakeetDecoder>();
    registry["parakeetJoint"] = factoryOf<ParakeetJoint>();
}

}  // namespace coreml::standin
