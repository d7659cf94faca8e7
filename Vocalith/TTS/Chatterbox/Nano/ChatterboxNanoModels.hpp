#pragma once
// The loaded model set of Chatterbox Nano for one output capacity: the prefill, stateful decode,
// flow and vocoder models (the flow and vocoder pair sized by the capacity), the BPE tokenizer, the
// text and speech embedding tables and the shipped voice, with the folder they came from. load()
// makes sure every file is in the cache (the hub download when one is missing or incomplete, then
// the auxiliary files one by one), loads the four models on CPU and GPU and the auxiliary files
// with one repair attempt. Read-only once loaded.
#include "Vocalith/ModelSelection.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxTables.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoConstants.hpp"
#include "Vocalith/TTS/Chatterbox/Tokenizer/ChatterboxNanoTokenizer.hpp"
#include "platform/coreml/MLModel.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace vocalith {

struct ChatterboxNanoModels {
    // The width of the embedding rows and the key-value caches the models were exported with. The
    // shipped models fix these; a smaller set serves tests of the pipeline on small arrays.
    struct Layout {
        std::int64_t hiddenSize = ChatterboxNanoConstants::hiddenSize;
        std::int64_t layerCount = ChatterboxNanoConstants::layerCount;
        std::int64_t layerElements = ChatterboxNanoConstants::kvLayerElements;
    };

    std::shared_ptr<coreml::MLModel> prefill;
    std::shared_ptr<coreml::MLModel> decode;
    std::shared_ptr<coreml::MLModel> flow;
    std::shared_ptr<coreml::MLModel> vocoder;
    ChatterboxNanoOutputCapacity capacity = ChatterboxNanoOutputCapacity::standard;
    std::shared_ptr<const ChatterboxNanoTokenizer> tokenizer;
    ChatterboxTables::Nano tables;
    ChatterboxTables::Voice voice;
    std::filesystem::path repoDir;
    Layout layout;

    // `directory` is the folder holding "chatterbox-nano" (none: "Models" in the synthesis cache
    // folder, made when missing). `progressHandler` is called only while the hub downloads. Throws
    // the hub's errors (DownloadError; offline with files missing: networkDisabled), the registry's
    // invalid-URL error, AssetDownloader's errors, file errors, a bundle's MLModelError, and after
    // one repair the errors of the tables, voice and tokenizer (ChatterboxError malformedAsset and
    // what their readers throw).
    static ChatterboxNanoModels load(const std::optional<std::filesystem::path>& directory,
                                     ChatterboxNanoOutputCapacity capacity,
                                     const DownloadProgressHandler& progressHandler = {});
};

}  // namespace vocalith
