/*
 * Speaks queued text with a small pack's engine. The public calls mostly forward to the session
 * loop, which in turn calls the private overrides: prepared() cleans a text, chunkPlan() gives the
 * limits for cutting it, beginUtterance() readies the engine, and speak() turns one chunk into
 * frames. Within speak(), each generated latent becomes the input of the next step, and the audio
 * goes out through the chunk's send. Engine, voice snapshot and noise generator are shared by all
 * chunks, so the order in which chunks are spoken affects the result.
 */
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallSession.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsTextPlanning.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <cmath>

namespace vocalith {
namespace {

namespace P = PocketTtsSynthesizer;

// The chunk budget asks for this many tokens; the voice's room in the cache may cut it.
constexpr std::int64_t kSmallSessionRequestedTokens = 512;
// The smallest positive float, so that ln(u1) is finite.
constexpr float kSmallSessionTiny = 0x1p-149f;
// 2π rounded to the nearest float (0x40C90FDB).
constexpr float kSmallSessionTwoPi = 6.28318548f;

const AppLogger& smallSessionLogger() {
    static const AppLogger logger("PocketTtsSmallSession");
    return logger;
}

// GCC 12 takes the copies inside replace() for ones that may overlap, of sizes no string has: a false
// alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
void smallSessionReplace(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement is not scanned again. The
    // searched text must not be empty: it would match at every position and the loop would not
    // end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}
#pragma GCC diagnostic pop

// Works on scalars rather than bytes so that multi-byte white space is recognised and no character
// is cut in half. A text of nothing but blanks comes back empty.
std::string smallSessionTrimmed(const std::string& text) {
    const std::u32string scalars = platform::unicode::scalars(text);
    const auto blank = [](char32_t c) { return platform::unicode::isWhiteSpace(c) || platform::unicode::isNewline(c); };
    std::size_t begin = 0, end = scalars.size();
    while (begin < end && blank(scalars[begin])) ++begin;
    while (end > begin && blank(scalars[end - 1])) --end;
    // With nothing to trim, the original bytes are returned without a round trip through the
    // decoder.
    if (begin == 0 && end == scalars.size()) return text;
    return platform::unicode::utf8(std::u32string_view(scalars).substr(begin, end - begin));
}

}  // namespace

// Box-Muller transform with the temperature as the variance: 0.25 gives an amplitude of 0.5. A
// negative ldim yields an empty vector.
std::vector<float> PocketTtsSmallSession::noise(std::int64_t ldim, float temperature, SeededRNG& rng) {
    const float amplitude = std::sqrt(temperature);
    std::vector<float> values(static_cast<std::size_t>(std::max<std::int64_t>(ldim, 0)));
    for (float& value : values) {
        // The two draws are separate statements to fix their order; inside one expression the
        // compiler could choose it, and the same seed might give different noise.
        const float u1 = unitDraw(rng) + kSmallSessionTiny;
        const float u2 = unitDraw(rng);
        value = amplitude * std::sqrt(-2.0f * std::log(u1)) * std::cos(kSmallSessionTwoPi * u2);
    }
    return values;
}

// The loop receives *this as its voice and is initialised last, after the members its callbacks
// use.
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
      loop_(*this, smallSessionLogger(), "Small session") {}

std::shared_ptr<PocketTtsSmallSession> PocketTtsSmallSession::make(
    std::unique_ptr<PocketTtsSmallEngine> engine, std::shared_ptr<const PocketTtsSmallConstants> constants,
    Fp16Snapshot voiceSnapshot, std::optional<float> temperature, std::uint64_t seed, TextNormalizer textNormalizer) {
    // Checked first because the default temperature is read through constants just below.
    if (!engine || !constants) throw PocketTTSError::processingFailed("PocketTTS small session needs an engine");
    const float resolved = temperature.value_or(constants->arch.temperature);
    // A negative or non-finite temperature would make every noise value NaN.
    P::validateTemperature(resolved);
    // Taken and checked before the snapshot is moved into the session. The explicit finite test is
    // needed because NaN would pass both range comparisons. A position equal to the cache length
    // is accepted.
    const float position = voiceSnapshot.position;
    if (!std::isfinite(position) || position < 0 || position > static_cast<float>(constants->state.kvCacheLen))
        throw PocketTTSError::processingFailed("PocketTTS small session voice position is not a cache position");
    // make_shared needs a public constructor; the private tag type keeps outside code from naming
    // the argument, so sessions are built through make().
    auto session =
        std::make_shared<PocketTtsSmallSession>(Private{}, std::move(engine), std::move(constants),
                                                std::move(voiceSnapshot), resolved, seed, std::move(textNormalizer));
    // The range check above makes this conversion well defined; a fraction would be cut off. It
    // has to be set before start(), since chunkPlan() reads it.
    session->voicePosition_ = static_cast<std::int64_t>(position);
    return session;
}

// Joins the generation before any member is destroyed.
PocketTtsSmallSession::~PocketTtsSmallSession() { cancel(); }

void PocketTtsSmallSession::start() { loop_.start(); }

// Callers share one handle for as long as somebody holds it. The session keeps just a weak
// reference, so it does not itself prevent the release that stops generation.
std::shared_ptr<PocketTtsSynthesizer::FrameStream> PocketTtsSmallSession::frames() {
    std::lock_guard lock(consumerMutex_);
    if (auto handle = consumer_.lock()) return handle;
    if (consumerMade_) return loop_.frames();  // every handle was released: the stream is cancelled already
    consumerMade_ = true;
    auto handle = platform::consumerHandle(loop_.frames());
    consumer_ = handle;
    return handle;
}

bool PocketTtsSmallSession::stopRequested() const { return loop_.stopRequested(); }

void PocketTtsSmallSession::enqueue(std::string_view text) { loop_.enqueue(text); }

void PocketTtsSmallSession::finish() { loop_.finish(); }

void PocketTtsSmallSession::cancel() { loop_.cancel(); }

// A custom normalizer replaces the built-in dash and quote substitutions altogether; trimming
// applies in both cases.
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

// The voice already fills the first voicePosition_ places of the cache, so the token budget is
// worked out from what remains.
PocketTtsSessionLoop::ChunkPlan PocketTtsSmallSession::chunkPlan() const {
    const std::int64_t cacheLen = constants_->state.kvCacheLen;
    return {constants_->tokenizer,
            P::effectiveMaxTokensPerChunk(kSmallSessionRequestedTokens, voicePosition_, cacheLen), voicePosition_,
            PocketTtsLanguage::english, cacheLen};
}

void PocketTtsSmallSession::beginUtterance() { engine_->beginUtterance(); }

// Restores the voice, prefills the chunk's tokens, then generates until the end of speech or the
// frame limit. The callbacks share the local frame and sequence by reference.
void PocketTtsSmallSession::speak(const PocketTtsSessionLoop::Chunk& job, const std::stop_token& stop) {
    const auto& arch = constants_->arch;
    const std::int64_t cacheLen = constants_->state.kvCacheLen;
    const auto normalized = P::normalizeText(job.chunk.text, job.chunk.isMidSentence, PocketTtsLanguage::english);
    const std::vector<int> ids =
        normalized.text.empty() ? std::vector<int>{} : constants_->tokenizer.encode(normalized.text);
    const auto conditioning = constants_->embed(ids);
    // Has to precede the prefill: the chunk's tokens then follow the voice directly instead of the
    // previous chunk's contents.
    engine_->reset(voiceSnapshot_);
    engine_->prefill(conditioning, static_cast<std::int64_t>(ids.size()), stop);
    const auto position = static_cast<std::int64_t>(engine_->position());
    smallSessionLogger().info("Small chunk " + std::to_string(job.index) + ": '" + normalized.text + "' (" +
                              std::to_string(ids.size()) + " tokens, KV at " + std::to_string(position) + ")");
    // Limited by both the room left in the cache and the estimate for the text. With a cache of
    // 1000 and a position of 990, at most 10 frames are made; a full cache gives 0, not a negative
    // count.
    const std::int64_t frameLimit =
        std::min(std::max<std::int64_t>(cacheLen - position, 0), P::estimateMaxFrames(normalized.text));
    const std::vector<float> ramp = arch.fadeInRamp();
    // The first step has no earlier latent, so it starts from the beginning-of-sequence embedding.
    std::vector<float> sequence = constants_->bosEmbedding;
    PocketTtsSmallEngine::Frame frame;
    PocketTtsSessionLoop::generateFrames(
        {.frameLimit = frameLimit,
         .position = position,
         .extraFrames = normalized.framesAfterEos + arch.framesAfterEosExtra(),
         .cacheLen = cacheLen,
         .eosThreshold = arch.eosThreshold,
         .minFramesBeforeEos = arch.minFramesBeforeEos},
        {.generate =
             [&](std::int64_t) {
                 // Fresh noise is drawn for each step from the session's generator, so a chunk's
                 // noise depends on how many frames were generated before it.
                 frame = engine_->generateDecodeFrame(sequence, noise(arch.ldim, temperature_, rng_), stop);
                 return frame.eosLogit;
             },
         .emit =
             [&](std::int64_t step) {
                 // The fade-in is applied to a copy, at the first frame of each chunk. The shorter
                 // of frame and ramp bounds the loop; samples past the ramp keep their level.
                 std::vector<float> samples = frame.audio;
                 if (step == 0)
                     for (std::size_t i = 0; i < std::min(samples.size(), ramp.size()); ++i) samples[i] *= ramp[i];
                 job.send(std::move(samples), step);
                 // Feeds this frame's latent to the next generate call.
                 sequence = frame.latent;
             },
         .onEos =
             [&](std::int64_t step) {
                 smallSessionLogger().info("Small chunk " + std::to_string(job.index) + " EOS at step " +
                                           std::to_string(step));
             },
         .onNoEos =
             [&] {
                 // Running into the limit is logged and not thrown; the frames already sent stand.
                 smallSessionLogger().warning("Small chunk " + std::to_string(job.index) +
                                              " reached the frame limit (" + std::to_string(frameLimit) +
                                              ") without EOS");
             }},
        stop);
}

}  // namespace vocalith
