#pragma once
// The records of the Pocket pipeline: planned text chunks, the one-shot synthesis result, and the
// flat copy of a model output that the flow decoder takes.
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vocalith::PocketTtsSynthesizer {

struct TextChunk {
    std::string text;  // as cut from the cleaned input, not yet normalised for generation
    bool isMidSentence = false;
    bool operator==(const TextChunk&) const = default;
};

struct SynthesisResult {
    std::vector<std::uint8_t> audio;  // a WAV file (mono, 24 kHz) of `samples`
    std::vector<float> samples;
    std::int64_t frameCount = 0;
    std::optional<std::int64_t> eosStep;
};

// A new [1, dim] float32 array holding the first `dim` floats of the source's storage in storage
// order (its shape and strides are not consulted). Throws PocketTTSError.processingFailed for a
// source that is not float32 or holds fewer than `dim` values, or for a negative `dim`.
std::shared_ptr<coreml::MLMultiArray> reshapeToFlat(const coreml::MLMultiArray& source, std::int64_t dim);

// The first `count` elements in row-major order as float32 values, whatever the element type and
// strides (one block copy for dense float32). Throws PocketTTSError.processingFailed, opening with
// `what`, when the array holds fewer.
std::vector<float> leadingFloats(const coreml::MLMultiArray& array, std::int64_t count, const std::string& what);

}  // namespace vocalith::PocketTtsSynthesizer
