// The sidecar executable: settings from the environment, then the mode the command line selects.
#include "Vocalith/ITN/TextNormalizer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "platform/audio/AudioTimeStamp.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/host/HostInfo.hpp"
#include "sidecar/Sources/AudioTapCLI/Diagnostics.hpp"
#include "sidecar/Sources/AudioTapCLI/EchoEngines.hpp"
#include "sidecar/Sources/AudioTapCLI/NemotronBenchMode.hpp"
#include "sidecar/Sources/AudioTapCLI/NemotronManagerRecogniser.hpp"
#include "sidecar/Sources/AudioTapCLI/OfflineEchoModes.hpp"
#include "sidecar/Sources/AudioTapCLI/PermissionCheck.hpp"
#include "sidecar/Sources/AudioTapCLI/RunLoop.hpp"
#include "sidecar/Sources/AudioTapCLI/Settings.hpp"
#include "sidecar/Sources/AudioTapCLI/SlidingWindowManagerRecogniser.hpp"
#include "sidecar/Sources/AudioTapCLI/TerminationSignals.hpp"
#include "sidecar/Sources/AudioTapCLI/ValidateMode.hpp"
#include "sidecar/Sources/AudioTapCLI/WavCapture.hpp"
#include "sidecar/Sources/AudioTapCore/AbsoluteTime.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace tandu;

double absoluteTime() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
           kSecondsFrom1970To2001;
}

std::string hostSystem() {
    const auto host = platform::hostDescription();
    return host.operatingSystemName + " " + host.operatingSystemRelease;
}

[[noreturn]] void runSidecarMode() {
    // Before any thread starts: every thread inherits the blocked signals.
    static TerminationSignals signals;
    static StdoutEventSink sharedSink;
    const Settings& s = settings();
    ControllerDependencies deps;
    deps.settings = &s;
    deps.sink = &sharedSink;
    deps.log = writeDiagnostic;
    deps.makeNemotron = nemotronManagerFactory();
    deps.ensureNemotronModels = [tier = s.tanduNemotronTier](const vocalith::DownloadProgressHandler& handler) {
        ensureNemotronModels(NemotronProvisioning::forProcess(tier, writeDiagnostic), handler);
    };
    deps.confirmNemotronModels = [tier = s.tanduNemotronTier] {
        confirmNemotronModels(NemotronProvisioning::forProcess(tier, writeDiagnostic));
    };
    deps.refuseUnrepairableModels = [tier = s.tanduNemotronTier](const std::exception_ptr& failure) {
        refuseUnrepairableModels(NemotronProvisioning::forProcess(tier, writeDiagnostic), failure);
    };
    deps.slidingWindowModels = slidingWindowModelLoader();
    deps.makeSlidingWindow = slidingWindowManagerFactory();
    deps.sourceEnvironment = NemotronSourceEnvironment::process();
    deps.absoluteTime = absoluteTime;
    deps.steadyTime = [] { return platform::secondsForHostTime(platform::hostTimeNow()); };
    deps.now = [] { return std::chrono::system_clock::now(); };
    deps.hostSystem = hostSystem();
    static WavCaptureRegistry wavCapture(processEnvironment(), writeDiagnostic);
    deps.audioBackend = platform::audioBackendFromEnvironment;
    deps.environment = processEnvironment();
    deps.wavCapture = &wavCapture;
    deps.processID = static_cast<std::uint32_t>(::getpid());
    deps.sleep = [](std::chrono::nanoseconds duration, const std::stop_token& stop) {
        platform::sleepFor(duration, stop);
    };

    const RunLoopContext context{
        .settings = &s,
        .sink = &sharedSink,
        .log = writeDiagnostic,
        .now = deps.now,
        .inputFd = 0,
        .commandInput = [](std::function<void()> endInput) { signals.onFirstSignal(std::move(endInput)); },
    };
    SidecarController controller(std::move(deps));
    // The sidecar runs as one task; the main thread only waits for the process to end.
    std::thread task([&] { exitProcess(runSidecar(controller, context)); });
    task.join();
    exitProcess(0);
}

[[noreturn]] void runValidateMode(const mode::Validate& validate) {
    const Settings& s = settings();
    ValidationDependencies deps;
    deps.settings = &s;
    deps.out = writeOutputLine;
    deps.err = writeDiagnostic;
    deps.makeNemotron = nemotronManagerFactory();
    deps.ensureNemotronModels = [tier = s.tanduNemotronTier] {
        ensureNemotronModels(NemotronProvisioning::forProcess(tier, writeDiagnostic), {});
    };
    deps.confirmNemotronModels = [tier = s.tanduNemotronTier] {
        confirmNemotronModels(NemotronProvisioning::forProcess(tier, writeDiagnostic));
    };
    deps.sourceEnvironment = NemotronSourceEnvironment::process();
    deps.slidingWindowModels = slidingWindowModelLoader();
    deps.makeSlidingWindow = slidingWindowManagerFactory();
    deps.sleep = [](std::chrono::seconds duration) { platform::sleepFor(duration, {}); };
    deps.modelsFolder = vocalith::MLModelConfigurationUtils::defaultModelsDirectory();
    std::thread task([&] { runValidation(validate.filePath, deps); });
    task.join();
    exitProcess(0);
}

[[noreturn]] void runBenchMode(const mode::NemotronBench& bench) {
    BenchDependencies deps;
    deps.out = writeOutputLine;
    deps.err = writeDiagnostic;
    deps.makeNemotron = nemotronManagerFactory();
    deps.pinRevision = pinNemotronRevision;
    deps.normalizeSentence = [](std::string_view text) {
        return vocalith::TextNormalizer::shared().normalizeSentence(text);
    };
    deps.isNativeAvailable = [] { return vocalith::TextNormalizer::shared().isNativeAvailable; };
    std::thread task([&] { runNemotronBench(bench.filePath, bench.tierArg, bench.instances, deps); });
    task.join();
    exitProcess(0);
}

[[noreturn]] void runOfflineEchoMode(const Mode& mode) {
    const OfflineModeOutput io{writeOutputLine, writeDiagnostic};
    int status = 0;
    // The asynchronous modes run as one task; the main thread only waits for it.
    std::thread task([&] {
        if (const auto* process = std::get_if<mode::AecProcess>(&mode))
            status = runAECProcess(process->micPath, process->systemPath, process->outPath, io);
        else if (const auto* gated = std::get_if<mode::AecGated>(&mode))
            status = runAECGated(gated->micPath, gated->systemPath, gated->outPath, gated->engageThreshold,
                                 gated->disengageThreshold, io);
    });
    task.join();
    exitProcess(status);
}

[[noreturn]] void runPermissionMode() {
    static StdoutEventSink sharedSink;
    // The mode never fails: without a backend neither permission can be confirmed.
    std::thread task([&] {
        try {
            CaptureServices services{
                platform::audioBackendFromEnvironment(), &sharedSink, writeDiagnostic, absoluteTime, nullptr,
                static_cast<std::uint32_t>(::getpid())};
            runPermissionCheck(services);
        } catch (const std::exception& error) {
            writeDiagnostic(std::string("[sidecar] permission check: ") + error.what());
            for (const char* permission : {"microphone", "system_audio"}) {
                Event event = namedEvent("permission_result");
                event["permission"] = std::string(permission);
                event["granted"] = false;
                sharedSink.emit(event);
            }
        }
    });
    task.join();
    exitProcess(0);
}

// A launcher may start the process with a standard descriptor closed: the next descriptor opened
// (the signal descriptor, a model file) would take its number and be read as commands or written
// with events. Each closed one reads or writes /dev/null instead.
void openClosedStandardDescriptors() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: this one, as those below it are open.
        const int opened = ::open("/dev/null", (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_NOCTTY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    openClosedStandardDescriptors();
    // A parent that closes its end of a pipe must cost a write, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Standard output carries the event protocol: the toolkit's logger must not report there.
    vocalith::AppLogger::setReportsConsoleFailuresToSystemLog(true);

    const std::vector<std::string> args(argv, argv + argc);
    const Mode mode = dispatch(args);
    // A person asking for help gets the usage alone: nothing read, nothing started.
    if (std::holds_alternative<mode::Help>(mode)) {
        const std::string program = std::filesystem::path(args[0]).filename().string();
        writeOutputLine(usageText(program.empty() ? "AudioTapCLI" : program));
        exitProcess(0);
    }
    // A mistyped flag or a missing operand still runs what it selects (a parent may rely on that), but says so.
    if (const auto notice = ignoredArgumentsNotice(args)) writeDiagnostic(*notice);
    setSettings(Settings::fromEnvironment(processEnvironment(), applicationSupportFolder(), writeDiagnostic));
    if (std::holds_alternative<mode::Sidecar>(mode)) runSidecarMode();
    if (const auto* validate = std::get_if<mode::Validate>(&mode)) runValidateMode(*validate);
    if (const auto* bench = std::get_if<mode::NemotronBench>(&mode)) runBenchMode(*bench);
    if (std::holds_alternative<mode::AecSelfTest>(mode)) exitProcess(runAECSelfTest(writeOutputLine, writeDiagnostic));
    if (const auto* analyze = std::get_if<mode::BleedGateAnalyze>(&mode))
        exitProcess(runBleedGateAnalyze(analyze->micPath, analyze->systemPath, {writeOutputLine, writeDiagnostic}));
    if (std::holds_alternative<mode::AecProcess>(mode) || std::holds_alternative<mode::AecGated>(mode))
        runOfflineEchoMode(mode);
    runPermissionMode();
}
