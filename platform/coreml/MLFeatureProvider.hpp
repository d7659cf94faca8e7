#pragma once
// Named feature values, as models take their inputs and give their outputs.
#include "platform/coreml/MLFeatureValue.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>

namespace coreml {

class MLFeatureProvider {
public:
    virtual ~MLFeatureProvider() = default;
    virtual std::set<std::string> featureNames() const = 0;
    // The value under this name, or none.
    virtual std::optional<MLFeatureValue> featureValue(const std::string& name) const = 0;
};

class MLDictionaryFeatureProvider : public MLFeatureProvider {
public:
    explicit MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> dictionary)
        : dictionary_(std::move(dictionary)) {}

    std::set<std::string> featureNames() const override;
    std::optional<MLFeatureValue> featureValue(const std::string& name) const override;
    const std::map<std::string, MLFeatureValue>& dictionary() const { return dictionary_; }

protected:
    // For a provider that hands its entries on when it goes (MLModel's results).
    std::map<std::string, MLFeatureValue>& entries() { return dictionary_; }

private:
    std::map<std::string, MLFeatureValue> dictionary_;
};

}  // namespace coreml
