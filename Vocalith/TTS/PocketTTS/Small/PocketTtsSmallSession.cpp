#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallSession.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsTextPlanning.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <cmath>

namespace vocalith {
namespace {

namespace P = PocketTtsSynthesizer;

// The chunk budget asks for this many tokens; the voice's room in the cache may cut it.
constexpr std::int64_t kSmallSessionRequestedTokens = 512;
constexpr std::int64_t kSmallSessionPreferredTokens = 50;
// The smallest positive float, so that ln(u1) is finite.
constexpr float kSmallSessionTiny = 0x1p-149f;
// 2π rounded to the nearest float (0x40C90FDB).
constexpr float kSmallSessionTwoPi = 6.28318548f;

const AppLogger& smallSessionLogger() {
    static const AppLogger logger("PocketTtsSmallSession");
    return logger;
}

void smallSessionReplace(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string smallSessionTrimmed(const std::string& text) {
    const std::u32string scalars = platform::unicode::scalars(text);
    const auto blank = [](char32_t c) { return platform::unicode::isWhiteSpace(c) || platform::unicode::isNewline(c); };
    std::size_t begin = 0, end = scalars.size();
    while (begin < end && blank(scalars[begin])) ++begin;
    while (end > begin && blank(scalars[end - 1])) --end;
    if (begin == 0 && end == scalars.size()) return text;
    return platform::unicode::utf8(std::u32string_view(scalars).substr(begin, end - begin));
}

}  // namespace

// What the frame stream's termination hook may touch without holding the session.
struct PocketTtsSmallSession::Control {
    std::stop_source stop;
    std::shared_ptr<platform::Channel<std::string>> texts = std::make_shared<platform::Channel<std::string>>();

    void requestStop() {
        stop.request_stop();
        texts->cancel();
    }
};

std::vector<float> PocketTtsSmallSession::noise(std::int64_t ldim, float temperature, SeededRNG& rng) {
    const float amplitude = std::sqrt(temperature);
    std::vector<float> values(static_cast<std::size_t>(std::max<std::int64_t>(ldim, 0)));
    for (float& value : values) {
        const float u1 = unitDraw(rng) + kSmallSessionTiny;
        const float u2 = unitDraw(rng);
        value = amplitude * std::sqrt(-2.0f * std::log(u1)) * std::cos(kSmallSessionTwoPi * u2);
    }
    return values;
}

PocketTtsSmallSession::PocketTtsSmallSession(Private, std::unique_ptr<PocketTtsSmallEngine> engine,
                                             std::shared_ptr<const PocketTtsSmallConstants> constants,
                                             Fp16Snapshot voiceSnapshot, float temperature, std::uint64_t seed,
                                             TextNormalizer textNormalizer)
    : engine_(std::move(engine)),
      constants_(std::move(constants)),
      voiceSnapshot_(std::move(voiceSnapshot)),
      temperature_(temperature),
      rng_(seed),
      textNormalizer_(std::move(textNormalizer)),
      frames_(std::make_shared<P::FrameStream>()),
      control_(std::make_shared<Control>()) {}

std::shared_ptr<PocketTtsSmallSession> PocketTtsSmallSession::make(
    std::unique_ptr<PocketTtsSmallEngine> engine, std::shared_ptr<const PocketTtsSmallConstants> constants,
    Fp16Snapshot voiceSnapshot, std::optional<float> temperature, std::uint64_t seed, TextNormalizer textNormalizer) {
    if (!engine || !constants) throw PocketTTSError::processingFailed("PocketTTS small session needs an engine");
    const float resolved = temperature.value_or(constants->arch.temperature);
    // A negative or non-finite temperature would make every noise value NaN.
    P::validateTemperature(resolved);
    const float position = voiceSnapshot.position;
    if (!std::isfinite(position) || position < 0 || position > static_cast<float>(constants->state.kvCacheLen))
        throw PocketTTSError::processingFailed("PocketTTS small session voice position is not a cache position");
    auto session =
        std::make_shared<PocketTtsSmallSession>(Private{}, std::move(engine), std::move(constants),
                                                std::move(voiceSnapshot), resolved, seed, std::move(textNormalizer));
    session->voicePosition_ = static_cast<std::int64_t>(position);
    return session;
}

PocketTtsSmallSession::~PocketTtsSmallSession() { cancel(); }

void PocketTtsSmallSession::start() {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    frames_->onTermination([weak = std::weak_ptr<Control>(control_)](platform::ChannelTermination) {
        if (auto control = weak.lock()) control->requestStop();
    });
    // The thread holds no reference to the session: the session's owner decides when it goes, and
    // its destructor waits for the thread, so no thread ever joins itself.
    thread_ = std::jthread([this, stop = control_->stop.get_token()] { generateLoop(stop); });
}

std::shared_ptr<PocketTtsSynthesizer::FrameStream> PocketTtsSmallSession::frames() {
    std::lock_guard lock(mutex_);
    if (auto handle = consumer_.lock()) return handle;
    if (consumerMade_) return frames_;  // every handle was released: the stream is cancelled already
    consumerMade_ = true;
    auto handle = platform::consumerHandle(frames_);
    consumer_ = handle;
    return handle;
}

bool PocketTtsSmallSession::stopRequested() const { return control_->stop.stop_requested(); }

void PocketTtsSmallSession::enqueue(std::string_view text) { control_->texts->send(std::string(text)); }

void PocketTtsSmallSession::finish() { control_->texts->finish(); }

void PocketTtsSmallSession::cancel() {
    control_->requestStop();
    std::lock_guard join(joinMutex_);
    std::lock_guard lock(mutex_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::string PocketTtsSmallSession::prepared(const std::string& text) const {
    std::string result;
    if (textNormalizer_) {
        result = textNormalizer_(text);
    } else {
        result = text;
        smallSessionReplace(result, "\u2013", ",");
        smallSessionReplace(result, "\u2014", ",");
        smallSessionReplace(result, "\u2019", "'");
        smallSessionReplace(result, "\u2018", "'");
    }
    return smallSessionTrimmed(result);
}

void PocketTtsSmallSession::generateLoop(const std::stop_token& stop) {
    try {
        std::int64_t utterance = 0;
        const std::int64_t cacheLen = constants_->state.kvCacheLen;
        while (!stop.stop_requested()) {
            std::optional<std::string> text;
            try {
                text = control_->texts->next(stop);
            } catch (const platform::CancellationError&) {
                break;
            }
            if (!text) break;
            const std::string trimmed = prepared(*text);
            if (trimmed.empty()) continue;
            const std::int64_t maxTokens =
                P::effectiveMaxTokensPerChunk(kSmallSessionRequestedTokens, voicePosition_, cacheLen);
            const auto chunks = P::chunkTextWithMetadata(trimmed, constants_->tokenizer, maxTokens,
                                                         std::min(maxTokens, kSmallSessionPreferredTokens),
                                                         voicePosition_, PocketTtsLanguage::english, cacheLen);
            smallSessionLogger().info("Small session enqueued '" + trimmed + "', " + std::to_string(chunks.size()) +
                                      " chunk(s)");
            engine_->beginUtterance();
            const auto count = static_cast<std::int64_t>(chunks.size());
            for (std::int64_t i = 0; i < count && !stop.stop_requested(); ++i)
                generateChunk({chunks[static_cast<std::size_t>(i)], i, count, utterance}, stop);
            ++utterance;
        }
        frames_->finish();
    } catch (...) {
        frames_->finish(std::current_exception());
    }
}

void PocketTtsSmallSession::generateChunk(const ChunkJob& job, const std::stop_token& stop) {
    const auto& arch = constants_->arch;
    const std::int64_t cacheLen = constants_->state.kvCacheLen;
    const auto normalized = P::normalizeText(job.chunk.text, job.chunk.isMidSentence, PocketTtsLanguage::english);
    const std::vector<int> ids =
        normalized.text.empty() ? std::vector<int>{} : constants_->tokenizer.encode(normalized.text);
    const auto conditioning = constants_->embed(ids);
    engine_->reset(voiceSnapshot_);
    engine_->prefill(conditioning, static_cast<std::int64_t>(ids.size()));
    const auto position = static_cast<std::int64_t>(engine_->position());
    smallSessionLogger().info("Small chunk " + std::to_string(job.index) + ": '" + normalized.text + "' (" +
                              std::to_string(ids.size()) + " tokens, KV at " + std::to_string(position) + ")");
    const std::int64_t frameLimit =
        std::min(std::max<std::int64_t>(cacheLen - position, 0), P::estimateMaxFrames(normalized.text));
    const std::int64_t extraFrames = normalized.framesAfterEos + arch.framesAfterEosExtra();
    const std::vector<float> ramp = arch.fadeInRamp();
    std::vector<float> sequence = constants_->bosEmbedding;
    std::optional<std::int64_t> eosStep;
    if (frameLimit > 0 && !stop.stop_requested()) {
        for (std::int64_t step = 0;; ++step) {
            const auto frame = engine_->generateDecodeFrame(sequence, noise(arch.ldim, temperature_, rng_));
            if (!eosStep && step >= arch.minFramesBeforeEos && frame.eosLogit > arch.eosThreshold) {
                eosStep = step;
                smallSessionLogger().info("Small chunk " + std::to_string(job.index) + " EOS at step " +
                                          std::to_string(step));
            }
            if (eosStep && step >= *eosStep + extraFrames) break;
            std::vector<float> samples = frame.audio;
            if (step == 0)
                for (std::size_t i = 0; i < std::min(samples.size(), ramp.size()); ++i) samples[i] *= ramp[i];
            frames_->send(P::AudioFrame{std::move(samples), step, job.index, job.count, job.utterance});
            if (step + 1 == frameLimit || stop.stop_requested()) break;
            sequence = frame.latent;
        }
    }
    if (stop.stop_requested()) return;
    P::validateGenerationCompleted(frameLimit, position, eosStep, extraFrames, cacheLen);
    if (!eosStep)
        smallSessionLogger().warning("Small chunk " + std::to_string(job.index) + " reached the frame limit (" +
                                     std::to_string(frameLimit) + ") without EOS");
}

}  // namespace vocalith
