#pragma once
// "--validate <file>": runs the configured recogniser over a recorded file, prints every
// transcript update as it arrives and the final transcript, and reports progress and failures on
// standard error. Always ends normally: failures are printed.
#include "sidecar/Sources/AudioTapCLI/NemotronSource.hpp"
#include "sidecar/Sources/AudioTapCLI/Recognisers.hpp"
#include "sidecar/Sources/AudioTapCLI/Settings.hpp"
#include "sidecar/Sources/AudioTapCore/EventSink.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tandu {

// "[CONFIRMED] [0.00s–0.75s] text", or "[partial  ] text" without a span.
std::string transcriptLine(bool confirmed, const std::optional<std::pair<double, double>>& span, std::string_view text);

// Prints each `transcript_chunk` it receives as a transcript line and keeps the confirmed texts.
class ValidatePrintSink final : public EventSink {
public:
    explicit ValidatePrintSink(DiagnosticWriter out) : out_(std::move(out)) {}
    void emit(const Event& event) override;
    std::vector<std::string> confirmed() const;

private:
    DiagnosticWriter out_;
    mutable std::mutex lock_;
    std::vector<std::string> confirmed_;
};

struct ValidationDependencies {
    const Settings* settings = nullptr;
    DiagnosticWriter out;  // a line of standard output
    DiagnosticWriter err;  // a line of standard error, its newline added by the writer
    NemotronStreamingRecogniserFactory makeNemotron;
    std::function<void()> ensureNemotronModels;
    std::function<void()> confirmNemotronModels;  // after the models loaded; may be empty
    NemotronSourceEnvironment sourceEnvironment;
    SlidingWindowModelLoader slidingWindowModels;
    // None while the sliding-window recogniser is not part of the build: that road then fails
    // with an error line.
    SlidingWindowRecogniserFactory makeSlidingWindow;
    std::function<void(std::chrono::seconds)> sleep;  // raises when interrupted
    std::filesystem::path modelsFolder;
};

void runValidation(const std::string& filePath, const ValidationDependencies& deps);
void runNemotronValidation(const std::string& filePath, const ValidationDependencies& deps);

}  // namespace tandu
