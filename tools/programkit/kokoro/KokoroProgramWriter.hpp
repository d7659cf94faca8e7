#pragma once
// The seven stage bundles of the Kokoro kit (tests/support/kokoro/KokoroKit.hpp) written as ML programs
// that the runtime runs, with the kit's features, types and flexible lengths, computing what its
// executors compute (tests/support/standin/KokoroKit.hpp) in ops, so that the ids still travel into
// the samples:
//
//   albert       the ids cast to fp16 beside a zero column.
//   postAlbert   the ids read back from "bert_dur"; "duration" the script's durations per position,
//                else its table (a chain of selects), else 1 + id mod 3, divided by the speed; NaN at
//                `nanDurationAt` (0 / 0); "d" and "t_en" the ids broadcast over 8 channels. A mask
//                other than ones makes the read-back gather leave the ids' range: the prediction fails.
//   alignment    frame f takes the token t whose cumulative durations first pass f (a comparison of
//                the cumulative sums with the frame indices, summed); a token count the durations do
//                not share, or a negative duration, fails the prediction the same way.
//   prosody      channel 0 of "en" twice per frame: "N", and "F0" = 100.1 + it.
//   noise        "x_source_0" = "F0_curve", "x_source_1" = element 0 of the timbre everywhere.
//   vocoder      600 samples per frame of channel 0 of "asr" / 512.
//   tail         "x_pre" flattened to [1, S].
//
// The kit's script with `programs` writes these in every folder of the kit (writeKokoroModelFolder,
// packs, and with the v3 script's base.programs every model of a v3 root, on disk or on the hub),
// refusing what only its stand-ins play. A bundle named ".mlpackage" is written as a package, any
// other as a compiled bundle.
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneStage.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

namespace programkit {

inline constexpr std::int64_t kokoroSamplesPerFrame = 600;
// Frame values are ids divided by this.
inline constexpr double kokoroIdScale = 512.0;

// What the durations stage answers.
struct KokoroProgramScript {
    std::map<std::int64_t, double> durationTable;  // id → frames at speed 1 (1 + id mod 3 otherwise)
    std::vector<double> durations;                 // per token position, in place of the table
    std::optional<std::int64_t> nanDurationAt;     // the position whose duration is NaN
};

// One stage's program as `bundle`.
void writeKokoroStageProgram(const std::filesystem::path& bundle, vocalith::KokoroAneStage stage,
                             const KokoroProgramScript& script = {});
// The seven programs in `folder`, under their bundle names.
void writeKokoroStagePrograms(const std::filesystem::path& folder, const KokoroProgramScript& script = {});

// The v3 set's fixed-size models, as the kit's v3 kinds compute them:
//   encoder bucket [1, B]    "bert_dur" [1, B, 768], the id in column 0 of a real token's row, −1
//                            across a padded one; a mask other than ones then zeros over zero ids
//                            fails the prediction.
//   pre-decoder bucket [D]   "features" [1, 8, 2D], columns 2f and 2f + 1 from "asr" column f; a mask
//                            that rises after its first zero, or "asr" not zero under the zeros,
//                            fails the prediction.
//   source generator         "audio" [1, 600F] of any F: frame f is "features" [0, 0, 2f] / 512, its
//                            last sample "har" [0, 0, 120f]; a "har" not [1, 22, 120F + 1] fails.
void writeKokoroV3AlbertProgram(const std::filesystem::path& bundle, std::int64_t tokens);
void writeKokoroV3DecoderProgram(const std::filesystem::path& bundle, std::int64_t frames);
void writeKokoroV3SourceGeneratorProgram(const std::filesystem::path& bundle);

}  // namespace programkit
