#pragma once

#include "tevrin/aec3/EchoPathChange.hpp"
#include "tevrin/aec3/blocks/Block.hpp"
#include "tevrin/aec3/delay/DelayEstimate.hpp"
#include "tevrin/aec3/render/RenderBuffer.hpp"

#include <optional>

namespace tevrin {

// Removes the echo from one capture block, given the render signal aligned with it.
class EchoRemover {
public:
    struct Metrics {
        double echo_return_loss = 0.0;
        double echo_return_loss_enhancement = 0.0;
    };

    virtual ~EchoRemover() = default;

    // linearOutput, when given, receives the linear filter output (one band, capture channels).
    virtual void processCapture(const EchoPathChange& echoPathChange, bool captureSignalSaturation,
                                const std::optional<DelayEstimate>& externalDelay, const RenderBuffer& renderBuffer,
                                Block* linearOutput, Block& capture) = 0;
    virtual Metrics getMetrics() const = 0;
    void setCaptureOutputUsage(bool used) { captureOutputUsed_ = used; }
    bool captureOutputUsed() const { return captureOutputUsed_; }

private:
    bool captureOutputUsed_ = true;
};

}  // namespace tevrin
