#pragma once
// CUA-S1-FORMS: scores 2 to 32 option texts against a context text. Texts reach the model as raw
// UTF-8 bytes (each plus 1) in fixed-size slots: the context's first 224 bytes, each option's first
// 96; cuts fall at byte positions and may split a character. The answer is the option with the
// highest softmax probability over the logits of the options actually given, so an empty slot can
// never win. Scoring calls on one manager run one after another.
#include "Vocalith/Decision/CuaS1FormsError.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/net/URL.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// The encoded model input.
struct CuaS1FormsInput {
    std::vector<int32_t> contextIds;  // 224 entries: byte + 1, 0 where there is no byte
    std::vector<int32_t> optionIds;   // 32 slots of 96 entries
    std::vector<int32_t> optionMask;  // 32 entries: 1 for slots holding an option
    bool contextWasTruncated = false;
    std::vector<int> truncatedOptionIndices;  // ascending

    // Throws CuaS1FormsError: emptyContext, invalidOptionCount (outside 2…32), emptyOption (the first).
    CuaS1FormsInput(std::string_view context, const std::vector<std::string>& options);
};

// The checked model output, reduced to the live options.
struct CuaS1FormsOutput {
    int selectedIndex = 0;
    std::vector<float> logits;            // the live options' logits
    std::vector<float> probabilities;     // softmax of those
    std::vector<float> rawProbabilities;  // the model's own, for the live options

    // Throws CuaS1FormsError::invalidOutput for a wrong size, a non-finite value, a probability
    // outside [0, 1] or any probability on an empty slot.
    CuaS1FormsOutput(std::span<const float> logits, std::span<const float> rawProbabilities, int optionCount);
};

struct CuaS1FormsResult {
    int selectedIndex = 0;
    std::string selectedOption;
    std::vector<float> probabilities;
    std::vector<float> rawProbabilities;
    std::vector<float> logits;
    bool contextWasTruncated = false;
    std::vector<int> truncatedOptionIndices;
};

class CuaS1FormsManager {
public:
    static constexpr int contextByteLimit = 224;
    static constexpr int optionByteLimit = 96;
    static constexpr int maximumOptions = 32;
    // Element operations one prediction may take. The model is a byte-level encoder whose size is not
    // published; reckoned as a MiniLM-sized one (6 transformer layers of width 384, feed-forward 1536,
    // 1.8e6 multiply-adds a position and layer) over every position it is given, the context's 224
    // and the 32 options' 96 each (3,296), it takes 3.5e10 multiply-adds, and attention within the
    // context, within each option and from each option to the context 4.7e9: 4e10 in all. A hundred
    // times that; a smaller model needs less.
    static constexpr int64_t maxElementOperations = 4'000'000'000'000;

    // Checks the model against the contract: exactly the int32 inputs "context_ids" [1, 224],
    // "option_ids" [1, 32, 96], "option_mask" [1, 32]; float32 outputs "logits" and
    // "probabilities" [1, 32] (others allowed). Throws CuaS1FormsError::invalidModel.
    explicit CuaS1FormsManager(std::shared_ptr<coreml::MLModel> model);

    // Through the model hub into the given folder (default: the models folder under Application
    // Support). Hub and model errors pass through. Either way the model is loaded under
    // maxElementOperations.
    static std::unique_ptr<CuaS1FormsManager> load(const std::optional<std::filesystem::path>& cacheDirectory,
                                                   coreml::MLComputeUnits computeUnits,
                                                   const DownloadProgressHandler& progressHandler = {},
                                                   std::stop_token stop = {});
    // From a file URL of a compiled bundle (".mlmodelc") or a package (".mlpackage", compiled
    // first; the compiled output stays where the compiler put it). Throws
    // CuaS1FormsError::invalidModel for another URL; package, compiler and load errors pass through.
    static std::unique_ptr<CuaS1FormsManager> load(const platform::net::URL& from, coreml::MLComputeUnits computeUnits);

    // Throws the input's and output's CuaS1FormsError cases, the model's errors, and
    // platform::CancellationError when stopped before or while the model runs.
    CuaS1FormsResult score(std::string_view context, const std::vector<std::string>& options,
                           std::stop_token stop = {});

private:
    static void validateModel(const coreml::MLModelDescription& description);

    const std::shared_ptr<coreml::MLModel> model_;
    std::mutex mutex_;
};

}  // namespace vocalith
