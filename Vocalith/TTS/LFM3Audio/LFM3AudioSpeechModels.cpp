/*
 * Gathers the models and tables that speech output needs, and prepares the codec's linear head.
 * Both ways of making a head end in the same preparation, which splits one run of floats into
 * weights, biases and window and then builds the windowed inverse-transform matrix from that
 * window.
 */
#include "Vocalith/TTS/LFM3Audio/LFM3AudioSpeechModels.hpp"

#include "Vocalith/ASR/LFM3Audio/LFM3AudioArrays.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"

#include <cmath>
#include <numbers>
#include <string>

namespace vocalith {

LFM3AudioCodecHead::LFM3AudioCodecHead(const std::filesystem::path& url) {
    prepare(LFM3AudioTables::float32(url, fileValues));
}

LFM3AudioCodecHead LFM3AudioCodecHead::fromValues(const std::vector<float>& values) {
    if (values.size() != fileValues)
        throw LFM3AudioError(LFM3AudioError::InvalidModel{"codec head holds " + std::to_string(values.size()) +
                                                          " values, expected " + std::to_string(fileValues)});
    LFM3AudioCodecHead head;
    head.prepare(values);
    return head;
}

// Expects exactly fileValues entries and does not check this itself. The layout is 1,282 * 512 =
// 656,384 weights, 1,282 biases, then 1,280 window values; the window must be in place before the
// basis loop reads it.
void LFM3AudioCodecHead::prepare(const std::vector<float>& values) {
    const auto weightEnd = values.begin() + std::ptrdiff_t(outputs) * latents;
    linearWeight.assign(values.begin(), weightEnd);
    linearBias.assign(weightEnd, weightEnd + outputs);
    window.assign(weightEnd + outputs, values.end());

    // Angles from (k·j) mod size keep the argument small, so the double cosine is exact to the
    // last float bit for every bin; rows 641 (bin 0) and 1,281 (bin 640) have no sine and stay 0.
    basis.assign(std::size_t(outputs) * size, 0.0f);
    for (int k = 0; k < bins; ++k) {
        // In the spectrum of a real signal, each inner bin also stands for its mirrored conjugate
        // and so counts twice. Bins 0 and 640 have no mirror and count once.
        const double s = (k == 0 || k == bins - 1) ? 1.0 : 2.0;
        for (int j = 0; j < size; ++j) {
            const double angle = 2.0 * std::numbers::pi * double((std::int64_t(k) * j) % size) / double(size);
            const double w = double(window[std::size_t(j)]) / double(size);
            basis[std::size_t(k) * size + std::size_t(j)] = float(std::cos(angle) * s * w);
            // The real part of (a + ib)(cos + i sin) is a cos - b sin, hence the minus sign.
            // Imaginary parts use the rows after the 641 real ones, so bin 1 goes to row 642.
            if (k > 0 && k < bins - 1)
                basis[std::size_t(bins + k) * size + std::size_t(j)] = float(-2.0 * std::sin(angle) * w);
        }
    }
}

LFM3AudioSpeechModels LFM3AudioSpeechModels::load(const std::filesystem::path& folder,
                                                  const std::optional<std::filesystem::path>& coreAIDepth,
                                                  const LFM3AudioComputeUnits& computeUnits) {
    LFM3AudioSpeechModels speech;
    for (int q : {1, 4, 25})
        speech.codec[q] =
            LFM3AudioModels::loadModel("CodecDecoder-fp16", folder, "f" + std::to_string(q), computeUnits.codec);
    if (!coreAIDepth) {
        CoreMLDepth depth;
        depth.depthIn = LFM3AudioModels::loadModel("DepthDecoder-fp16", folder, "depth_in", computeUnits.depthDecoder);
        depth.depthPass =
            LFM3AudioModels::loadModel("DepthDecoder-fp16", folder, "depth_pass", computeUnits.depthDecoder);
        depth.tables = std::make_shared<platform::MappedFile>(LFM3AudioTables::mapped(
            folder / "assets" / "depth_tables.f16.bin", LFM3AudioSpeech::depthTableBytes));
        speech.depth = std::move(depth);
    } else {
        // Only the bundle's path is kept here; the caller must supply a working depth decoder
        // itself.
        speech.depth = CoreAIDepth{*coreAIDepth};
    }
    speech.codebook = std::make_shared<platform::MappedFile>(LFM3AudioTables::mapped(
        folder / "assets" / "codebook_embedding.f16.bin", LFM3AudioSpeech::codebookTableBytes));
    speech.codecHead = std::make_shared<LFM3AudioCodecHead>(folder / "assets" / "codec_head.f32.bin");
    return speech;
}

}  // namespace vocalith
