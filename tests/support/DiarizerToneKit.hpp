#pragma once
// Recordings whose speakers a stand-in diarizer model can tell apart: speaker k is a sine at the
// centre of mel band bands[k] of the 16 kHz, 512-point, 128-band front end (bands at least 6
// apart, so a tone leaves the other speakers' bands silent). A script of turns gives the samples
// and the segments a diarizer should find, in 80 ms model frames.
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testsupport {

struct ToneTurn {
    int speaker;
    double start;  // seconds; multiples of 0.08 s keep frame boundaries exact
    double end;
};

struct ExpectedSegment {
    int speaker;
    int64_t startFrame;
    int64_t endFrame;  // exclusive

    bool operator==(const ExpectedSegment&) const = default;
};

class DiarizerToneKit {
public:
    static constexpr int kSampleRate = 16000;
    static constexpr double kFrameSeconds = 0.08;
    // The score above which a speaker counts as active: a full frame of tone scores above 15,
    // a frame that only touches a turn's edge below 8 (yet above 3).
    static constexpr double kThreshold = 8.0;

    // Bands of speakers 0, 1, 2, 3 and the silent reference band, of a front end with `nMels`
    // bands (6 apart at 128 bands, 4 apart for fewer, wider bands).
    explicit DiarizerToneKit(std::vector<int> bands = {20, 30, 40, 50}, int reference = 70, int nMels = 128);
    // The LS-EEND kit: 16 bands, speakers at bands 2, 6 and 10, the reference at 15.
    static DiarizerToneKit lseend() { return DiarizerToneKit({2, 6, 10}, 15, 16); }

    const std::vector<int>& bands() const { return bands_; }
    int reference() const { return reference_; }
    // The FFT bin frequency at the peak of the speaker's mel band.
    double frequency(int speaker) const;

    // The script as samples (amplitude 0.5 tones, silence elsewhere), `seconds` long.
    std::vector<float> samples(const std::vector<ToneTurn>& script, double seconds) const;
    // The turns as frame segments, one speaker's turns that touch merged, ordered by speaker and
    // then time.
    static std::vector<ExpectedSegment> expectedSegments(const std::vector<ToneTurn>& script);

    // "standin.json" of an offline Sortformer model ("mel" [1, 128, 3072], "mel_length" int32 [1],
    // "speaker_preds" [1, 384, 4]) run by the "sortformer-offline-tones" kind.
    nlohmann::json offlineSortformerDescription() const;
    void writeOfflineSortformerBundle(const std::filesystem::path& bundle) const;

    // The streaming Sortformer model run by the "sortformer-tones" kind; the geometry is the
    // default preset's.
    struct StreamingSortformerModel {
        int64_t chunkMelFrames = 112;
        int64_t fifoLen = 40;
        int64_t spkcacheLen = 188;
        int64_t preEncoderDims = 512;
        int64_t numSpeakers = 4;
        bool outNames = true;            // the outputs end in "_out"
        bool float16Embeddings = false;  // "chunk_pre_encoder_embs…" as float16
        std::map<std::string, std::string> creatorDefined;
    };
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
    static constexpr double kLSEENDThreshold = 4.0;

    // The Nemotron-3 model run by the "nemotron3-tones" kind, in encoder frames of 8 mel frames.
    struct Nemotron3Model {
        int64_t chunkLen = 340;
        int64_t chunkLeftContext = 0;
        int64_t chunkRightContext = 40;
        int64_t fifoLen = 40;
        int64_t spkcacheLen = 264;
        bool split = false;
        bool float16Outputs = false;
    };
    nlohmann::json nemotron3Description(const Nemotron3Model& model) const;
    // The cache folder layout: the bundle `bundlePath` (relative to `folder`), "learnable_sil_emb.bin"
    // (512 values of `silence`) and "pre_encode_proj_t.bin" (the projection below).
    void writeNemotron3Folder(const std::filesystem::path& folder, const std::string& bundlePath,
                              const Nemotron3Model& model, float silence = -1.0f) const;
    // 512 little-endian floats, all `value`.
    static std::string nemotron3SilenceBytes(float value = -1.0f, int count = 512);
    // The split graph's projection (1024 × 512 little-endian floats): column k takes +1/8 of band b_k
    // and −1/8 of the reference band of each of the 8 stacked mel frames, so an encoder frame's
    // dimension k is score_k.
    std::string nemotron3ProjectionBytes() const;

    // A Nemotron Transcribe Lite model folder over the "ntl-…-tones" kinds: speaker k's turns read
    // as the word kTranscribeLiteWords[k] (piece "▁" + word, id kTranscribeLitePieceBase + k); the
    // mel tables are the standard Hann window and Slaney bank, so the speakers' bands are as above.
    struct TranscribeLiteModel {
        bool float16States = false;
        bool packages = false;  // ".mlpackage" sources instead of compiled bundles
    };
    static constexpr const char* kTranscribeLiteWords[4] = {"alpha", "bravo", "charlie", "delta"};
    static constexpr int kTranscribeLitePieceBase = 100;
    void writeTranscribeLiteFolder(const std::filesystem::path& folder, const TranscribeLiteModel& model) const;
    void writeTranscribeLiteFolder(const std::filesystem::path& folder) const {
        writeTranscribeLiteFolder(folder, TranscribeLiteModel{});
    }
    nlohmann::json transcribeLiteEncoderDescription(bool float16States) const;
    nlohmann::json transcribeLiteCtcDescription() const;

private:
    std::vector<int> bands_;
    int reference_;
    std::vector<double> frequencies_;
};

}  // namespace testsupport
