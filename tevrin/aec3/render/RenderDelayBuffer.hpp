#pragma once

#include "tevrin/aec3/blocks/Aec3Fft.hpp"
#include "tevrin/aec3/blocks/Block.hpp"
#include "tevrin/aec3/config/EchoCanceller3Config.hpp"
#include "tevrin/aec3/delay/Decimator.hpp"
#include "tevrin/aec3/render/AlignmentMixer.hpp"
#include "tevrin/aec3/render/DownsampledRenderBuffer.hpp"
#include "tevrin/aec3/render/RenderBuffer.hpp"
#include "tevrin/simd/SimdBackend.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace tevrin {

enum class BufferingEvent { None, RenderUnderrun, RenderOverrun };

// Stores the render signal as blocks, spectra, transforms and a decimated signal, and aligns
// the read positions with the capture signal by the render delay.
class RenderDelayBuffer {
public:
    RenderDelayBuffer(SimdBackend backend, const EchoCanceller3Config& config, std::size_t numBands,
                      std::size_t numRenderChannels);

    // Back to the default delay with one block of render data available.
    void reset();
    BufferingEvent insert(const Block& block);
    BufferingEvent prepareCaptureProcessing();
    // Aligns the buffers by a delay in blocks; false when that delay is already applied.
    bool alignFromDelay(std::size_t delay);

    // The current delay of the read positions in blocks, net of the render data still waiting.
    int computeDelay() const;
    std::size_t maxDelay() const { return blocks_.size - 1 - bufferHeadroom_; }
    std::optional<std::size_t> delay() const { return delay_; }

    const RenderBuffer& getRenderBuffer() const { return renderBuffer_; }
    const DownsampledRenderBuffer& getDownsampledRenderBuffer() const { return lowRate_; }

private:
    int bufferLatency() const;
    void applyTotalDelay(int delay);
    void advanceReadIndices();

    SimdBackend backend_;
    std::optional<std::size_t> delay_;
    BlockBuffer blocks_;
    SpectrumBuffer spectra_;
    FftBuffer ffts_;
    DownsampledRenderBuffer lowRate_;
    RenderBuffer renderBuffer_;
    AlignmentMixer renderMixer_;
    Decimator renderDecimator_;
    Aec3Fft fft_;
    std::vector<float> renderDs_;
    std::size_t defaultDelay_;
    std::size_t subBlockSize_;
    std::size_t bufferHeadroom_;
    std::size_t excessRenderDetectionIntervalBlocks_;
    std::size_t maxAllowedExcessRenderBlocks_;
    std::size_t minLatencyBlocks_ = 0;
    std::size_t excessRenderDetectionCounter_ = 0;
    float renderLinearAmplitudeGain_;
};

}  // namespace tevrin
