#pragma once
// The diarizer tone kit's models (DiarizerTones.hpp) written as ML programs that the runtime runs,
// with the names, features, shapes, types and metadata of the tests' stand-in descriptions and the
// behaviour of their kinds (tests/support/standin/DiarizerToneExecutors.hpp): speaker k's score is
// the mean over a model frame's mel frames of (band b_k − reference band), gathered from the mel
// input; a speaker is active where its score passes the threshold; active speakers take slots in
// order of first appearance (ties by speaker), a pairwise rank of their first rows made into a
// one-hot matrix.
//
//   Offline Sortformer  "mel" [1, 128, 3072], "mel_length" → "speaker_preds" [1, 384, 4]: 0.9 at
//       an active speaker's slot in the first ⌈mel_length / 8⌉ frames, 0.05 elsewhere.
//   Streaming Sortformer  "chunk" [1, frames, 128] with "chunk_lengths", "spkcache" and "fifo"
//       [1, rows, dims] with theirs → "speaker_preds", "chunk_pre_encoder_lengths",
//       "chunk_pre_encoder_embs" (all with "_out" or all without): the chunk's embedding frame f
//       holds score_k over its valid mel frames in dimension k, 0 elsewhere; the valid cache rows,
//       then the valid FIFO rows (scores read back from dimension k), then the chunk's valid frames
//       are gathered to the front of the predictions, 0.95 at an active speaker's slot, else 0.02.
//   LS-EEND  "features" [1, frames, mels], "valid_mask" and the six states of a configuration
//       (the tests' DiarizerToneKit::lseendConfig) → "probs" [1, chunk, slots] and the six "…_new" states,
//       carried in the creator metadata "config": output frame r scores the `subsampling` mel frames
//       from context + r · subsampling on, 0.9 at slot k while speaker k is active, else 0.05;
//       "enc_scale_new" is "enc_scale" + 1, the other states pass through.
#include "tools/programkit/diarizer/DiarizerTones.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

namespace programkit {

void writeOfflineSortformerProgram(const DiarizerTones& kit, const std::filesystem::path& bundle,
                                   double threshold = DiarizerTones::kThreshold);

void writeStreamingSortformerProgram(const DiarizerTones& kit, const std::filesystem::path& bundle,
                                     const DiarizerTones::StreamingSortformerModel& model = {},
                                     double threshold = DiarizerTones::kThreshold);

void writeLseendProgram(const DiarizerTones& kit, const std::filesystem::path& bundle, const nlohmann::json& config,
                        double threshold = DiarizerTones::kLSEENDThreshold);

}  // namespace programkit
