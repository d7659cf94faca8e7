#pragma once
// The LuxTTS kit's models (tests/support/standin/LuxTtsKit.hpp, declared as LuxTtsStandIns.hpp
// declares them) written as ML programs that the runtime runs, with the kit's behaviour, so that
// each token's code travels from the encoder through the flow-matching decoder into the samples:
//
//   "<variant>/TextEncoder"  "tokens" int32 [1, 256], "padding_mask" [1, 256] → "token_embeds"
//       [1, 256, 100]: row j the code of tokens[j] in every band (a lookup in a table of the ids
//       0 … 1023, the code from `codes` or id / 1000; ids beyond read 1023's), 0 where the mask is 1.
//   "<variant>/FmDecoder"  "t" [1], "x", "text_condition", "speech_condition" [1, 1024, 100],
//       "guidance_scale" [1], "padding_mask" [1, 1024] → "v" = T + (k − 1)(x − t·T) / (1 − t + t·k),
//       T the text condition.
//   "vocoder/Vocoder<K>" (K 282, 555)  "mel" [1, 100, K] → "audio" [1, 1, 512 K]: sample s =
//       mel[0, 0, ⌊s / 512⌋] / 10.
// Everything is computed in fp32 (the kit in float64).
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace programkit {

// The four model bundles of `variant` in `repo` (the repository folder; "tokens.txt" and
// "config.json" are the caller's).
void writeLuxTtsPrograms(const std::filesystem::path& repo, const std::string& variant,
                         const std::map<std::int64_t, double>& codes = {}, double k = 0.0);

}  // namespace programkit
