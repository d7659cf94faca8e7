/*
 * Runs a recorded file through one of two recognisers, chosen by the engine setting, and prints
 * what they hear. The sliding-window road feeds the whole file at once, lets a second thread print
 * the updates and waits before it asks for the final text. The Nemotron road feeds short slices
 * through a source whose events land in a printing sink, and builds the final text from the
 * confirmed ones. On both roads an exception ends the run as one error line.
 */
#include "sidecar/Sources/AudioTapCLI/ValidateMode.hpp"

#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Error.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "sidecar/Sources/AudioTapCLI/AudioFileReading.hpp"
#include "sidecar/Sources/AudioTapCore/RmsHistory.hpp"
#include "sidecar/Sources/AudioTapCore/VadTracker.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace tandu {
namespace {

constexpr std::string_view kError = "[validate] ERROR: ";

void printFinalBlock(const DiagnosticWriter& out, const std::string& text) {
    out("");
    out("=== FINAL TRANSCRIPT ===");
    out(text);
    out("========================");
}

std::string loadedLine(const platform::PcmBuffer& buffer) {
    // Ends after the bare rate, as each caller adds the unit and what else it wants to show.
    return "[validate] Loaded " + std::to_string(buffer.frameLength()) + " frames at " +
           vocalith::decimalText(buffer.format().sampleRate);
}

// Accepts either number type an event value may hold. A missing key or a value of another type
// counts as 0, so a chunk without times prints as 0.00s to 0.00s.
double numberOr0(const Event& event, const std::string& key) {
    const auto found = event.find(key);
    if (found == event.end()) return 0;
    if (const auto* number = std::get_if<double>(&found->second)) return *number;
    if (const auto* integer = std::get_if<std::int64_t>(&found->second)) return static_cast<double>(*integer);
    return 0;
}

// Frames of every channel from `offset` on, in a new buffer of the same format; none when it
// cannot be had.
std::unique_ptr<platform::PcmBuffer> slice(const platform::PcmBuffer& whole, std::uint32_t offset,
                                           std::uint32_t frames) {
    auto part = platform::PcmBuffer::make(whole.format(), frames);
    if (!part) return nullptr;
    for (std::uint32_t channel = 0; channel < whole.format().channelCount; ++channel) {
        const float* from = whole.floatChannelData(channel);
        float* to = part->floatChannelData(channel);
        if (from == nullptr || to == nullptr) return nullptr;
        // There is no bounds check here: the caller keeps `offset` plus `frames` within the length
        // of `whole`.
        std::memcpy(to, from + offset, static_cast<std::size_t>(frames) * sizeof(float));
    }
    part->setFrameLength(frames);
    return part;
}

// The whole file, or none after its error line.
std::unique_ptr<platform::PcmBuffer> readFile(const std::string& filePath, const ValidationDependencies& deps) {
    auto buffer = readWholeAudioFile(filePath);
    // Only a null buffer is reported here; an exception from the reader passes to the catch of the
    // calling mode.
    if (!buffer) deps.err(std::string(kError) + "Could not allocate PCM buffer");
    return buffer;
}

void runSlidingWindowValidation(const std::string& filePath, const ValidationDependencies& deps) {
    deps.err("[validate] Loading audio file: " + vocalith::escapedForLog(filePath));
    const auto buffer = readFile(filePath, deps);
    if (!buffer) return;
    deps.err(loadedLine(*buffer) + " Hz, " + std::to_string(buffer->format().channelCount) + " ch");
    deps.err("[validate] Model cache: " + vocalith::escapedForLog(deps.modelsFolder.string()));
    deps.err("[validate] Loading Vocalith v3 model (downloads ~500MB on first run)...");
    // Checked before the download, so that a build without this recogniser does not fetch a model
    // it cannot run.
    if (!deps.makeSlidingWindow) throw std::runtime_error("The sliding-window recogniser is not part of this build");
    const auto manager = deps.makeSlidingWindow(deps.settings->tanduAsrConfig);
    const auto folder = deps.slidingWindowModels.download({});
    manager->loadModels(deps.slidingWindowModels.load(folder, {}));
    // The one empty line of the mode's standard error.
    deps.err("[validate] Model loaded. Starting transcription...\n");

    std::shared_ptr<SlidingWindowUpdateStream> updates = manager->transcriptionUpdates();
    // Holds its own copies of the stream and the writer. If a later step raises, the thread's
    // destructor requests a stop and joins it, so the exception can still reach the caller's
    // catch.
    std::jthread printer([updates, out = deps.out](std::stop_token stop) {
        while (auto update = updates->next(stop)) {
            std::optional<std::pair<double, double>> span;
            if (!update->tokenTimings.empty())
                span.emplace(update->tokenTimings.front().startTime, update->tokenTimings.back().endTime);
            out(transcriptLine(update->isConfirmed, span, update->text));
        }
    });
    manager->startStreaming(vocalith::AudioSource::microphone);
    manager->streamAudio(*buffer);
    const double seconds = static_cast<double>(buffer->frameLength()) / buffer->format().sampleRate;
    deps.err("[validate] Fed " + vocalith::fixedText(seconds, 1) + "s of audio, waiting for processing...");
    // Waits for the length of the audio in whole seconds, but at least 5: a file of 3.7 s waits 5
    // s, one of 92.6 s waits 92 s. An interrupted sleep raises, and the run then ends with an
    // error line and no final block.
    deps.sleep(std::chrono::seconds(std::max<std::int64_t>(5, static_cast<std::int64_t>(std::trunc(seconds)))));
    const std::string text = manager->finish();
    printer.request_stop();
    // Joined before the block is printed, so that no update line can land in the middle of it.
    printer.join();
    printFinalBlock(deps.out, text);
}

}  // namespace

std::string transcriptLine(bool confirmed, const std::optional<std::pair<double, double>>& span,
                           std::string_view text) {
    // Both tags are 11 characters wide, which keeps the texts of confirmed and partial lines
    // aligned.
    std::string line = confirmed ? "[CONFIRMED]" : "[partial  ]";
    if (span)
        line += " [" + vocalith::fixedText(span->first, 2) + "s\u2013" + vocalith::fixedText(span->second, 2) + "s]";
    line += ' ';
    line += text;
    return line;
}

void ValidatePrintSink::emit(const Event& event) {
    const auto name = event.find("event");
    // Events of other names are ignored, since the tracker is given this same sink. The type is
    // tested before the value is taken, as `std::get` raises on a mismatch.
    if (name == event.end() || std::get_if<std::string>(&name->second) == nullptr ||
        std::get<std::string>(name->second) != "transcript_chunk")
        return;
    const auto text = event.find("text");
    if (text == event.end() || std::get_if<std::string>(&text->second) == nullptr) return;
    bool isFinal = false;
    if (const auto found = event.find("is_final"); found != event.end())
        if (const auto* flag = std::get_if<bool>(&found->second)) isFinal = *flag;
    const std::string& words = std::get<std::string>(text->second);
    out_(transcriptLine(isFinal, std::make_pair(numberOr0(event, "ts_start"), numberOr0(event, "ts_end")), words));
    if (!isFinal) return;
    // The lock covers only the list; the line above was printed without it. Partial texts have
    // already returned, so they never enter the final transcript.
    std::lock_guard guard(lock_);
    confirmed_.push_back(words);
}

std::vector<std::string> ValidatePrintSink::confirmed() const {
    // Returns a copy made under the lock, so the caller can read it while further events arrive.
    std::lock_guard guard(lock_);
    return confirmed_;
}

void runValidation(const std::string& filePath, const ValidationDependencies& deps) {
    // The settings pointer must be set. The Nemotron road catches its own exceptions and so stays
    // outside the try block below.
    if (deps.settings->tanduAsrEngine == AsrEngine::nemotron) {
        runNemotronValidation(filePath, deps);
        return;
    }
    try {
        runSlidingWindowValidation(filePath, deps);
    } catch (...) {
        deps.err(std::string(kError) + vocalith::escapedForLog(vocalith::textualForm(std::current_exception())));
    }
}

void runNemotronValidation(const std::string& filePath, const ValidationDependencies& deps) {
    const Settings& settings = *deps.settings;
    try {
        deps.err("[validate] engine=nemotron tier=" + std::to_string(vocalith::rawValue(settings.tanduNemotronTier)) +
                 "ms file=" + vocalith::escapedForLog(filePath));
        const auto buffer = readFile(filePath, deps);
        if (!buffer) return;
        deps.err(loadedLine(*buffer) + " Hz");
        // 100 ms slices, never empty at the rates a file may have.
        static_assert(kLowestRecordingRate >= 10);
        // A tenth of the rate in frames, so 16000 Hz gives 1600. The upper limit keeps the
        // conversion to 32 bits defined, and a step of 0 would keep the loop below from ever
        // advancing.
        const auto step = static_cast<std::uint32_t>(std::min(buffer->format().sampleRate * 0.1, 4294967295.0));

        // Left empty unless the Neural Engine is switched off; only then is a configuration made
        // here, for the CPU alone.
        std::optional<coreml::MLModelConfiguration> configuration;
        if (!settings.tanduAsrUsesNeuralEngine)
            configuration = vocalith::MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuOnly);
        const auto manager = deps.makeNemotron(configuration, settings.tanduNemotronTier);
        deps.err("[validate] Loading Nemotron model (downloads ~564MB on first run)...");
        // The order matters: the files must be there before loading, and they are confirmed only
        // once loading has returned without an exception.
        deps.ensureNemotronModels();
        manager->loadModels({});
        if (deps.confirmNemotronModels) deps.confirmNemotronModels();

        // The sink, levels and tracker are declared before the source that is given them, so they
        // are destroyed after it.
        ValidatePrintSink sink(deps.out);
        RmsHistory levels(300);
        VadTracker tracker(1, sink, 1.5);
        NemotronSource source(*manager, 1, RmsHistory::Source::mic, levels, nullptr, tracker, sink,
                              settings.tanduItnEnabled, deps.sourceEnvironment);
        const std::uint32_t frames = buffer->frameLength();
        // The last step is just the remainder, so `offset` lands on `frames` and cannot wrap
        // around. With a step of 1600, a file of 4000 frames is fed as 1600, 1600 and 800.
        for (std::uint32_t offset = 0; offset < frames; offset += std::min(step, frames - offset)) {
            const auto part = slice(*buffer, offset, std::min(step, frames - offset));
            if (!part) {
                deps.err(std::string(kError) + "buffer slice allocation failed");
                // Gives up without finishing the session: lines already printed stay, but no final
                // block follows.
                return;
            }
            source.feed(*part);
        }
        // Comes before the confirmed texts are read, so that chunks emitted while the session ends
        // are part of the final transcript.
        source.finishSession();
        printFinalBlock(deps.out, vocalith::joined(sink.confirmed(), " "));
    } catch (...) {
        deps.err(std::string(kError) + vocalith::escapedForLog(vocalith::textualForm(std::current_exception())));
    }
}

}  // namespace tandu
