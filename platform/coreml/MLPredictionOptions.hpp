#pragma once
#include "platform/coreml/MLMultiArray.hpp"

#include <map>
#include <memory>
#include <string>

namespace coreml {

struct MLPredictionOptions {
    // Arrays the prediction writes the named outputs into; the result holds these same objects.
    std::map<std::string, std::shared_ptr<MLMultiArray>> outputBackings;
};

}  // namespace coreml
