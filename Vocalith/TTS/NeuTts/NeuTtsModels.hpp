#pragma once
// The NeuTTS model set: the prefill, decode and codec bundles, the tokenizer and the folder whose
// "samples/" hold the four speaker references. load() makes sure every file is complete on disk
// (one hub download pass, then the missing references), then loads the set.
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.hpp"
#include "platform/coreml/MLModel.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vocalith {

struct NeuTtsModels {
    std::shared_ptr<coreml::MLModel> prefill;  // all compute units
    std::shared_ptr<coreml::MLModel> decode;   // CPU and GPU
    std::shared_ptr<coreml::MLModel> codec;    // CPU and Neural Engine
    std::shared_ptr<const NeuTtsBpeTokenizer> tokenizer;
    std::filesystem::path repoDir;

    static const AppLogger& logger();  // "NeuTtsModels"

    // The files the set needs, relative to repoDir: the three bundles, "tokenizer.json" and
    // "samples/<speaker>.json" for each speaker.
    static std::vector<std::string> neededFiles();

    // `directory` is the base folder (absent: "Models" in the synthesis cache folder, made when
    // missing); repoDir is base/"neutts-2e". A file counts as present when complete (a bundle
    // with its data and no ".partial"). With anything missing: the hub download of the
    // repository into the base folder with `progressHandler`, then each missing reference from
    // <hub>/<repository after overrides>/resolve/main/samples/<speaker>.json, written atomically
    // and only inside the base folder. Every error passes unchanged: the hub's DownloadError,
    // ModelRegistry::Error invalidURL, AssetDownloader::Error and URLError of a reference,
    // filesystem_error (also for a reference that would land outside the base folder),
    // MLModelError of a bundle, the tokenizer's errors. References fetched before a failure stay.
    static NeuTtsModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                             const DownloadProgressHandler& progressHandler = {});
};

}  // namespace vocalith
