#pragma once
// The Nemotron Transcribe Lite folder of the diarizer tone kit (DiarizerTones.hpp) with its two
// models written as ML programs that the runtime runs: the bundles, features, types and shapes of
// the stand-in folder, the same vocabulary and mel tables, and the stand-ins' behaviour written out
// in ops. The encoder gathers the speakers' bands and averages each encoder frame's eight mel frames
// into the speakers' channels of "states" (0 past "enc_len" and in every other channel); the CTC head
// marks a speaker's onset (a channel above the threshold at a frame and not the frame before), ranks
// the onsets of one frame by cumsum over the speakers and writes the first two onset pieces into the
// frame's two positions of "token_ids", the blank elsewhere. So a script reads through the runtime
// as one word per turn, exactly as through the stand-ins.
#include "tools/programkit/diarizer/DiarizerTones.hpp"

#include <filesystem>

namespace programkit {

// Writes the folder of `kit` (compiled bundles; packages are the stand-ins' only): std::invalid_argument
// for packages.
void writeTranscribeLiteProgramFolder(const DiarizerTones& kit, const std::filesystem::path& folder,
                                      const DiarizerTones::TranscribeLiteModel& model = {});

}  // namespace programkit
