#pragma once
#include "platform/coreml/MLMultiArray.hpp"

#include <map>
#include <memory>
#include <stop_token>
#include <string>

namespace coreml {

struct MLPredictionOptions {
    // Arrays the prediction writes the named outputs into; the result holds these same objects.
    std::map<std::string, std::shared_ptr<MLMultiArray>> outputBackings;
    // A stop requested before or while the prediction runs ends it within one op (a program looks
    // before each op and each loop iteration): it fails with MLModelError::Kind::predictionCancelled
    // and changes no state.
    std::stop_token stop;
};

}  // namespace coreml
