#include "sidecar/Sources/AudioTapCLI/AECProcessor.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace tandu {

std::optional<std::vector<float>> convertOnce(platform::AudioFormatConverter& converter,
                                              const platform::PcmBuffer& buffer, std::uint32_t extraFrames,
                                              std::string& error) {
    const double outputRate = converter.outputFormat().sampleRate;
    const double inputRate = buffer.format().sampleRate;
    const double frames = std::trunc(outputRate / inputRate * static_cast<double>(buffer.frameLength()));
    if (!(frames >= 0 && frames + extraFrames <= static_cast<double>(std::numeric_limits<std::uint32_t>::max())))
        return std::nullopt;
    auto output = platform::PcmBuffer::make(converter.outputFormat(), static_cast<std::uint32_t>(frames) + extraFrames);
    if (!output) return std::nullopt;
    bool handedOver = false;
    const auto status = converter.convert(
        *output, error, [&](std::uint32_t, platform::ConverterInputStatus& inputStatus) -> const platform::PcmBuffer* {
            if (handedOver) {
                inputStatus = platform::ConverterInputStatus::noDataNow;
                return nullptr;
            }
            handedOver = true;
            inputStatus = platform::ConverterInputStatus::haveData;
            return &buffer;
        });
    if (status == platform::ConverterOutputStatus::error) {
        if (error.empty()) error = "unknown";
        return std::nullopt;
    }
    const float* samples = output->floatChannelData(0);
    return std::vector<float>(samples, samples + output->frameLength());
}

std::unique_ptr<AECProcessor> AECProcessor::make(std::shared_ptr<AECEngine> engine, DiagnosticWriter log) {
    if (!engine) return nullptr;
    const auto format = platform::AudioFormat::monoFloat32(engine->sampleRate());
    if (!format || engine->frameLength() < 1) return nullptr;
    return std::unique_ptr<AECProcessor>(new AECProcessor(std::move(engine), *format, std::move(log)));
}

AECProcessor::AECProcessor(std::shared_ptr<AECEngine> engine, platform::AudioFormat engineFormat, DiagnosticWriter log)
    : engine_(std::move(engine)),
      engineFormat_(engineFormat),
      log_(std::move(log)),
      renderReblocker_(engine_->frameLength()),
      captureReblocker_(engine_->frameLength()) {}

std::vector<float> AECProcessor::convert(Conversion& side, const platform::PcmBuffer& buffer) {
    if (!side.inputFormat || !(*side.inputFormat == buffer.format())) {
        // The format is stored even when no converter can be made, so the next buffer of the
        // same format does not try again.
        side.converter = platform::AudioFormatConverter::make(buffer.format(), engineFormat_);
        side.inputFormat = buffer.format();
        ++side.made;
    }
    if (!side.converter) return {};
    std::string error;
    auto samples = convertOnce(*side.converter, buffer, 1024, error);
    if (!samples) {
        if (!error.empty() && log_) log_("[aec] convert failed: " + error);
        return {};
    }
    return std::move(*samples);
}

void AECProcessor::feedRender(const platform::PcmBuffer& buffer) {
    std::lock_guard guard(lock_);
    const std::vector<float> samples = convert(render_, buffer);
    if (samples.empty()) return;
    for (const auto& frame : renderReblocker_.push(samples)) engine_->processRender(frame);
}

std::unique_ptr<platform::PcmBuffer> AECProcessor::processCapture(const platform::PcmBuffer& buffer) {
    std::lock_guard guard(lock_);
    const std::vector<float> samples = convert(capture_, buffer);
    if (samples.empty()) return nullptr;
    std::vector<float> output;
    for (auto& frame : captureReblocker_.push(samples)) {
        const std::vector<float> cleaned = engine_->processCapture(frame);
        filterEnergy_.add(frame, cleaned);
        output.insert(output.end(), cleaned.begin(), cleaned.end());
    }
    if (output.empty() || output.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
    auto result = platform::PcmBuffer::make(engineFormat_, static_cast<std::uint32_t>(output.size()));
    if (!result) return nullptr;
    std::copy(output.begin(), output.end(), result->floatChannelData(0));
    result->setFrameLength(static_cast<std::uint32_t>(output.size()));
    return result;
}

void AECProcessor::reset() {
    std::lock_guard guard(lock_);
    filterEnergy_ = {};
    renderReblocker_.reset();
    captureReblocker_.reset();
    engine_->reset();
}

FilterEnergy AECProcessor::takeFilterEnergy() {
    std::lock_guard guard(lock_);
    return std::exchange(filterEnergy_, FilterEnergy{});
}

std::int64_t AECProcessor::pendingSamples(Side side) const {
    std::lock_guard guard(lock_);
    return side == Side::render ? renderReblocker_.bufferedCount() : captureReblocker_.bufferedCount();
}

std::int64_t AECProcessor::convertersMade(Side side) const {
    std::lock_guard guard(lock_);
    return side == Side::render ? render_.made : capture_.made;
}

}  // namespace tandu
