#pragma once
// The CTC model's tokenizer: one BpeTokenizer read from a CTC model folder, and the encodings that
// vocabulary terms get (with a leading word boundary, without one, or both). Immutable; shareable.
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"
#include "Vocalith/Shared/Error.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vocalith {

struct CtcTokenizerErrorCases {
    enum class Case { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };

    struct TokenizerNotFound {
        static constexpr Case errorCase = Case::tokenizerNotFound;
        std::filesystem::path url;
    };
    struct MissingFile {
        static constexpr Case errorCase = Case::missingFile;
        std::string name;
        std::filesystem::path folder;
    };
    struct InitializationFailed {
        static constexpr Case errorCase = Case::initializationFailed;
        std::exception_ptr underlying;
    };
    struct ApplicationSupportNotFound {
        static constexpr Case errorCase = Case::applicationSupportNotFound;
    };

    using Payload = std::variant<TokenizerNotFound, MissingFile, InitializationFailed, ApplicationSupportNotFound>;
    static std::string describe(const Payload& payload);
};

class CtcTokenizerError : public CaseError<CtcTokenizerErrorCases> {
public:
    using CaseError::CaseError;
    static CtcTokenizerError tokenizerNotFound(std::filesystem::path url);
    static CtcTokenizerError missingFile(std::string name, std::filesystem::path folder);
    static CtcTokenizerError initializationFailed(std::exception_ptr underlying);
    static CtcTokenizerError applicationSupportNotFound();
};

class CtcTokenizer {
public:
    using Error = CtcTokenizerError;

    // The 110M variant's folder, "parakeet-ctc-110m-coreml" under the models root. Throws
    // CtcTokenizerError::applicationSupportNotFound when there is no Application Support folder.
    static std::filesystem::path getCtcModelDirectory();
    // From the 110M variant's folder under the models root, whatever variant the caller uses:
    // callers of another variant pass its folder to load(from:).
    static std::shared_ptr<const CtcTokenizer> load();
    // Throws CtcTokenizerError: tokenizerNotFound when folder/"tokenizer.json" does not exist,
    // initializationFailed around every failure of reading it.
    static std::shared_ptr<const CtcTokenizer> load(const std::filesystem::path& folder);

    std::vector<int> encode(std::string_view text) const;
    std::vector<int> encodeWithoutBoundary(std::string_view text) const;
    // encode's ids, followed by encodeWithoutBoundary's when they differ.
    std::vector<std::vector<int>> encodeVariants(std::string_view text) const;

    const BpeTokenizer& bpeTokenizer() const { return *bpeTokenizer_; }

    explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpeTokenizer) : bpeTokenizer_(std::move(bpeTokenizer)) {}

private:
    std::shared_ptr<const BpeTokenizer> bpeTokenizer_;
};

}  // namespace vocalith
