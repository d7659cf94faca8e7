/*
 * Feeds one model's output to another under a new input name. Both providers answer name queries
 * from a map of feature values through the same two helpers. The chain factories look an output up
 * in a source provider and build a new provider around it, or return nothing when the name is
 * absent. The diarizer variant can add further inputs and build a provider for each waveform and
 * mask pair.
 */
#include "Vocalith/Shared/ModelBuffers/ZeroCopyFeatureProvider.hpp"

#include <algorithm>

namespace vocalith {
namespace {

std::set<std::string> namesOf(const std::map<std::string, coreml::MLFeatureValue>& features) {
    std::set<std::string> names;
    for (const auto& entry : features) names.insert(entry.first);
    return names;
}

std::optional<coreml::MLFeatureValue> lookup(const std::map<std::string, coreml::MLFeatureValue>& features,
                                             const std::string& name) {
    const auto found = features.find(name);
    if (found == features.end()) return std::nullopt;
    // Returns its own feature value, not a reference into the map.
    return found->second;
}

}  // namespace

std::set<std::string> ZeroCopyFeatureProvider::featureNames() const { return namesOf(features_); }

std::optional<coreml::MLFeatureValue> ZeroCopyFeatureProvider::featureValue(const std::string& name) const {
    return lookup(features_, name);
}

std::optional<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const coreml::MLFeatureProvider& source,
                                                                      const std::string& outputName,
                                                                      const std::string& to) {
    // Only the feature's presence is checked; its type is not, so a value that holds no array is
    // passed on too.
    auto value = source.featureValue(outputName);
    if (!value) return std::nullopt;
    return ZeroCopyFeatureProvider({{to, std::move(*value)}});
}

std::set<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const { return namesOf(features_); }

std::optional<coreml::MLFeatureValue> ZeroCopyDiarizerFeatureProvider::featureValue(const std::string& name) const {
    return lookup(features_, name);
}

std::optional<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const coreml::MLFeatureProvider& source, const std::string& outputName, const std::string& to,
    std::map<std::string, coreml::MLFeatureValue> additionalFeatures) {
    auto value = source.featureValue(outputName);
    if (!value) return std::nullopt;
    // Assigned after the extra features, so the chained output wins if they already contain that
    // name. The map was taken by value, and the caller's own copy does not change.
    additionalFeatures[to] = std::move(*value);
    return ZeroCopyDiarizerFeatureProvider(std::move(additionalFeatures));
}

std::vector<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<std::shared_ptr<coreml::MLMultiArray>>& waveforms,
    const std::vector<std::shared_ptr<coreml::MLMultiArray>>& masks) {
    // Pairs are matched by index and the longer list's tail is ignored: 5 waveforms and 3 masks
    // give 3 providers. An empty list gives none.
    const size_t n = std::min(waveforms.size(), masks.size());
    std::vector<ZeroCopyDiarizerFeatureProvider> providers;
    providers.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        providers.emplace_back(std::map<std::string, coreml::MLFeatureValue>{
            {"waveform", coreml::MLFeatureValue::featureValueWithMultiArray(waveforms[i])},
            {"mask", coreml::MLFeatureValue::featureValueWithMultiArray(masks[i])},
        });
    }
    return providers;
}

}  // namespace vocalith
