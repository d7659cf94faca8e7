#pragma once
// The Pocket English pack of the "ane-state" placement with a state model of seeded weights: one
// bundle "pocket_state.mlmodelc" whose functions share its weights and its float16 key and value
// caches, beside the kit's Mimi decoder program (PocketProgramWriter.hpp) and the kit's constants.
//
//   prefill   "conditioning" [1, 256, 1024], "valid_len" [1], "position" [1]: the first valid_len
//             rows through the flow language model's layers at positions position …, their keys
//             and values written into the caches (the rows after them leave the caches as they
//             were); answers "new_position" = position + valid_len.
//   generate  "sequence" [1, 1, 32], "latent_init" [1, 32] (the flow noise), "position" [1]: the
//             latent projected to the width, one step of the layers at `position` (its key and
//             value written there, attention over the cache up to it), the output norm, then the
//             end-of-speech logit "is_eos" [1] and the flow head's latent "latent_final" [1, 32] =
//             noise + head(noise, step output).
// A layer: pre-norm attention (rotary positions on queries and keys, every key after the row's own
// position masked), pre-norm feed-forward with SiLU. The flow head: the noise and the step output
// projected to its width, blocks of a layer norm modulated by the step output (shift, scale, gate),
// an MLP with SiLU, then a norm and a projection to the latent. The end-of-speech bias lies far
// below the engine's threshold, so that a stream runs until its caller stops it.
// One description, two sizes: small (feed-forward and flow head narrow) for the peer's agreement,
// full at the published size. The engine fixes the layer count (6 for English), the width (1024 as
// 16 heads of 64), the 512-row caches, the 256-row prefill window and the 32-value latent.
#include "tools/programkit/ProgramBuilder.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace programkit::pocket {

enum class PocketStateProgramSize { small, full };

struct PocketStateProgramFigures {
    int64_t layers = 6, width = 1024, heads = 16, capacity = 512, window = 256, latent = 32;
    int64_t feedForward = 4096;
    int64_t flowWidth = 512, flowBlocks = 6;
    double ropePeriod = 10000.0;
    double eosBias = -10.0;
    ProgramWeightPrecision precision = ProgramWeightPrecision::int8;
    int64_t blockSize = 32;
    uint32_t seed = 120;
    int64_t voiceRows = 125;  // the voice's cached positions: ten seconds of prompt

    int64_t headDim() const { return width / heads; }
};

PocketStateProgramFigures pocketStateProgramFigures(PocketStateProgramSize size);

struct PocketStateProgramOptions {
    // The weights manifest (outside the pack): every figure, the weight file (relative to the
    // language folder) and per weight its role, type, shape and offset (an int8 weight's scale too).
    std::optional<std::filesystem::path> manifest = std::nullopt;
};

// Writes the pack into `languageRoot` (made if absent): the state bundle, "mimi_decoder.mlmodelc"
// and "constants_bin" (a 100-row table, the voice "alba" of figures.voiceRows positions).
void writePocketStatePack(const std::filesystem::path& languageRoot, const PocketStateProgramFigures& figures,
                          const PocketStateProgramOptions& options = {});

// The state model's weights, counted from the same description without making any.
int64_t pocketStateParameterCount(const PocketStateProgramFigures& figures);

}  // namespace programkit::pocket
