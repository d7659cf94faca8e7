/*
 * Builds labelled 16 kHz test timelines from installed recordings and from sentences synthesised
 * on the spot. Both builders load files through recordingAt16k and hand the samples to
 * voiceTimeline, which lays them between silences and asks energyLabel where the speech lies.
 * Labels are measured before gain or noise is applied, so the clean, quiet and noisy timelines
 * carry identical intervals. Gaps come from a fixed table and noise from a fixed starting state,
 * so neither changes between runs.
 */
#include "tools/harness/RealVoiceTimelines.hpp"

#include "Vocalith/Shared/Audio/AudioConverter.hpp"

#include <algorithm>
#include <cmath>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>

extern char** environ;

namespace harness {
namespace {

constexpr int64_t kVoiceRate = 16000;
constexpr int64_t kVoiceLabelFrame = 160;  // 10 ms

// Silences between recordings, cycled: 0.4 to 3 s.
constexpr double kVoiceGaps[] = {0.4, 1.2, 3.0, 0.8, 2.0, 0.6, 1.6};

std::vector<float> voiceSilence(double seconds) {
    return std::vector<float>(static_cast<size_t>(seconds * kVoiceRate), 0.0f);
}

// White noise of the given RMS from a 32-bit xorshift, the same every run.
void addVoiceNoise(std::vector<float>& samples, double rms) {
    // The state must not start at zero: xorshift maps zero to itself, and every sample would then
    // get the same offset.
    uint32_t state = 0x9E3779B9u;
    const double scale = rms * std::sqrt(3.0);  // uniform on [−a, a] has RMS a/√3
    for (float& s : samples) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Dividing by half the 32-bit maximum and subtracting 1 maps the state onto −1 to 1:
        // 4294967295 gives 2 − 1 = 1.
        s += static_cast<float>(scale * (static_cast<double>(state) / 2147483647.5 - 1.0));
    }
}

VoiceTimeline voiceTimeline(std::string name, const std::vector<std::vector<float>>& pieces, float gain,
                            bool labelled) {
    VoiceTimeline t;
    t.name = std::move(name);
    t.samples = voiceSilence(1.0);
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            // Since i starts at 1 here, the first gap is 1.2 s; with eight recordings the 0.4 s
            // entry comes last, at i = 7.
            const auto gap = voiceSilence(kVoiceGaps[i % std::size(kVoiceGaps)]);
            t.samples.insert(t.samples.end(), gap.begin(), gap.end());
        }
        // Taken after the gap is appended, so it is the piece's own first sample and turns the
        // label's offsets into timeline positions.
        const auto at = static_cast<int64_t>(t.samples.size());
        if (labelled) {
            // Measured on the piece without gain. A silent piece still adds an interval, an empty
            // one at its start.
            const SpeechInterval own = energyLabel(pieces[i]);
            t.speech.push_back({at + own.start, at + own.end});
        }
        for (float s : pieces[i]) t.samples.push_back(s * gain);
    }
    const auto tail = voiceSilence(1.5);
    t.samples.insert(t.samples.end(), tail.begin(), tail.end());
    return t;
}

// Runs a program found through PATH with this process's environment and waits for it. Returns its
// exit code, or −1 if it could not be started or did not exit normally, so callers need only
// compare with 0.
int runVoiceProgram(std::vector<std::string> args) {
    std::vector<char*> argv;
    // The pointers refer into args, which is held by value and not changed again, so they stay
    // valid through the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::filesystem::path alsaSoundsFolder() { return "/usr/share/sounds/alsa"; }

const std::vector<std::string>& alsaVoiceFiles() {
    static const std::vector<std::string> files = {"Front_Center.wav", "Front_Left.wav", "Front_Right.wav",
                                                   "Rear_Center.wav",  "Rear_Left.wav",  "Rear_Right.wav",
                                                   "Side_Left.wav",    "Side_Right.wav"};
    return files;
}

std::vector<float> recordingAt16k(const std::filesystem::path& file) {
    if (!std::filesystem::is_regular_file(file))
        throw std::runtime_error(file.string() + " is missing (scripts/setup installs alsa-utils and espeak-ng)");
    return vocalith::AudioConverter(static_cast<double>(kVoiceRate)).resampleAudioFile(file);
}

SpeechInterval energyLabel(const std::vector<float>& clean) {
    // Whole frames only: up to 159 samples at the end are not measured.
    const auto frames = static_cast<int64_t>(clean.size()) / kVoiceLabelFrame;
    std::vector<double> rms(static_cast<size_t>(frames));
    for (int64_t f = 0; f < frames; ++f) {
        double sum = 0;
        for (int64_t i = 0; i < kVoiceLabelFrame; ++i) {
            const double s = clean[static_cast<size_t>(f * kVoiceLabelFrame + i)];
            sum += s * s;
        }
        rms[static_cast<size_t>(f)] = std::sqrt(sum / kVoiceLabelFrame);
    }
    // Must come before the maximum is taken, as an empty range has no element to dereference.
    if (rms.empty()) return {};
    // −30 dB is a factor of about 0.0316, so a loudest frame of RMS 0.2 puts the threshold near
    // 0.0063.
    const double floor = std::pow(10.0, -30.0 / 20.0) * *std::max_element(rms.begin(), rms.end());
    int64_t first = -1, last = -1;
    // Only the outermost loud frames matter, so pauses inside the recording count as speech. The
    // floor > 0 test keeps digital silence from passing, where every frame would equal a threshold
    // of 0.
    for (int64_t f = 0; f < frames; ++f)
        if (rms[static_cast<size_t>(f)] >= floor && floor > 0) {
            if (first < 0) first = f;
            last = f;
        }
    if (first < 0) return {};
    // One past the last frame makes the end exclusive: frames 12 to 57 give samples 1920 to 9280.
    return {first * kVoiceLabelFrame, (last + 1) * kVoiceLabelFrame};
}

std::vector<VoiceTimeline> alsaTimelines() {
    std::vector<std::vector<float>> voices;
    for (const auto& file : alsaVoiceFiles()) voices.push_back(recordingAt16k(alsaSoundsFolder() / file));
    std::vector<VoiceTimeline> timelines;
    timelines.push_back(voiceTimeline("clean", voices, 1.0f, true));
    timelines.push_back(voiceTimeline("quiet", voices, 0.1f, true));
    VoiceTimeline noisy = voiceTimeline("noisy", voices, 1.0f, true);
    // Added to the finished timeline so that the silences carry the noise too, at an RMS of about
    // 0.0032.
    addVoiceNoise(noisy.samples, std::pow(10.0, -50.0 / 20.0));
    timelines.push_back(std::move(noisy));
    timelines.push_back(voiceTimeline("noise", {recordingAt16k(alsaSoundsFolder() / "Noise.wav")}, 1.0f, false));
    return timelines;
}

const std::vector<std::string>& spokenSentences() {
    static const std::vector<std::string> sentences = {
        "The meeting starts at ten, and the notes go out in the afternoon.",
        "Please remember to bring the quarterly figures for the review.",
        "Can everyone hear me clearly, or should I move closer to the microphone?",
    };
    return sentences;
}

std::vector<VoiceTimeline> spokenTimelines(const std::filesystem::path& folder) {
    std::vector<VoiceTimeline> timelines;
    for (size_t i = 0; i < spokenSentences().size(); ++i) {
        const auto file = folder / ("sentence" + std::to_string(i) + ".wav");
        // Must finish before the file is loaded below; waiting for the exit code ensures that.
        if (runVoiceProgram({"espeak-ng", "-v", "en", "-w", file.string(), spokenSentences()[i]}) != 0)
            throw std::runtime_error("espeak-ng could not be run (scripts/setup installs it)");
        timelines.push_back(voiceTimeline("sentence " + std::to_string(i), {recordingAt16k(file)}, 1.0f, true));
    }
    return timelines;
}

}  // namespace harness
