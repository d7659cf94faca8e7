#pragma once
// The stand-in CTC set (CtcStandIns.hpp) written as ML programs that the runtime runs: the same
// bundles, features, types and shapes, and the same behaviour in ops. The mel program reads the
// first sample of every 1280-sample block (a strided slice), scaled by 100 and rounded, and counts
// the blocks the valid length reaches (at most 188); the encoder program looks each feature's code
// up in the set's table (a gather over a table with the blank at both ends) and writes the high
// score on that class by `one_hot`, in either layout and type. Padded strides are the stand-in's
// alone and are refused.
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcStandIns.hpp"

#include <filesystem>
#include <map>

namespace testsupport::ctc {

// Writes both bundles as programs, "vocab.json" and "tokenizer.json" of the tiny set into `folder`;
// throws std::invalid_argument for padded strides.
void writeTinyProgramFolder(const std::filesystem::path& folder, const MelOptions& mel = {},
                            const EncoderOptions& encoder = {});

// The bundles alone, as the stand-in's melBundle and encoderBundle describe them.
void writeMelProgram(const std::filesystem::path& bundle, const MelOptions& options = {});
void writeEncoderProgram(const std::filesystem::path& bundle, int vocabularySize, const std::map<int, int>& table,
                         const EncoderOptions& options = {});

}  // namespace testsupport::ctc
