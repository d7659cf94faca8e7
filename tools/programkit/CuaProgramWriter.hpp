#pragma once
// The CUA-S1-FORMS model of the voice-activity kit (cuaOverlapBundle in VoiceActivityStandIns.hpp)
// written as an ML program that the runtime runs, with the same features, shapes and types:
// int32 "context_ids" [1, 224], "option_ids" [1, 32, 96] and "option_mask" [1, 32] (byte + 1, 0 for
// none); float32 "logits" and "probabilities" [1, 32]. A live slot's logit is the number of distinct
// byte values its option shares with the context (one_hot of the bytes, their maxima over the text,
// the sum of the shared ones), an empty slot's −30; "probabilities" is the softmax of the live
// logits, exactly 0 elsewhere. Computed in fp16, as the published model is, and cast to fp32.
#include <filesystem>

namespace programkit {

// A model package when `bundle` ends in ".mlpackage", else a compiled bundle.
void writeCuaProgramBundle(const std::filesystem::path& bundle);

}  // namespace programkit
