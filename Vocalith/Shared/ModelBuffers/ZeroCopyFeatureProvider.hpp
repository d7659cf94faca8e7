#pragma once
// Feature providers over a fixed map of named values, so that one model's output array can be
// handed to the next model without a copy.
#include "platform/coreml/MLFeatureProvider.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vocalith {

class ZeroCopyFeatureProvider : public coreml::MLFeatureProvider {
public:
    explicit ZeroCopyFeatureProvider(std::map<std::string, coreml::MLFeatureValue> features)
        : features_(std::move(features)) {}

    std::set<std::string> featureNames() const override;
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

    // The source's output `outputName` under the name `to`; none when the source lacks it.
    static std::optional<ZeroCopyFeatureProvider> chain(const coreml::MLFeatureProvider& source,
                                                        const std::string& outputName, const std::string& to);

private:
    std::map<std::string, coreml::MLFeatureValue> features_;
};

class ZeroCopyDiarizerFeatureProvider : public coreml::MLFeatureProvider {
public:
    explicit ZeroCopyDiarizerFeatureProvider(std::map<std::string, coreml::MLFeatureValue> features)
        : features_(std::move(features)) {}

    std::set<std::string> featureNames() const override;
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

    // As ZeroCopyFeatureProvider::chain, added to `additionalFeatures` (replacing the same name).
    static std::optional<ZeroCopyDiarizerFeatureProvider> chain(
        const coreml::MLFeatureProvider& source, const std::string& outputName, const std::string& to,
        std::map<std::string, coreml::MLFeatureValue> additionalFeatures = {});

    // One provider with "waveform" and "mask" per pair, as many as the shorter list.
    static std::vector<ZeroCopyDiarizerFeatureProvider> batchProvider(
        const std::vector<std::shared_ptr<coreml::MLMultiArray>>& waveforms,
        const std::vector<std::shared_ptr<coreml::MLMultiArray>>& masks);

private:
    std::map<std::string, coreml::MLFeatureValue> features_;
};

}  // namespace vocalith
