#pragma once
// The g2pW polyphone classifier: a BERT-style model that reads the sentence and, for one target
// character at a time, scores every reading label; only the catalogue's candidates of the
// character may win. Calls are serialised.
#include "Vocalith/Shared/Error.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphone.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace coreml {
class MLModel;
}

namespace vocalith {

struct MandarinG2pwModelErrorCases {
    enum class Case { missingOutput, shapeMismatch, signatureMismatch };
    struct MissingOutput {
        static constexpr Case errorCase = Case::missingOutput;
        std::string name;
    };
    struct ShapeMismatch {
        static constexpr Case errorCase = Case::shapeMismatch;
        std::string message;
    };
    struct SignatureMismatch {
        static constexpr Case errorCase = Case::signatureMismatch;
        std::string message;
    };
    using Payload = std::variant<MissingOutput, ShapeMismatch, SignatureMismatch>;
    static std::string describe(const Payload& payload);
};

class MandarinG2pwModelError : public CaseError<MandarinG2pwModelErrorCases> {
public:
    using CaseError::CaseError;
};

class MandarinG2pwModel {
public:
    using InferenceError = MandarinG2pwModelError;
    // The input names, in order; the output is "probs".
    static const std::vector<std::string>& inputs();
    // The most tokens of a sentence: three arrays of that many are made for each one. The real
    // model's BERT has 512 positions.
    static constexpr std::int64_t maxSequenceLength = 4 * MandarinBertTokenizer::defaultMaxLength;

    // The model's declared sequence length wins over maxLength. Throws signatureMismatch for a
    // missing feature, a label count unlike the catalogue's, a sequence length below 2 or
    // flexible (no room for the sentence's [CLS] and [SEP]), or a declared "input_ids" shape or a
    // maxLength of more than maxSequenceLength tokens.
    MandarinG2pwModel(std::shared_ptr<coreml::MLModel> model, MandarinBertTokenizer tokenizer,
                      MandarinPolyphoneCatalog catalog, int maxLength = MandarinBertTokenizer::defaultMaxLength);

    // Position to label for each target that could be classified; model errors end the call.
    std::map<int, std::string> disambiguate(const std::vector<std::string>& chars, const std::vector<int>& targets);

    const MandarinBertTokenizer& tokenizer() const { return tokenizer_; }
    const MandarinPolyphoneCatalog& catalog() const { return catalog_; }
    int maxLength() const { return maxLength_; }

private:
    std::mutex mutex_;
    std::shared_ptr<coreml::MLModel> model_;
    MandarinBertTokenizer tokenizer_;
    MandarinPolyphoneCatalog catalog_;
    int maxLength_;
};

}  // namespace vocalith
