#pragma once
// The multilingual tone kit's model folders (MultilingualToneKit.hpp) written as ML programs that
// the runtime runs: the bundles, features, types and shapes of the stand-in folder of the same
// options, and the stand-ins' behaviour written out in ops. The encoder gathers the tone bands of
// the mel input, takes each mel frame's loudest band by arg-max, sums the votes of each encoder
// frame's eight mel frames, compares each frame's class with the one before (the last class of the
// previous call riding in the time cache, shifted in by concat), looks the class up in the prompt's
// table by gather and answers one-hot outputs; its checker compares the carried prefix and cache
// length with what the previous call left. The prediction network and joints are one_hot, arg-max
// and select. So the recogniser transcribes the tone scripts through the runtime exactly as it does
// through the stand-ins.
#include "tests/support/MultilingualToneKit.hpp"

#include <filesystem>

namespace testsupport {

// Writes "metadata.json", "tokenizer.json" and the programs the options ask for (.mlmodelc, or
// .mlpackage with `packages`). A stateful encoder keeps its caches in fp16 states. The stand-ins'
// scripted prediction failures have no program: asking for them throws std::invalid_argument.
void writeMultilingualProgramFolder(const std::filesystem::path& folder, const MultilingualFolderOptions& options = {});

}  // namespace testsupport
