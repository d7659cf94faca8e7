#pragma once
// The Verdane kit's nine bundles (tests/support/standin/VerdaneKit.hpp, declared as
// VerdaneStandIns.hpp declares them) written as ML programs that the runtime runs, with the kit's
// behaviour, so that at noise scale 0 a chunk speaks the staircase of its ids:
//
//   "encoder"  "tokens" int32 [1, 512], "x_mask" [1, 1, 512] → "m_p" [1, C, 512] = id / 1000 in
//       every channel, "logs_p" [1, C, 512] = 0, "logw" [1, 512] = ln(d − 0.5), d = 1 + id mod 3.
//   "synthesizer_f<B>" for each frame bucket B  "z_p" [1, C, B], "y_mask" [1, 1, B] → "audio"
//       [1, 256 B]: frame t's samples z_p[0, 0, t] where "y_mask" is 1, else 2.0.
// C is the variant's channel count; every output is fp32.
#include "Vocalith/TTS/Verdane/VerdaneConstants.hpp"

#include <filesystem>

namespace programkit {

// The nine bundles in `folder` (the variant's model folder, made if absent).
void writeVerdanePrograms(const std::filesystem::path& folder, vocalith::VerdaneVariant variant);

}  // namespace programkit
