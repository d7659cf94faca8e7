#pragma once
// The seven stage bundles of the Kokoro kit (KokoroKit.hpp) written as ML programs that the runtime
// runs, with the kit's features, types and flexible lengths, computing what its executors compute
// (platform/coreml/standin/KokoroKit.hpp) in ops, so that the ids still travel into the samples:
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
// A script with `programs` writes these in every folder of the kit (writeKokoroModelFolder, packs).
// Scripts the programs cannot play (padded strides, left-out outputs, other kinds, failing
// predictions) are refused with std::invalid_argument.
#include "tests/support/kokoro/KokoroKit.hpp"

#include <filesystem>

namespace testsupport {

// The seven programs in `folder`, under their bundle names.
void writeKokoroStagePrograms(const std::filesystem::path& folder, const KokoroKitScript& script = {});

}  // namespace testsupport
