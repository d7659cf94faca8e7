#pragma once
// The inputs of the polyphone classifier: the character tokenizer of its BERT vocabulary and the
// catalogue of polyphonic characters with their candidate reading labels.
#include "Vocalith/Shared/Error.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyin.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vocalith {

struct MandarinBertTokenizerErrorCases {
    enum class Case { missingSpecialToken, emptyVocab };
    struct MissingSpecialToken {
        static constexpr Case errorCase = Case::missingSpecialToken;
        std::string token;
    };
    struct EmptyVocab {
        static constexpr Case errorCase = Case::emptyVocab;
        std::filesystem::path location;
    };
    using Payload = std::variant<MissingSpecialToken, EmptyVocab>;
    static std::string describe(const Payload& payload);
};

class MandarinBertTokenizerError : public CaseError<MandarinBertTokenizerErrorCases> {
public:
    using CaseError::CaseError;
};

struct MandarinBertTokenizer {
    using LoadError = MandarinBertTokenizerError;
    static constexpr int defaultMaxLength = 512;

    struct Encoded {
        std::vector<std::int32_t> inputIds;
        std::vector<std::int32_t> attentionMask;
        std::vector<std::int32_t> tokenTypeIds;
        std::vector<int> tokenPositionForChar;
        bool operator==(const Encoded&) const = default;
    };

    std::unordered_map<std::string, std::int32_t> vocab;
    std::int32_t clsId = 0, sepId = 0, padId = 0, unkId = 0;

    // Throws MandarinBertTokenizerError (missingSpecialToken) without [CLS], [SEP], [PAD] or [UNK].
    explicit MandarinBertTokenizer(std::unordered_map<std::string, std::int32_t> vocab);
    // One token per line, the line number its id; a CR ending a line is dropped. A file beyond the
    // cap of a vocabulary is refused unread (KokoroAneError.inputProcessingFailed).
    static MandarinBertTokenizer load(const std::filesystem::path& vocabFile);

    // Every character one token, no folding. maxLength below 2 is std::invalid_argument.
    Encoded encode(const std::vector<std::string>& chars, int maxLength) const;
};

struct MandarinPolyphoneCatalogErrorCases {
    enum class Case { malformed };
    struct Malformed {
        static constexpr Case errorCase = Case::malformed;
        std::string message;
    };
    using Payload = std::variant<Malformed>;
    static std::string describe(const Payload& payload);
};

class MandarinPolyphoneCatalogError : public CaseError<MandarinPolyphoneCatalogErrorCases> {
public:
    using CaseError::CaseError;
};

struct MandarinPolyphoneCatalog {
    using LoadError = MandarinPolyphoneCatalogError;

    // Sorted by Unicode scalar values; a label's index is its class number in the model's output,
    // a character's index its character id.
    std::vector<std::string> chars;
    std::vector<std::string> labels;
    std::unordered_map<std::string, std::vector<int>> candidatesByChar;  // label indices in file order
    std::unordered_map<std::string, int> charIndex;

    // Lines "<hanzi><tab or space><bopomofo label>"; throws MandarinPolyphoneCatalogError.
    explicit MandarinPolyphoneCatalog(std::string_view text);
    // A file beyond the cap of a catalogue is refused unread (KokoroAneError.inputProcessingFailed).
    static MandarinPolyphoneCatalog load(const std::filesystem::path& file);

    const std::vector<int>* candidates(const std::string& character) const;
    std::optional<std::string> bopomofo(int label) const;
    std::optional<std::string> bopomofoDigitForm(int label) const;
    // A bopomofo label with its tone as a final digit: ˊ ˇ ˋ ˙ become 2 3 4 5, no mark appends 1.
    static std::string toneDigitForm(std::string_view label);
};

}  // namespace vocalith
