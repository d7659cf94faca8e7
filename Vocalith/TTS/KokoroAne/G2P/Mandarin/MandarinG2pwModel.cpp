/*
 * Runs the model once for each target character and returns the label of its best-scoring
 * candidate. The constructor checks feature names, label count and sequence length up front, so
 * that disambiguate can shape its arrays from maxLength_ and the catalogue alone. The three
 * sentence arrays are built once per call and shared by its predictions; the mask, character id
 * and position are made anew for each target. Targets that cannot be looked up are skipped, while
 * a missing output throws and discards the results gathered so far.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"

#include "Vocalith/Shared/CheckedSize.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vocalith {
namespace {

using G2pwCases = MandarinG2pwModelErrorCases;

// Marked noreturn because callers go on to use a value, such as a found iterator, straight after
// the guard that calls this.
[[noreturn]] void g2pwSignature(const std::string& message) {
    throw MandarinG2pwModelError(G2pwCases::SignatureMismatch{message});
}

// Gives "[1, 512]" for {1, 512} and "[]" for an empty shape.
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

template <class T>
coreml::MLFeatureValue g2pwArray(const std::vector<T>& values, std::vector<std::int64_t> shape,
                                 coreml::MLMultiArrayDataType type) {
    // No shape beyond the values it is made of passes.
    const auto count = static_cast<std::int64_t>(values.size());
    // Refuses a shape larger than the data before anything is allocated. With 512 values, {1, 600}
    // fails here, while {1, 500} passes and is caught by the equality test below.
    const auto product = checkedSize(shape, std::max<std::int64_t>(count, 1), [&] {
        return MandarinG2pwModelError(G2pwCases::ShapeMismatch{"shape " + shapeText(shape) + " holds more than the " +
                                                               std::to_string(count) + " elements given"});
    });
    if (product != count)
        throw MandarinG2pwModelError(G2pwCases::ShapeMismatch{"expected " + std::to_string(product) +
                                                              " elements for shape " + shapeText(shape) + ", got " +
                                                              std::to_string(values.size())});
    auto array = coreml::MLMultiArray::make(std::move(shape), type);
    // The values travel as double, which holds 32-bit integers and floats exactly.
    for (std::size_t i = 0; i < values.size(); ++i)
        array->setValue(static_cast<std::int64_t>(i), static_cast<double>(values[i]));
    return coreml::MLFeatureValue::featureValueWithMultiArray(std::move(array));
}

// The declared sequence length, when the model declares one.
std::optional<int> validateG2pw(const coreml::MLModel& model, std::size_t labelCount) {
    const auto& description = model.modelDescription();
    for (const auto& name : MandarinG2pwModel::inputs())
        if (!description.inputDescriptionsByName.contains(name)) g2pwSignature("missing input '" + name + "'");
    const auto probs = description.outputDescriptionsByName.find("probs");
    if (probs == description.outputDescriptionsByName.end()) g2pwSignature("missing output 'probs'");
    // The label count is the last dimension and can be compared only when the model declares a
    // shape. It has to match because candidate ids index both the mask and the scores.
    if (const auto& constraint = probs->second.multiArrayConstraint; constraint && !constraint->shape.empty()) {
        const auto labels = constraint->shape.back();
        if (labels != static_cast<std::int64_t>(labelCount))
            g2pwSignature("model emits " + std::to_string(labels) + " labels but POLYPHONIC_CHARS.txt defines " +
                          std::to_string(labelCount));
    }
    // at() finds the entry, since the loop above has already required every input name.
    const auto& ids = description.inputDescriptionsByName.at("input_ids").multiArrayConstraint;
    // With no declared shape, the length given to the constructor stands.
    if (!ids || ids->shape.empty()) return std::nullopt;
    // A flexible or too short sequence leaves no room for the sentence between [CLS] and [SEP].
    if (ids->shapeConstraint.type != coreml::MLMultiArrayShapeConstraintType::unspecified)
        g2pwSignature("input 'input_ids' has a flexible sequence length");
    const auto length = ids->shape.back();
    if (length < 2)
        g2pwSignature("input 'input_ids' has sequence length " + std::to_string(length) + ", expected at least 2");
    // The limit applies to the product of all dimensions, so a batch dimension counts too: {2,
    // 512} is 1024 tokens.
    checkedSize(ids->shape, MandarinG2pwModel::maxSequenceLength, [&] {
        return MandarinG2pwModelError(G2pwCases::SignatureMismatch{
            "input 'input_ids' has shape " + shapeText(ids->shape) + ", expected at most " +
            std::to_string(MandarinG2pwModel::maxSequenceLength) + " tokens"});
    });
    return static_cast<int>(length);
}

}  // namespace

// A new error case needs its own branch before the last line, where std::get throws
// std::bad_variant_access for any other alternative.
std::string MandarinG2pwModelErrorCases::describe(const Payload& payload) {
    if (const auto* missing = std::get_if<MissingOutput>(&payload))
        return "g2pW model output '" + missing->name + "' is missing";
    if (const auto* shape = std::get_if<ShapeMismatch>(&payload)) return "g2pW shape mismatch: " + shape->message;
    return "g2pW model signature mismatch: " + std::get<SignatureMismatch>(payload).message;
}

// disambiguate spells the same names out in its feature dictionary, so a change here must be made
// there as well.
const std::vector<std::string>& MandarinG2pwModel::inputs() {
    static const std::vector<std::string> names{"input_ids",    "attention_mask", "token_type_ids",
                                                "phoneme_mask", "char_ids",       "position_ids"};
    return names;
}

// The model must not be null, as it is dereferenced at once. The body reads the members because
// the parameters have been moved from.
MandarinG2pwModel::MandarinG2pwModel(std::shared_ptr<coreml::MLModel> model, MandarinBertTokenizer tokenizer,
                                     MandarinPolyphoneCatalog catalog, int maxLength)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)), catalog_(std::move(catalog)), maxLength_(maxLength) {
    if (const auto declared = validateG2pw(*model_, catalog_.labels.size())) maxLength_ = *declared;
    // Repeats the lower bound for the caller's own maxLength, which validateG2pw never sees.
    if (maxLength_ < 2) g2pwSignature("sequence length " + std::to_string(maxLength_) + " is below 2");
    checkedSize({maxLength_}, maxSequenceLength, [this] {
        return MandarinG2pwModelError(G2pwCases::SignatureMismatch{"sequence length " + std::to_string(maxLength_) +
                                                                   " is above " + std::to_string(maxSequenceLength)});
    });
}

// The keys of the result are the target positions themselves. A repeated target is predicted again
// and writes to the same key.
std::map<int, std::string> MandarinG2pwModel::disambiguate(const std::vector<std::string>& chars,
                                                           const std::vector<int>& targets) {
    std::map<int, std::string> result;
    if (targets.empty()) return result;
    // Held through tokenising and every prediction, so a second caller waits for the whole
    // sentence and not just for one target.
    const std::lock_guard lock(mutex_);
    const auto encoded = tokenizer_.encode(chars, maxLength_);
    using Type = coreml::MLMultiArrayDataType;
    // g2pwArray throws ShapeMismatch unless the tokenizer returned exactly maxLength_ values for
    // each of the three arrays.
    const std::vector<std::int64_t> sentenceShape{1, maxLength_};
    const auto inputIds = g2pwArray(encoded.inputIds, sentenceShape, Type::int32);
    const auto attention = g2pwArray(encoded.attentionMask, sentenceShape, Type::int32);
    const auto tokenTypes = g2pwArray(encoded.tokenTypeIds, sentenceShape, Type::int32);
    const std::size_t labelCount = catalog_.labels.size();
    for (int t : targets) {
        // The sign is tested before the casts, as a negative position would turn into a huge
        // index. A character without an entry in tokenPositionForChar has no position to give the
        // model.
        if (t < 0 || static_cast<std::size_t>(t) >= chars.size() ||
            static_cast<std::size_t>(t) >= encoded.tokenPositionForChar.size())
            continue;
        const auto& character = chars[static_cast<std::size_t>(t)];
        const auto* candidates = catalog_.candidates(character);
        const auto index = catalog_.charIndex.find(character);
        // The model needs both a candidate list for the mask and a character id, so a character
        // lacking either is skipped.
        if (!candidates || candidates->empty() || index == catalog_.charIndex.end()) continue;
        // One slot per label, set to 1 for candidates: with 5 labels and candidates 1 and 3 the
        // mask is 0, 1, 0, 1, 0. Ids outside the label range are ignored.
        std::vector<float> mask(labelCount, 0.0f);
        for (int c : *candidates)
            if (c >= 0 && static_cast<std::size_t>(c) < labelCount) mask[static_cast<std::size_t>(c)] = 1.0f;
        const auto output = model_->prediction(coreml::MLDictionaryFeatureProvider(
            {{"input_ids", inputIds},
             {"attention_mask", attention},
             {"token_type_ids", tokenTypes},
             {"phoneme_mask", g2pwArray(mask, {1, static_cast<std::int64_t>(labelCount)}, Type::float32)},
             {"char_ids", g2pwArray(std::vector<std::int32_t>{index->second}, {1}, Type::int32)},
             {"position_ids",
              g2pwArray(std::vector<std::int32_t>{encoded.tokenPositionForChar[static_cast<std::size_t>(t)]}, {1},
                        Type::int32)}}));
        const auto value = output ? output->featureValue("probs") : std::nullopt;
        // Throws out of the whole call, so labels already found for earlier targets are not
        // returned.
        if (!value || !value->multiArrayValue()) throw MandarinG2pwModelError(G2pwCases::MissingOutput{"probs"});
        const auto& probs = *value->multiArrayValue();
        // Scores of any element type, read as float in storage order.
        std::vector<float> scores(static_cast<std::size_t>(probs.count()));
        for (std::int64_t i = 0; i < probs.count(); ++i)
            scores[static_cast<std::size_t>(i)] = static_cast<float>(probs.valueAt(i));
        // The first candidate wins if none has a usable score, that is, if each id is out of range
        // or each score is NaN.
        int winner = candidates->front();
        float best = -std::numeric_limits<float>::infinity();
        for (int c : *candidates) {
            if (c < 0 || static_cast<std::size_t>(c) >= scores.size()) continue;
            // The strict comparison keeps the earlier candidate on a tie and rejects NaN.
            // Candidates 4, 7 and 9 scoring 0.2, 0.7 and 0.7 give 7.
            if (scores[static_cast<std::size_t>(c)] > best) {
                best = scores[static_cast<std::size_t>(c)];
                winner = c;
            }
        }
        // A winner without a label adds no entry, and phonemize then keeps the dictionary reading.
        if (const auto label = catalog_.bopomofo(winner)) result[t] = *label;
    }
    return result;
}

}  // namespace vocalith
