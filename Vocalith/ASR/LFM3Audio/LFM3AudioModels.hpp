#pragma once
// The loaded model set of the audio language model: pack configuration, token embedding table,
// tokenizer location, backbone stages and head, and the audio encoder's functions. Backbone
// functions only live transcription uses are left to load on first use.
#include "Vocalith/ASR/LFM3Audio/LFM3AudioBackbone.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioConfig.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioLanguageModel.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioPackConfig.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vocalith {

struct LFM3AudioSpeechModels;

// One compute-unit choice per model component.
struct LFM3AudioComputeUnits {
    coreml::MLComputeUnits languageModel = coreml::MLComputeUnits::cpuAndGPU;
    coreml::MLComputeUnits offlineEncoder = coreml::MLComputeUnits::cpuAndGPU;
    coreml::MLComputeUnits liveEncoder = coreml::MLComputeUnits::cpuAndNeuralEngine;
    coreml::MLComputeUnits depthDecoder = coreml::MLComputeUnits::cpuAndGPU;
    coreml::MLComputeUnits codec = coreml::MLComputeUnits::cpuAndNeuralEngine;

    static LFM3AudioComputeUnits defaults() { return {}; }
};

struct LFM3AudioModels {
    // Below this many free bytes a failed load is blamed on the disk, and the first load warns.
    static constexpr std::int64_t lowDiskBytes = 30'000'000'000;

    struct LanguageModel {
        std::map<std::string, LFM3AudioStageModel> stages;  // by "<stage index>:<function>"
        std::shared_ptr<coreml::MLModel> head;
    };

    LFM3AudioBackend backend = LFM3AudioBackend::coreML;
    bool includesSpeech = false;
    LFM3AudioPackConfig config;
    LFM3AudioEmbeddingTable embedding;
    std::filesystem::path tokenizerURL;
    LanguageModel languageModel;
    std::map<std::int64_t, std::shared_ptr<coreml::MLModel>> encoder;  // by audio rows per call
    std::shared_ptr<const LFM3AudioSpeechModels> speech;               // only when loaded with speech

    // Fetches the set through the model hub into the models root and loads it. A load that fails
    // with less than lowDiskBytes free becomes LFM3AudioError lowDiskSpace (keeping the files),
    // except a bundle this platform cannot run (MLModelError backendUnavailable), which passes.
    static LFM3AudioModels downloadAndLoad(
        LFM3AudioBackend backend = LFM3AudioBackend::coreML, bool includeSpeech = false,
        const LFM3AudioComputeUnits& computeUnits = LFM3AudioComputeUnits::defaults(),
        const DownloadProgressHandler& progressHandler = {},
        const std::optional<std::filesystem::path>& root = std::nullopt);
    // Loads the set from a model folder. Throws LFM3AudioError: unsupportedPlatform (Core AI),
    // modelNotFound for a missing pack, tokenizer, table or model, invalidModel for a malformed pack
    // or "embedding shape"; model load errors pass through.
    static LFM3AudioModels load(const std::filesystem::path& folder,
                                LFM3AudioBackend backend = LFM3AudioBackend::coreML,
                                const std::optional<std::filesystem::path>& coreAIDirectory = std::nullopt,
                                bool includeSpeech = false,
                                const LFM3AudioComputeUnits& computeUnits = LFM3AudioComputeUnits::defaults());
    // "coreml/<name>.mlmodelc" of the folder, compiled from "coreml/<name>.mlpackage" when only that
    // is there. Throws LFM3AudioError modelNotFound ("coreml/<name>.mlmodelc") when neither is.
    static std::shared_ptr<coreml::MLModel> loadModel(const std::string& name, const std::filesystem::path& folder,
                                                      const std::optional<std::string>& function,
                                                      coreml::MLComputeUnits units);
    static void clearCoreAICache(const std::optional<std::filesystem::path>& coreAIDirectory) { (void)coreAIDirectory; }
};

}  // namespace vocalith
