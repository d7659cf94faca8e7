/*
 * Holds the per-language table behind Language and the message text behind the Cohere errors. A
 * Language is just an index: its code, English name and token id are read from the table row at
 * that position, and the prompt is built around that token id. The error factories wrap a message
 * in the payload type of their case, and a visitor turns a payload back into a prefixed sentence.
 */
#include "Vocalith/ASR/Cohere/CohereAsrConfig.hpp"

namespace vocalith {
namespace CohereAsrConfig {
namespace {

struct LanguageFacts {
    const char* rawValue;
    const char* englishName;
    int tokenId;
};

// Rows must stay in the order of Language::Value, since the enumerator is the index.
// Language::spanish is 3, so it reads row 3: "es", token 169. A row out of place would silently
// prompt for another language.
constexpr std::array<LanguageFacts, 14> kFacts{{
    {"en", "English", 62},
    {"fr", "French", 69},
    {"de", "German", 76},
    {"es", "Spanish", 169},
    {"it", "Italian", 97},
    {"pt", "Portuguese", 149},
    {"nl", "Dutch", 60},
    {"pl", "Polish", 148},
    {"el", "Greek", 77},
    {"ar", "Arabic", 28},
    {"ja", "Japanese", 98},
    {"zh", "Chinese", 50},
    {"vi", "Vietnamese", 194},
    {"ko", "Korean", 110},
}};

// No range check: the value must be one of the declared enumerators.
const LanguageFacts& factsOf(Language::Value value) { return kFacts[static_cast<std::size_t>(value)]; }

}  // namespace

// Compares the whole text with each code in turn, so "fr" matches while "FR" and "fr-CA" give
// nullopt.
std::optional<Language> Language::fromRawValue(std::string_view rawValue) {
    for (const Language language : allCases())
        if (rawValue == factsOf(language.value()).rawValue) return language;
    return std::nullopt;
}

const std::array<Language, 14>& Language::allCases() {
    static const std::array<Language, 14> cases{english, french, german, spanish,  italian, portuguese, dutch,
                                                polish,  greek,  arabic, japanese, chinese, vietnamese, korean};
    return cases;
}

std::string Language::rawValue() const { return factsOf(value_).rawValue; }
std::string Language::englishName() const { return factsOf(value_).englishName; }
int Language::tokenId() const { return factsOf(value_).tokenId; }

// The order is fixed and only the two language slots vary. French gives 13764, 7, 4, 16, 69, 69,
// 5, 9, 11, 13.
std::vector<int> Language::promptSequence() const {
    using namespace SpecialTokens;
    return {wordBoundary, startOfContext, startToken,  emoUndefined, tokenId(), tokenId(),
            pnc,          noitn,          notimestamp, nodiarize};
}

}  // namespace CohereAsrConfig

namespace {

// One overload per payload type: std::visit stops compiling if the variant gains a case without a
// message here.
struct DescribeCohereAsrError {
    std::string operator()(const CohereAsrError::ModelNotFound& c) const { return "Model not found: " + c.message; }
    std::string operator()(const CohereAsrError::EncodingFailed& c) const { return "Encoding failed: " + c.message; }
    std::string operator()(const CohereAsrError::DecodingFailed& c) const { return "Decoding failed: " + c.message; }
    std::string operator()(const CohereAsrError::InvalidInput& c) const { return "Invalid input: " + c.message; }
    std::string operator()(const CohereAsrError::GenerationFailed& c) const {
        return "Generation failed: " + c.message;
    }
};

}  // namespace

std::string CohereAsrErrorCases::describe(const Payload& payload) {
    return std::visit(DescribeCohereAsrError{}, payload);
}

CohereAsrError CohereAsrError::modelNotFound(std::string message) {
    return CohereAsrError(ModelNotFound{std::move(message)});
}
CohereAsrError CohereAsrError::encodingFailed(std::string message) {
    return CohereAsrError(EncodingFailed{std::move(message)});
}
CohereAsrError CohereAsrError::decodingFailed(std::string message) {
    return CohereAsrError(DecodingFailed{std::move(message)});
}
CohereAsrError CohereAsrError::invalidInput(std::string message) {
    return CohereAsrError(InvalidInput{std::move(message)});
}
CohereAsrError CohereAsrError::generationFailed(std::string message) {
    return CohereAsrError(GenerationFailed{std::move(message)});
}

}  // namespace vocalith
