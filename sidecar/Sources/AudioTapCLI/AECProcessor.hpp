#pragma once
// Between the capture sources and an echo engine: converts buffers of any format to the engine's
// (mono float at its rate), cuts them into whole frames, feeds system audio to the render side and
// cleans microphone audio on the capture side, keeping account of the energy that survives.
// Operations run one at a time.
#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/AudioFormatConverter.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "sidecar/Sources/AudioTapCLI/Settings.hpp"
#include "sidecar/Sources/AudioTapCore/AECEngine.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tandu {

class AECProcessor {
public:
    enum class Side { render, capture };

    // None when the engine's format cannot be made. `log` takes the conversion failures.
    static std::unique_ptr<AECProcessor> make(std::shared_ptr<AECEngine> engine, DiagnosticWriter log);

    void feedRender(const platform::PcmBuffer& buffer);
    // The cleaned samples of every frame the buffer completed; none when it completed none.
    std::unique_ptr<platform::PcmBuffer> processCapture(const platform::PcmBuffer& buffer);
    // Zero energy, no pending samples, engine adaptation forgotten; the converters stay.
    void reset();
    FilterEnergy takeFilterEnergy();

    const platform::AudioFormat& engineFormat() const { return engineFormat_; }
    std::int64_t pendingSamples(Side side) const;
    // Converters made so far for the side (each input format change makes one).
    std::int64_t convertersMade(Side side) const;

private:
    struct Conversion {
        std::unique_ptr<platform::AudioFormatConverter> converter;
        std::optional<platform::AudioFormat> inputFormat;
        std::int64_t made = 0;
    };

    AECProcessor(std::shared_ptr<AECEngine> engine, platform::AudioFormat engineFormat, DiagnosticWriter log);
    std::vector<float> convert(Conversion& side, const platform::PcmBuffer& buffer);

    mutable std::mutex lock_;
    std::shared_ptr<AECEngine> engine_;
    platform::AudioFormat engineFormat_;
    DiagnosticWriter log_;
    Conversion render_;
    Conversion capture_;
    FrameReblocker renderReblocker_;
    FrameReblocker captureReblocker_;
    FilterEnergy filterEnergy_;
};

// A converter that keeps its history between buffers: it is handed one buffer and then told that
// no more data is there now, never that the stream ended. Returns the output's first channel;
// none on a conversion error (with its description) or when no output buffer can be had.
std::optional<std::vector<float>> convertOnce(platform::AudioFormatConverter& converter,
                                              const platform::PcmBuffer& buffer, std::uint32_t extraFrames,
                                              std::string& error);

}  // namespace tandu
