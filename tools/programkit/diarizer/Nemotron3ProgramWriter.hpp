#pragma once
// The Nemotron-3 diarization model of the tone kit (the tests' DiarizerToneKit::nemotron3Description) written
// as an ML program that the runtime runs, with the same features, shapes and types. The monolithic
// graph pre-encodes each encoder frame as the mean over its valid mel frames of (band b_k − the
// reference band) in dimension k, packs the valid speaker-cache rows, the valid FIFO rows and the
// chunk's frames by a gather, and gives slot k of a packed row 0.95 when its dimension k passes the
// kit's threshold, else 0.02 (0 for rows past the packed ones); the split graph does the same over
// the rows its output mask marks. The 10 ms output repeats each 80 ms row eight times. The band
// weights of the monolithic graph lie in its weight file.
#include "tools/programkit/diarizer/DiarizerTones.hpp"

#include <filesystem>
#include <string>

namespace programkit {

// The bundle of `model`'s geometry (a model package when `bundle` ends in ".mlpackage"). Throws std::invalid_argument
// for a geometry the program cannot hold (bands outside the mel input, more speakers than slots).
void writeNemotron3ProgramBundle(const std::filesystem::path& bundle, const DiarizerTones& kit,
                                 const DiarizerTones::Nemotron3Model& model);

// The cache folder as the tests' DiarizerToneKit::writeNemotron3Folder lays it out, with the program
// in place of the stand-in: the bundle at `bundlePath`, "learnable_sil_emb.bin" and "pre_encode_proj_t.bin".
void writeNemotron3ProgramFolder(const std::filesystem::path& folder, const std::string& bundlePath,
                                 const DiarizerTones& kit, const DiarizerTones::Nemotron3Model& model,
                                 float silence = -1.0f);

}  // namespace programkit
