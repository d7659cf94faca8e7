#pragma once
// The diarizer tone kit's stand-in models. Speaker k of a test recording is a sine at the centre
// of mel band bands[k]; the executors read that band against a silent reference band.
//   "sortformer-offline-tones"  {"bands": [b0, b1, …], "reference": r, "threshold": x,
//                                "subsampling": 8 (optional)}
//       inputs "mel" [1, mels, frames] (channel-major log-mel) and "mel_length"; output
//       "speaker_preds" [1, D, K]. For output frame f < ⌈mel_length / subsampling⌉, speaker k is
//       active when the mean over the frame's mel frames of (band b_k − band r) exceeds x. An
//       active speaker's slot holds 0.9, every other value 0.05. Slots are numbered by first
//       appearance in the window (ties by speaker), as the real model orders them.
//   "sortformer-tones"  the same parameters; the streaming model: inputs "chunk" [1, frames, mels]
//       (frame-major), "spkcache" and "fifo" [1, rows, dims] with their int32 "…_lengths"; outputs
//       "speaker_preds", "chunk_pre_encoder_lengths", "chunk_pre_encoder_embs" [1, F, dims] (all
//       three with "_out" or all without; the embeddings float32 or float16). Model frame f of the
//       chunk (⌈chunk_lengths / subsampling⌉ valid) carries score_k, the mean of (band b_k − band r)
//       over its valid mel frames, in dimension k. "speaker_preds" covers the valid cache rows,
//       the valid FIFO rows (whose scores are their dimensions k), then the chunk's frames: 0.95 at
//       an active speaker's slot, else 0.02; slots numbered by first appearance along that order.
//   "lseend-tones"  {"bands", "reference", "threshold", "contextSize": c, "subsampling": s}
//       input "features" [1, frames, mels] (frame-major), "valid_mask" and the six LS-EEND states;
//       output "probs" [1, chunk, slots]: frame r scores the s mel frames from c + r·s on, 0.9 at
//       slot k while speaker k is active, else 0.05. "enc_scale_new" is "enc_scale" + 1, the other
//       states pass through.
//   "nemotron3-tones"  {"bands", "reference", "threshold"}; the Nemotron-3 model, monolithic (inputs
//       "chunk" [1, frames, mels] and the int32-counted "spkcache" and "fifo" [1, rows, dims];
//       outputs "speaker_preds", "speaker_preds_10ms" and "chunk_pre_encode_embs" [1, E, dims]) or
//       split (inputs "packed" [1, rows, dims], "attn_bias", "output_mask" [1, rows, 1]). Dimension k
//       of chunk frame f is score_k over its valid mel frames (⌈chunk_lengths / 8⌉ valid, the
//       subsampling being the chunk's mel frames per embedding row). "speaker_preds" covers the
//       valid cache rows, valid FIFO rows and the chunk's rows (split: the rows "output_mask" marks,
//       read from "packed"), then zeros: 0.95 at slot k when dimension k passes the threshold, else
//       0.02. "speaker_preds_10ms" repeats each row for its share of the 10 ms rows. Outputs in their
//       declared types.
//   "ntl-encoder-tones" {"bands"}; Nemotron Transcribe Lite's encoder: "mel" [1, mels, frames]
//       (band-major, normalised) and "enc_len"; "states" [1, channels, T] in its declared type,
//       channel k of frame f < enc_len the mean of band b_k over mel frames 8f … 8f + 7, else 0.
//   "ntl-ctc-tones" {"bands", "threshold", "pieces": [id per speaker], "blank"}; its CTC head:
//       "states" and "enc_len"; "token_ids" (int32, read along its last axis) holds at 2e the piece of
//       speaker k whose channel passes the threshold at frame e but not at e − 1 (a second speaker
//       starting then at 2e + 1), the blank elsewhere: a script reads as one word per turn.
#include "tests/support/standin/Executor.hpp"

namespace coreml::standin {

void registerDiarizerToneExecutors(std::map<std::string, ExecutorFactory>& registry);

}  // namespace coreml::standin
