#pragma once
// Recordings whose speakers the diarizer tone programs (DiarizerToneProgramWriter.hpp,
// Nemotron3ProgramWriter.hpp, TranscribeLiteProgramWriter.hpp) and the tests' stand-ins tell apart:
// speaker k is a sine at the centre of mel band bands[k] of the 16 kHz, 512-point, 128-band front end
// (bands at least 6 apart, so a tone leaves the other speakers' bands silent). A script of turns gives
// the samples; the models' geometries and the files beside them are written here too, so that the
// programs and the stand-ins read the same ones.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace programkit {

struct ToneTurn {
    int speaker;
    double start;  // seconds; multiples of 0.08 s keep frame boundaries exact
    double end;
};

class DiarizerTones {
public:
    static constexpr int kSampleRate = 16000;
    static constexpr double kFrameSeconds = 0.08;
    // The score above which a speaker counts as active: a full frame of tone scores above 15,
    // a frame that only touches a turn's edge below 8 (yet above 3).
    static constexpr double kThreshold = 8.0;
    // LS-EEND's, in log10 units after the running mean.
    static constexpr double kLSEENDThreshold = 4.0;

    // Bands of speakers 0, 1, 2, 3 and the silent reference band, of a front end with `nMels`
    // bands (6 apart at 128 bands, 4 apart for fewer, wider bands). Throws std::invalid_argument
    // for bands too close to tell apart.
    explicit DiarizerTones(std::vector<int> bands = {20, 30, 40, 50}, int reference = 70, int nMels = 128);

    const std::vector<int>& bands() const { return bands_; }
    int reference() const { return reference_; }
    // The FFT bin frequency at the peak of the speaker's mel band.
    double frequency(int speaker) const;

    // The script as samples (amplitude 0.5 tones, silence elsewhere), `seconds` long.
    std::vector<float> samples(const std::vector<ToneTurn>& script, double seconds) const;

    // The streaming Sortformer model; the geometry is the default preset's.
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

    // The Nemotron-3 model, in encoder frames of 8 mel frames.
    struct Nemotron3Model {
        int64_t chunkLen = 340;
        int64_t chunkLeftContext = 0;
        int64_t chunkRightContext = 40;
        int64_t fifoLen = 40;
        int64_t spkcacheLen = 264;
        bool split = false;
        bool float16Outputs = false;
    };
    // 512 little-endian floats, all `value`: the folder's "learnable_sil_emb.bin".
    static std::string nemotron3SilenceBytes(float value = -1.0f, int count = 512);
    // The split graph's projection "pre_encode_proj_t.bin" (1024 × 512 little-endian floats): column
    // k takes +1/8 of band b_k and −1/8 of the reference band of each of the 8 stacked mel frames, so
    // an encoder frame's dimension k is score_k.
    std::string nemotron3ProjectionBytes() const;

    // A Nemotron Transcribe Lite folder: speaker k's turns read as the word kTranscribeLiteWords[k]
    // (piece "▁" + word, id kTranscribeLitePieceBase + k); the mel tables are the standard Hann
    // window and Slaney bank, so the speakers' bands are as above.
    struct TranscribeLiteModel {
        bool float16States = false;
        bool packages = false;  // ".mlpackage" sources instead of compiled bundles
    };
    static constexpr const char* kTranscribeLiteWords[4] = {"alpha", "bravo", "charlie", "delta"};
    static constexpr int kTranscribeLitePieceBase = 100;
    static constexpr int kTranscribeLiteBlank = 23862;
    // The folder's "assets": "vocab.json", "mel_window.bin" and "mel_filterbank.bin".
    void writeTranscribeLiteAssets(const std::filesystem::path& folder) const;

private:
    std::vector<int> bands_;
    int reference_;
    std::vector<double> frequencies_;
};

}  // namespace programkit
