#pragma once
// Fixtures for the Kokoro stand-in kit (tests/support/standin/KokoroKit.hpp): the seven stage
// bundles of a model folder, each beside a "model.mil" that names its flexible shapes as the
// converted models do, a "vocab.json", voice packs, and a model source over a folder's bundles.
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneStage.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"
#include "tools/programkit/kokoro/KokoroKitModels.hpp"
#include "tools/programkit/kokoro/KokoroProgramWriter.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

class LoopbackHub;

using programkit::kokoroIdScale;
using programkit::kokoroSamplesPerFrame;

// The durations the programs answer too, and what the stand-ins alone play.
struct KokoroKitScript : programkit::KokoroProgramScript {
    bool paddedStrides = false;  // every output with gaps between its rows
    std::map<vocalith::KokoroAneStage, std::set<std::string>> omittedOutputs;  // left undeclared
    std::map<vocalith::KokoroAneStage, std::string> kinds;                     // executor kinds in place of the kit's
    std::map<vocalith::KokoroAneStage, std::int64_t> failingPrediction;        // the Nth fails
    bool flexibleShapeInformation = true;  // whether "model.mil" names its flexible shapes
    bool programs = false;                 // the stages as ML programs (the kit's KokoroProgramWriter.hpp)
};

// The kit's own executor kind of a stage ("kokoro-post-albert").
std::string kokoroKind(vocalith::KokoroAneStage stage);
nlohmann::json kokoroStageBundle(vocalith::KokoroAneStage stage, const KokoroKitScript& script = {});
// The seven bundles in `folder`, under their bundle names.
void writeKokoroStageBundles(const std::filesystem::path& folder, const KokoroKitScript& script = {});

// A phoneme vocabulary: the letters a … z with ids 1 … 26 and the text written as "vocab.json".
std::map<std::string, std::int32_t> kokoroLetterVocab();
void writeKokoroVocab(const std::filesystem::path& file, const std::map<std::string, std::int32_t>& vocab);

// A voice pack's 130,560 values, distinct per voice: row r, column c of voice `seed` holds
// seed + r + c / 1024.
std::vector<float> kokoroVoiceValues(int seed = 1);
// The values as a binary voice pack (little-endian float32).
void writeKokoroVoicePack(const std::filesystem::path& file, const std::vector<float>& values);

// A model folder: the seven bundles, "vocab.json" of the letters and "af_heart.bin" (seed 1).
void writeKokoroModelFolder(const std::filesystem::path& folder, const KokoroKitScript& script = {});

// A legacy pack on the loopback hub of "Quorvane/kokoro-82m-coreml" at "main", under the
// repository's sub-folder ("ANE", "ANE-zh", "ANE-ja"): the kit's model folder, with the Mandarin
// and Japanese default voices in "voices/" and, for Mandarin, a "g2pw/g2pw.mlmodelc" (defined with
// the hub fixtures, in KokoroV3Hub.cpp).
void serveKokoroPack(LoopbackHub& hub, const std::string& subFolder, const KokoroKitScript& script = {});
// The same files in a local pack folder.
void writeKokoroPack(const std::filesystem::path& folder, const std::string& subFolder,
                     const KokoroKitScript& script = {});

// A v3 asset root for the pipeline: "base/" with the seven flexible models (the legacy kinds
// under their v3 names), "fast/" with the encoder buckets, the source generator and
// "native-source.json", "decoder/" with the pre-decoder buckets.
struct KokoroV3KitScript {
    KokoroKitScript base;  // the flexible models' script; with `programs` every model is a program
    std::vector<std::int64_t> albertBuckets{32, 64};
    std::vector<std::int64_t> decoderBuckets{120, 200};
    std::set<std::string> packages;  // base names written as ".mlpackage" instead of compiled
    bool referenceInputs = false;    // the generator takes "x_pre", "ref_s" and the masks
    std::string weights;             // "" none, "row" [1, 1, n], "column" [1, n, 1], "flat" [n]
    std::string answer = "audio";    // "audio", "waveform" or "x_pre"
};
void writeKokoroV3Root(const std::filesystem::path& root, const KokoroV3KitScript& script = {});

}  // namespace testsupport
