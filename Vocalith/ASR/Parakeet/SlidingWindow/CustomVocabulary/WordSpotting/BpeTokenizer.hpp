#pragma once
// A byte-pair-style tokenizer over characters, read from a "tokenizer.json" of type "BPE": text is
// lower-cased, put in Form KC, spaces become "▁" word-boundary marks, and adjacent pieces merge by
// rule rank until no rule applies. Immutable after loading; shareable between threads.
#include "Vocalith/Shared/Error.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace vocalith {

struct BpeTokenizerErrorCases {
    enum class Case { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };

    struct FileNotFound {
        static constexpr Case errorCase = Case::fileNotFound;
        std::filesystem::path url;
    };
    struct InvalidJSON {
        static constexpr Case errorCase = Case::invalidJSON;
        std::string message;
    };
    struct MissingField {
        static constexpr Case errorCase = Case::missingField;
        std::string field;
    };
    struct UnsupportedTokenizerType {
        static constexpr Case errorCase = Case::unsupportedTokenizerType;
        std::string type;
    };

    using Payload = std::variant<FileNotFound, InvalidJSON, MissingField, UnsupportedTokenizerType>;
    static std::string describe(const Payload& payload);
};

class BpeTokenizerError : public CaseError<BpeTokenizerErrorCases> {
public:
    using CaseError::CaseError;
    static BpeTokenizerError fileNotFound(std::filesystem::path url);
    static BpeTokenizerError invalidJSON(std::string message);
    static BpeTokenizerError missingField(std::string field);
    static BpeTokenizerError unsupportedTokenizerType(std::string type);
};

class BpeTokenizer {
public:
    using Error = BpeTokenizerError;

    // Reads folder/"tokenizer.json". Throws BpeTokenizerError, CocoaFileError for a file that
    // cannot be read or is beyond the hub reader's caps of a tokenizer, nlohmann::json::parse_error
    // for text that is not JSON.
    static std::shared_ptr<const BpeTokenizer> load(const std::filesystem::path& folder);

    // Token ids of the text; `addSpecialTokens` has no effect. Pieces that map to nothing (no
    // added token, vocabulary entry or "<unk>") are dropped. Never fails.
    std::vector<int> encode(std::string_view text, bool addSpecialTokens = false,
                            bool prependWordBoundary = false) const;

    // Keyed by the pieces' Form C, so look-ups see canonically equivalent pieces as one.
    const std::unordered_map<std::string, int>& vocab() const { return vocab_; }
    const std::vector<std::pair<std::string, std::string>>& merges() const { return merges_; }
    const std::unordered_map<std::string, int>& addedTokens() const { return addedTokens_; }

    // The merge rule of one "merges" entry ("left right", split at the first space after a
    // non-empty left part), or none.
    static std::optional<std::pair<std::string, std::string>> parseMergeRule(std::string_view entry);

    BpeTokenizer(std::unordered_map<std::string, int> vocab, std::vector<std::pair<std::string, std::string>> merges,
                 std::unordered_map<std::string, int> addedTokens);

private:
    struct PairHash {
        size_t operator()(const std::pair<std::string, std::string>& p) const noexcept;
    };

    std::optional<int> idOf(const std::string& piece) const;

    std::unordered_map<std::string, int> vocab_;
    std::vector<std::pair<std::string, std::string>> merges_;
    std::unordered_map<std::string, int> addedTokens_;
    // Form C of each rule's parts to the rule's first index.
    std::unordered_map<std::pair<std::string, std::string>, size_t, PairHash> ranks_;
};

}  // namespace vocalith
