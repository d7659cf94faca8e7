#pragma once
// Writes what a Pocket language pack holds for tests besides the files of tools/programkit/pocket/PocketPackFiles.hpp:
// the files a hub serves, model descriptions declaring the features the engine discovers (per-layer
// caches and positions, flow outputs, Mimi decoder states) in shuffled order, and the stand-in bundles
// of the kit's models (tools/programkit/pocket/PocketKitPrograms.hpp) and packs of them.
#include "platform/coreml/MLModelDescription.hpp"
#include "tools/programkit/pocket/PocketKitPrograms.hpp"
#include "tools/programkit/pocket/PocketPackFiles.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport::pocket {

// The files of one pack as the hub serves them, paths from the repository's top ("v2.1/<pack>/…"):
// every bundle of every placement and precision ("coremldata.bin" inside each, plus a pack-local encoder),
// "constants_bin" with `constants`, and decoys the pack download must leave out (".DS_Store",
// "verify.wav", an ".mlpackage", a "constants" folder). The repository's top adds "encoder_recover_pinv.bin"
// and "mimi_encoderv2.mlmodelc".
struct PackFilesOptions {
    bool stateModel = false;  // "pocket_state.mlmodelc"
    bool packEncoder = true;  // "mimi_encoderv3.mlmodelc"
    std::size_t bosBeforeVoiceBytes = 4096;
    std::size_t projectionBytes = 131072;  // both projection files
};
std::vector<std::pair<std::string, std::string>> packFiles(const std::string& packFolder,
                                                           const PackFilesOptions& options = {});
std::vector<std::pair<std::string, std::string>> repositoryTopFiles(std::size_t projectionBytes = 131072);

// Model descriptions; outputs carry the shapes the discovery looks for.
coreml::MLFeatureDescription arrayFeature(const std::string& name, std::vector<std::int64_t> shape);

struct LayerModelOptions {
    int layers = 6;
    bool flowOutputs = false;  // a [1, 1, 1024] transformer output and a [1, 1, 1] logit
    std::uint64_t shuffleSeed = 1;
};

// Layer i's cache output is "new_cache_<2i+1>_kv" beside an ignored "new_cache_<2i+2>_len" of shape [1, 1],
// and its position "pos_<i>"; outputs are added in an order shuffled by the seed.
coreml::MLModelDescription layerModelDescription(const LayerModelOptions& options = {});

// A Mimi decoder whose state outputs carry the input names (sameNames) or "var_<k>" names.
coreml::MLModelDescription mimiDescription(bool sameNames);

// Bundles of the Pocket kit (tests/support/standin/PocketKit.hpp) declaring what the engine feeds and
// reads. Joint layout (the GPU bundles): layer i's outputs "new_cache_<2i+1>_kv", an unused
// "new_cache_<2i+2>_len" [1, 1] and "pos_<i>", the flow LM's "transformer_out" and "eos_logit". Split
// layout (the Neural Engine bundles): "new_k_cache<i>", "new_v_cache<i>", "new_position<i>",
// "transformer_out" and "is_eos", and no "bos_emb" input (a split step starts from a latent). The flow
// decoder gives "latent_final"; the Mimi decoder "audio" and the states of mimiDescription (outputs
// "var_1" … "var_5" in canonical order). Switches rename or leave out outputs (the kit still names
// them), make the audio 16-bit, and fail the Nth prediction.
// The state model (`state`) declares float16 states "k_cache<i>", "v_cache<i>" [1, 512, 16, 64]
// (with `stateStrides` when given) and functions "prefill" and "generate"; the encoder
// (`mimiEncoder`) "audio" [1, 1, 240000] → "conditioning" [1, 125, D].
void writeKitBundle(const std::filesystem::path& bundle, programkit::pocket::KitModel model,
                    const programkit::pocket::KitOptions& options = {});

// A pack on disk as a finished download leaves it: Pocket kit bundles for every step bundle of both
// placements and precisions and the Mimi decoder (with `kit`'s switches; `layers` and the layout are
// the pack's), and, as asked, stand-in bundles ("zeros") declaring the state model (functions
// "prefill" and "generate"), the pack-local encoder and the shared encoder, and the projection files;
// plus "constants_bin" (writeConstants with `constants`).
struct StandInPackOptions {
    int layers = 6;
    bool flowOutputs = true;  // off: the flow step model lacks its transformer and end-of-speech outputs
    bool stateModel = false;
    bool packEncoder = false;
    bool sharedEncoder = true;
    std::optional<std::size_t> pinvBytes = 131072;         // "encoder_recover_pinv.bin" at the repository top
    std::optional<std::size_t> speakerProjBytes = 131072;  // "speaker_proj_weight.bin" in constants_bin
    programkit::pocket::ConstantsOptions constants = {};
    programkit::pocket::KitOptions kit = {};
};
void writeStandInPack(const std::filesystem::path& languageRoot, const StandInPackOptions& options = {});
// A stand-in bundle of one "main" function (or the named functions) with these outputs.
void writeStandInBundle(const std::filesystem::path& bundle, const coreml::MLModelDescription& description,
                        const std::vector<std::string>& functions = {"main"});

}  // namespace testsupport::pocket
