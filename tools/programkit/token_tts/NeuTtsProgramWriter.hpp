#pragma once
// The NeuTTS kit's three models (tests/support/standin/NeuTtsKit.hpp) written as ML programs that
// the runtime runs, with the bundle names, features, shapes, types and states of the stand-in
// bundles and the behaviour of their default script: the prompt's hash picks the codes, code j of a
// prompt is (h + 7919 j) mod 65536, and the end token peaks after `codeCount` codes.
//
//   prefill  "input_ids" int32 [1, 768], "input_len" int32 [1] P → "logits_last" fp32 [1, V] (10 at
//       s + code 0, 0 elsewhere), "kv_k" and "kv_v" fp32 [28, 4, 2048, 128]: block i of "kv_k"
//       opens with i + 1, P and the hash as two base-256 digits, block i of "kv_v" with 100 + i;
//       the rest is zeros. Ids past P do not count.
//   decode  "input_ids" int32 [1, 1], "cur_len" int32 [1] and the states "kv_k_<i>", "kv_v_<i>"
//       (fp16 [1, 4, 2048, 128]) → "logits" fp32 [1, V]: 10 at s + code (cur_len − P + 1) while
//       that index is below `codeCount`, else at the end token. Each call marks its position in
//       column 1 of "kv_v_0" through slice_update; unless every layer opens with its stamp and
//       cur_len is P plus the positions marked before, the peak falls on the end token.
//   codec  "codes" int32 [1, n], n in 1 … 2000 → "audio" fp32 [1, 480 n]: code c as 480 samples of
//       c / 65536.
#include <cstdint>
#include <filesystem>

namespace programkit::token_tts {

struct NeuTtsProgramScript {
    std::int64_t speech0 = 0;     // s, the id of "<|speech_0|>"
    std::int64_t endToken = 0;    // the id of "<|SPEECH_GENERATION_END|>"
    std::int64_t vocabWidth = 0;  // V, the logits' width
    std::int64_t codeCount = 60;
};

void writeNeuTtsPrefillProgram(const std::filesystem::path& bundle, const NeuTtsProgramScript& script);
void writeNeuTtsDecodeProgram(const std::filesystem::path& bundle, const NeuTtsProgramScript& script);
void writeNeuTtsCodecProgram(const std::filesystem::path& bundle);

// The three bundles under their repository names in `repoDir`.
void writeNeuTtsPrograms(const std::filesystem::path& repoDir, const NeuTtsProgramScript& script);

}  // namespace programkit::token_tts
