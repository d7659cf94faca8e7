#pragma once
// The models both unified recognisers (streaming and offline) hold from one repository folder, and
// how they fetch and load them.
//
// Not synchronised: its owner serialises the calls.
#include "Vocalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace vocalith {

struct UnifiedModelSet {
    static constexpr const char* int8LoadFailure =
        "int8 unified encoder failed to load. On some A-series chips (A16 verified) it cannot build an execution "
        "plan on any compute unit even from an intact download \u2014 retry with encoderPrecision: .fp16 (issue "
        "#828). Underlying error: ";

    // Element operations one prediction of these models may take: the 0.6B-parameter encoder (24
    // layers of width 1024) over the offline recogniser's 15 s window, 188 encoder frames, is 1.1e11
    // multiply-adds in its layers' products, 4e9 in attention and 2e9 in its subsampling
    // convolutions, 1.2e11 in all (a streaming window of 96 frames half that): a hundred times that.
    static constexpr int64_t maxElementOperations = 12'000'000'000'000;

    std::shared_ptr<coreml::MLModel> encoder, decoder, jointDecision;
    std::shared_ptr<const Tokenizer> tokenizer;
    // The family's prompt id as the encoder's int32 [1] input; none when the family has no prompt.
    std::shared_ptr<coreml::MLMultiArray> promptId;
    std::unique_ptr<UnifiedRnntDecoder> rnntDecoder;

    // Loads `encoderFile`, the family's decoder and joint decision and its vocabulary from `from`, in
    // that order, each replacing the one held as soon as it is loaded, then the prompt and a new
    // decoder over the models. The decoder and joint run on the CPU only, the encoder with
    // `configuration`, except that an int8 encoder asked for all units gets the CPU and Neural
    // Engine; an int8 encoder that fails to load is logged (int8LoadFailure) before its error is
    // rethrown. Throws the model-loading and tokenizer errors.
    void load(const std::filesystem::path& from, const std::string& encoderFile, const UnifiedConfig& config,
              UnifiedEncoderPrecision precision, const coreml::MLModelConfiguration& configuration,
              const AppLogger& logger);
    // Lets every model go.
    void unload();

    // Downloads the family's repository below `to` (none: the models folder) as `variant` when any of
    // `encoderFile`, the decoder, the joint decision and the vocabulary is missing, then runs `load`
    // on the repository's folder, with the hub's one recovery.
    static void fetch(const UnifiedConfig& config, const std::string& encoderFile,
                      const std::optional<std::string>& variant, const std::optional<std::filesystem::path>& to,
                      const DownloadProgressHandler& progressHandler, std::stop_token stop,
                      const std::function<void(const std::filesystem::path&)>& load);
};

}  // namespace vocalith
