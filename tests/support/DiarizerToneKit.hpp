#pragma once
// The stand-in models that hear the diarizer tone recordings (tools/programkit/diarizer/DiarizerTones.hpp),
// and the segments a diarizer should find in a script of turns, in 80 ms model frames.
#include "tools/programkit/diarizer/DiarizerTones.hpp"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testsupport {

struct ExpectedSegment {
    int speaker;
    int64_t startFrame;
    int64_t endFrame;  // exclusive

    bool operator==(const ExpectedSegment&) const = default;
};

class DiarizerToneKit : public programkit::DiarizerTones {
public:
    using programkit::DiarizerTones::DiarizerTones;
    // The LS-EEND kit: 16 bands, speakers at bands 2, 6 and 10, the reference at 15.
    static DiarizerToneKit lseend() { return DiarizerToneKit({2, 6, 10}, 15, 16); }

    // The turns as frame segments, one speaker's turns that touch merged, ordered by speaker and
    // then time.
    static std::vector<ExpectedSegment> expectedSegments(const std::vector<programkit::ToneTurn>& script);

    // "standin.json" of an offline Sortformer model ("mel" [1, 128, 3072], "mel_length" int32 [1],
    // "speaker_preds" [1, 384, 4]) run by the "sortformer-offline-tones" kind.
    nlohmann::json offlineSortformerDescription() const;
    void writeOfflineSortformerBundle(const std::filesystem::path& bundle) const;

    // The streaming Sortformer model run by the "sortformer-tones" kind.
    nlohmann::json streamingSortformerDescription(const StreamingSortformerModel& model) const;
    void writeStreamingSortformerBundle(const std::filesystem::path& bundle,
                                        const StreamingSortformerModel& model) const;

    // A tiny LS-EEND configuration (snake-case keys): chunk 4, subsampling 2, context 3, 16 mels,
    // conv delay 1, 4 units, 2 heads, 4 slots, 16 kHz, hop 160, window 400, 20 ms frames.
    static nlohmann::json lseendConfig();
    // The model run by the "lseend-tones" kind, its shapes derived from `config`, which it carries
    // as the creator metadata "config" (as text). The threshold is in log10 units after the
    // running mean.
    nlohmann::json lseendDescription(const nlohmann::json& config, double threshold = kLSEENDThreshold) const;

    // The Nemotron-3 model run by the "nemotron3-tones" kind.
    nlohmann::json nemotron3Description(const Nemotron3Model& model) const;
    // The cache folder layout: the bundle `bundlePath` (relative to `folder`), "learnable_sil_emb.bin"
    // (512 values of `silence`) and "pre_encode_proj_t.bin" (nemotron3ProjectionBytes).
    void writeNemotron3Folder(const std::filesystem::path& folder, const std::string& bundlePath,
                              const Nemotron3Model& model, float silence = -1.0f) const;

    // A Nemotron Transcribe Lite model folder over the "ntl-…-tones" kinds, its assets those of
    // writeTranscribeLiteAssets.
    void writeTranscribeLiteFolder(const std::filesystem::path& folder, const TranscribeLiteModel& model) const;
    void writeTranscribeLiteFolder(const std::filesystem::path& folder) const {
        writeTranscribeLiteFolder(folder, TranscribeLiteModel{});
    }
    nlohmann::json transcribeLiteEncoderDescription(bool float16States) const;
    nlohmann::json transcribeLiteCtcDescription() const;
};

}  // namespace testsupport
