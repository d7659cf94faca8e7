#pragma once
// An installed vocabulary with the tables drawn from it: made once when the vocabulary is
// installed and shared, never changed, by every call that began while it was installed. A call
// keeps the one it started with even when another is installed meanwhile.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace vocalith {

struct TokenVocabulary {
    std::unordered_map<int, std::string> pieces;
    // ChunkProcessor::spliceSafeTokenIds and ::caseVariantCanonicalIds of the pieces.
    std::optional<std::set<int64_t>> spliceSafeTokenIds;
    std::optional<std::unordered_map<int64_t, int64_t>> caseVariantCanonicalIds;

    static std::shared_ptr<const TokenVocabulary> make(std::unordered_map<int, std::string> pieces);
    // The one empty vocabulary every engine starts with.
    static const std::shared_ptr<const TokenVocabulary>& empty();
};

}  // namespace vocalith
