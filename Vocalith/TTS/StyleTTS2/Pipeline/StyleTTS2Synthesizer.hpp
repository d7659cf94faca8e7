#pragma once
// One utterance of StyleTTS2 symbol ids and a reference mel to 24 kHz samples: the eight stage
// models in order, with the arithmetic between them on the CPU. It keeps no state of its own; any
// thread may call it, and each call holds the models it uses for as long as it runs, so an unload
// of the store meanwhile does not pull them from under it.
#include <cstdint>
#include <memory>
#include <vector>

namespace vocalith {

class StyleTTS2ModelStore;

class StyleTTS2Synthesizer {
public:
    explicit StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store);

    // `referenceMel` holds 80 × referenceMelFrames values, band by band. StyleTTS2Error:
    // invalidTensorShape ("tokens") for no ids or an id outside the symbol table, ("reference_mel")
    // for fewer than 1 frame or a mel of another size, ("bert.d_en", "decoder_pre") for model
    // outputs of the wrong size; noBucketAvailable beyond 256 ids, before any model runs;
    // inferenceFailed for a failed or malformed prediction; notInitialized for a model the store
    // has not loaded; the store's download and load errors.
    std::vector<float> synthesize(const std::vector<std::int32_t>& tokenIds, const std::vector<float>& referenceMel,
                                  std::int64_t referenceMelFrames, float alpha, float beta,
                                  std::uint64_t noiseSeed) const;

private:
    std::shared_ptr<StyleTTS2ModelStore> store_;
};

}  // namespace vocalith
