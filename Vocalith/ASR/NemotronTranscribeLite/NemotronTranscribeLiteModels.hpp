#pragma once
// Nemotron 3.5 Transcribe Lite: its fixed constants and its loaded model set. The model folder
// holds "coreml/lite_encoder_w48.mlmodelc" and "coreml/lite_ctc_head_w48.mlmodelc" (or their
// ".mlpackage" sources, compiled at every load), "assets/vocab.json" (a JSON array of 23862 pieces)
// and the float tables "assets/mel_window.bin" (400 values) and "assets/mel_filterbank.bin"
// (128 rows of 257), headerless little-endian floats.
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "platform/coreml/MLModel.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace vocalith {

namespace NemotronTranscribeLiteConfig {
inline constexpr int sampleRate = 16000;
inline constexpr int hopLength = 160;
inline constexpr int nFFT = 512;
inline constexpr int winLength = 400;
inline constexpr int nMels = 128;
inline constexpr int stack = 8;
inline constexpr int coreMelFrames = 4000;
inline constexpr int contextMelFrames = 400;
inline constexpr int windowMelFrames = 4800;
inline constexpr int coreEncoderFrames = 500;
inline constexpr int contextEncoderFrames = 50;
inline constexpr int windowEncoderFrames = 600;
inline constexpr int encoderChannels = 1280;
inline constexpr double encoderFrameSeconds = 0.08;
inline constexpr double ctcFrameSeconds = 0.04;
inline constexpr int blankId = 23862;
inline constexpr std::string_view wordStart = "\u2581";
inline constexpr float speakerActivityThreshold = 0.5f;
inline constexpr int minSpeakerFrames = 25;
inline constexpr int speakerSearchFrames = 12;
// Element operations one prediction may take: the encoder (width 1,280, under 1e9 parameters) over
// a window of 4,800 mel frames, 600 encoder frames, is under 6e11 multiply-adds in its layers'
// products and 5e10 in attention, 7e11 in all: a hundred times that.
inline constexpr std::int64_t maxElementOperations = 70'000'000'000'000;
}  // namespace NemotronTranscribeLiteConfig

struct NemotronTranscribeLiteModels {
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<coreml::MLModel> ctcHead;
    std::vector<std::string> vocabulary;  // 23862 pieces; the index is the token id
    std::vector<float> melWindow;         // 400
    std::vector<float> melFilterbank;     // 128 × 257, row after row

    // Fetches what is missing into the models folder, loads, and on a load failure purges and tries
    // once more. ASRError::unsupportedPlatform before platform 15 (nothing is fetched); hub and
    // load errors pass through.
    static NemotronTranscribeLiteModels downloadAndLoad(coreml::MLComputeUnits computeUnits,
                                                        const DownloadProgressHandler& progressHandler = {},
                                                        std::stop_token stop = {});
    // From an existing model folder; no network. ASRError::processingFailed for a missing model,
    // a malformed vocabulary or table, or tables and vocabulary of the wrong sizes; file, JSON and
    // model errors pass through.
    static NemotronTranscribeLiteModels load(const std::filesystem::path& folder, coreml::MLComputeUnits computeUnits);

    // The models folder + "nemotron-3.5-transcribe-lite".
    static std::filesystem::path modelFolder();
};

}  // namespace vocalith
