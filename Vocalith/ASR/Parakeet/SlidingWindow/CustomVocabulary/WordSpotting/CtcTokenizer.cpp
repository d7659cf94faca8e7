/*
 * Locates a CTC model folder, reads its tokenizer through BpeTokenizer and turns text into token
 * ids. Both load overloads end in the one that takes a folder, which reports failures as
 * CtcTokenizerError. The encoding methods then share the one loaded tokenizer and differ only in
 * the boundary flag they pass to it.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"

#include "Vocalith/Shared/Download/DomainError.hpp"
#include "platform/host/Folders.hpp"

namespace vocalith {
namespace {

// Needs one overload for each alternative of Payload: std::visit does not compile when a new error
// case lacks one.
struct DescribeCtcTokenizerError {
    std::string operator()(const CtcTokenizerError::TokenizerNotFound& c) const {
        return "tokenizer.json not found at " + c.url.string();
    }
    std::string operator()(const CtcTokenizerError::MissingFile& c) const {
        return "Missing required file '" + c.name + "' in " + c.folder.string();
    }
    std::string operator()(const CtcTokenizerError::InitializationFailed& c) const {
        return "Failed to initialize HuggingFace tokenizer: " + localizedDescription(c.underlying);
    }
    std::string operator()(const CtcTokenizerError::ApplicationSupportNotFound&) const {
        return "Application Support directory not found";
    }
};

}  // namespace

std::string CtcTokenizerErrorCases::describe(const Payload& payload) {
    return std::visit(DescribeCtcTokenizerError{}, payload);
}

CtcTokenizerError CtcTokenizerError::tokenizerNotFound(std::filesystem::path url) {
    return CtcTokenizerError(TokenizerNotFound{std::move(url)});
}
CtcTokenizerError CtcTokenizerError::missingFile(std::string name, std::filesystem::path folder) {
    return CtcTokenizerError(MissingFile{std::move(name), std::move(folder)});
}
CtcTokenizerError CtcTokenizerError::initializationFailed(std::exception_ptr underlying) {
    return CtcTokenizerError(InitializationFailed{std::move(underlying)});
}
CtcTokenizerError CtcTokenizerError::applicationSupportNotFound() {
    return CtcTokenizerError(ApplicationSupportNotFound{});
}

std::filesystem::path CtcTokenizer::getCtcModelDirectory() {
    const auto support = platform::applicationSupportDirectory();
    if (support.empty()) throw CtcTokenizerError::applicationSupportNotFound();
    return support / "Vocalith" / "Models" / "parakeet-ctc-110m-coreml";
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load() { return load(getCtcModelDirectory()); }

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load(const std::filesystem::path& folder) {
    const auto file = folder / "tokenizer.json";
    // With an error_code, exists() returns false instead of throwing, so a folder that cannot be
    // examined is also reported as tokenizerNotFound.
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) throw CtcTokenizerError::tokenizerNotFound(file);
    try {
        return std::make_shared<const CtcTokenizer>(BpeTokenizer::load(folder));
    } catch (...) {
        // Keeps the original exception as the underlying error, so describe can still append its
        // text.
        throw CtcTokenizerError::initializationFailed(std::current_exception());
    }
}

std::vector<int> CtcTokenizer::encode(std::string_view text) const { return bpeTokenizer_->encode(text, false, true); }

std::vector<int> CtcTokenizer::encodeWithoutBoundary(std::string_view text) const {
    return bpeTokenizer_->encode(text, false, false);
}

std::vector<std::vector<int>> CtcTokenizer::encodeVariants(std::string_view text) const {
    // Equal encodings collapse into one entry, so callers never get duplicates. For example, ids
    // {7, 3} with the boundary and {3} without it give {{7, 3}, {3}}, while {3} from both gives
    // {{3}}. The bounded form comes first.
    auto bounded = encode(text);
    auto bare = encodeWithoutBoundary(text);
    if (bounded == bare) return {std::move(bounded)};
    return {std::move(bounded), std::move(bare)};
}

}  // namespace vocalith
