/*
 * Answers name lookups from the provider's own map; names and values come out as copies, though a
 * copied array value still points to the same MLMultiArray.
 */
#include "platform/coreml/MLFeatureProvider.hpp"

namespace coreml {

std::set<std::string> MLDictionaryFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& entry : dictionary_) names.insert(entry.first);
    return names;
}

std::optional<MLFeatureValue> MLDictionaryFeatureProvider::featureValue(const std::string& name) const {
    const auto found = dictionary_.find(name);
    if (found == dictionary_.end()) return std::nullopt;
    return found->second;
}

}  // namespace coreml
