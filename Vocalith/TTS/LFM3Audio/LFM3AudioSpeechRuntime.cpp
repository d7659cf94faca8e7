/*
 * Synthesizes speech from text with two threads. The calling thread feeds the prompt to the
 * language model, then alternates between runs of audio frames and runs of text tokens, queueing
 * each audio frame; a second thread turns queued frames into samples and hands them to the
 * listener. The collected samples, the time of first audio and any decoding error belong to that
 * second thread until it is joined, and are read only afterwards. One lock is held for the whole
 * synthesis because the language model, the history and the codec all carry state from step to
 * step.
 */
#include "Vocalith/TTS/LFM3Audio/LFM3AudioSpeechRuntime.hpp"

#include "Vocalith/ASR/LFM3Audio/LFM3AudioConfig.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioManager.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "platform/concurrency/FirstComeLock.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

namespace vocalith {

namespace {

constexpr std::int32_t speechBackToAudio = 125012;
constexpr std::int32_t speechEndOfTurn = 125014;
// Counted over the whole synthesis, not per run of text: 256 tokens can be fed to the model, and
// the 257th ends the loop.
constexpr std::int64_t speechTextBudget = 256;

const AppLogger& speechLogger() {
    static const AppLogger instance("LFM3AudioSpeech");
    return instance;
}

double speechSeconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

}  // namespace

std::string rawValue(LFM3AudioVoice voice) { return voice == LFM3AudioVoice::female ? "female" : "male"; }

std::optional<LFM3AudioVoice> lfm3AudioVoice(const std::string& raw) {
    if (raw == "female") return LFM3AudioVoice::female;
    if (raw == "male") return LFM3AudioVoice::male;
    return std::nullopt;
}

LFM3AudioSpeechRuntime::LFM3AudioSpeechRuntime(const LFM3AudioSpeechModels& speechModels,
                                               std::shared_ptr<LFM3AudioDepthModel> externalDepth)
    : models(speechModels),
      coreAIDepth(std::move(externalDepth)),
      codebook{speechModels.codebook},
      codecWorker(speechModels.codec, speechModels.codecHead) {
    // The decoder copies the sampling settings here. Changing the runtime's settings later still
    // affects the history window, which each synthesis reads again, but not this decoder's
    // temperature, top-k or penalty.
    if (const auto* depth = std::get_if<LFM3AudioSpeechModels::CoreMLDepth>(&models.depth))
        coreMLDepth.emplace(depth->depthIn, depth->depthPass, depth->tables, sampling);
    if (!coreAIDepth && !coreMLDepth)
        throw LFM3AudioError(LFM3AudioError::InvalidModel{"no depth decoder loaded"});
    history.window = sampling.window;
}

LFM3AudioSynthesis LFM3AudioManager::synthesize(const std::string& text, LFM3AudioVoice voice,
                                                const std::string& language, std::optional<std::uint64_t> seed,
                                                std::int64_t maxFrames, const LFM3AudioListener& onAudio) {
    if (liveActive()) throw LFM3AudioError(LFM3AudioError::LiveSessionActive{});
    if (!speech_) throw LFM3AudioError(LFM3AudioError::SpeechNotLoaded{});
    lock_.acquire();
    // Releases the lock on every way out, exceptions included. It is declared before the decoding
    // thread and so destroyed after it.
    struct Release {
        platform::FirstComeLock& lock;
        ~Release() { lock.release(); }
    } release{lock_};
    LFM3AudioSpeechRuntime& runtime = *speech_;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::int32_t> prompt;
    {
        std::lock_guard guard(mutex_);
        prompt = tokenizer_.encode(LFM3AudioConfig::ttsPrompt(text, language, rawValue(voice)));
    }
    // Must come before the thread starts, so that the held-back end of an earlier utterance does
    // not blend into this one.
    runtime.codecWorker.reset();

    // The queue and the result variables are captured by reference, so they are declared before
    // the thread and outlive it.
    LFM3AudioFrameQueue queue;
    std::vector<float> samples;
    std::optional<std::chrono::steady_clock::time_point> firstAudio;
    std::exception_ptr decodingError;
    // The listener runs with no lock held; one that throws is logged and never fails the synthesis.
    const auto deliver = [&](const std::vector<float>& chunk) {
        if (!onAudio) return;
        try {
            onAudio(chunk);
        } catch (const std::exception& error) {
            speechLogger().error(std::string("Audio listener failed: ") + error.what());
        } catch (...) {
            speechLogger().error("Audio listener failed");
        }
    };
    std::jthread decoder([&] {
        try {
            while (auto batch = queue.next()) {
                std::vector<float> chunk = runtime.codecWorker.push(*batch, false);
                if (chunk.empty()) continue;
                // Taken before the listener is called, so its running time does not count towards
                // the latency.
                if (!firstAudio) firstAudio = std::chrono::steady_clock::now();
                deliver(chunk);
                samples.insert(samples.end(), chunk.begin(), chunk.end());
            }
            // Reached once the queue is finished and drained. The codec holds back samples that
            // wait for the next frame's overlap, and this call releases them.
            std::vector<float> tail = runtime.codecWorker.push({}, true);
            if (!tail.empty()) {
                deliver(tail);
                samples.insert(samples.end(), tail.begin(), tail.end());
            }
        } catch (...) {
            decodingError = std::current_exception();
            // Drain so the generating side never waits on a consumer that has gone.
            while (queue.next()) {
            }
        }
    });
    const auto joinDecoder = [&] {
        // Finishing must come before joining: the thread waits in next() while nothing is pending,
        // and the join would otherwise block forever.
        queue.finish();
        if (decoder.joinable()) decoder.join();
    };

    std::int64_t frames = 0, textTokens = 0;
    bool finished = false;
    double lmTime = 0, depthTime = 0;
    try {
        LFM3AudioRandom random = seed ? LFM3AudioRandom(*seed) : LFM3AudioRandom::unseeded();
        // The model and the history start afresh, so neither the context nor the repetition
        // penalty carries over from the previous synthesis.
        languageModel_->reset();
        runtime.history = LFM3AudioPresenceHistory{};
        runtime.history.window = runtime.sampling.window;
        std::vector<platform::Half> hidden =
            languageModel_->feed({LFM3AudioRows::Ids{prompt}}, {LFM3AudioWant::Hidden{}}).hidden;
        // The -1 is not read: the loop starts in audio mode, and a text step follows only a feed
        // that has set the token.
        std::int32_t token = -1;
        bool audioMode = true;
        const std::set<std::int32_t> suppress(LFM3AudioConfig::Token::placeholders.begin(),
                                              LFM3AudioConfig::Token::placeholders.end());
        const std::vector<std::int32_t> endFrame(std::size_t(LFM3AudioSpeech::codebooks), LFM3AudioSpeech::endOfAudio);
        for (;;) {
            LFM3AudioRows rows;
            bool nextAudio;
            if (audioMode) {
                const auto t0 = std::chrono::steady_clock::now();
                // Drawn before the backend is chosen, so a seed gives both backends the same order
                // and noise.
                const LFM3AudioDepthFrame frame = LFM3AudioDepthFrame::draw(random, runtime.uniforms);
                std::vector<std::int32_t> codes;
                if (runtime.coreAIDepth)
                    codes = runtime.coreAIDepth->frame(hidden, frame, runtime.history.mask());
                else if (runtime.coreMLDepth)
                    codes = runtime.coreMLDepth->frame(hidden, frame, runtime.history);
                else
                    throw LFM3AudioError(LFM3AudioError::SpeechNotLoaded{});
                depthTime += speechSeconds(t0);
                if (codes.size() < std::size_t(LFM3AudioSpeech::codebooks))
                    throw LFM3AudioError(LFM3AudioError::ProcessingFailed{"depth frame of " +
                                                                          std::to_string(codes.size()) + " codes"});
                // One end code in any codebook ends the audio run. The drawn codes are then
                // dropped: they are not queued, counted or added to the history, and the model
                // gets a frame made up of end codes instead.
                const bool end = std::any_of(codes.begin(), codes.begin() + LFM3AudioSpeech::codebooks,
                                             [](std::int32_t code) { return code == LFM3AudioSpeech::endOfAudio; });
                if (end) {
                    rows.value = LFM3AudioRows::Embeddings{runtime.codebook.embed(endFrame)};
                    nextAudio = false;
                } else {
                    runtime.history.push(codes);
                    ++frames;
                    rows.value = LFM3AudioRows::Embeddings{runtime.codebook.embed(codes)};
                    // Comes last because it moves the codes away; the history and the embedding
                    // need them first.
                    queue.push(std::move(codes));
                    nextAudio = true;
                }
            } else {
                if (token == speechEndOfTurn ||
                    std::find(LFM3AudioConfig::Token::eos.begin(), LFM3AudioConfig::Token::eos.end(), token) !=
                        LFM3AudioConfig::Token::eos.end()) {
                    // Set only when the model ends its turn itself, so running into the frame or
                    // token limit returns with finished false.
                    finished = true;
                    break;
                }
                rows.value = LFM3AudioRows::Ids{{token}};
                ++textTokens;
                nextAudio = token == speechBackToAudio;
            }
            // Tested after the step is counted but before the model is fed, which spares a feed
            // whose result would go unused. With maxFrames = 1 the loop stops as soon as the first
            // frame is queued.
            if (!(frames < maxFrames && textTokens <= speechTextBudget)) break;
            const auto t1 = std::chrono::steady_clock::now();
            // The next step decides what to ask for: an audio step needs the hidden state for the
            // depth decoder, a text step a single greedy token.
            LFM3AudioFeedResult result = nextAudio ? languageModel_->feed(rows, {LFM3AudioWant::Hidden{}})
                                                   : languageModel_->feed(rows, {LFM3AudioWant::Greedy{suppress}});
            lmTime += speechSeconds(t1);
            if (nextAudio)
                hidden = std::move(result.hidden);
            else
                token = result.token;
            audioMode = nextAudio;
        }
    } catch (...) {
        // A generation failure wins over whatever the decoding thread met.
        joinDecoder();
        throw;
    }
    joinDecoder();
    if (decodingError) std::rethrow_exception(decodingError);

    // The lower bound of 1 avoids dividing by zero when no frame was made.
    const double perFrame = 1000.0 / double(std::max<std::int64_t>(frames, 1));
    speechLogger().debug("TTS " + std::to_string(frames) + " frames: LM " + fixedText(lmTime * perFrame, 1) +
                         " ms/frame, depth " + fixedText(depthTime * perFrame, 1) + " ms/frame");

    LFM3AudioSynthesis synthesis;
    synthesis.samples = std::move(samples);
    synthesis.frames = frames;
    synthesis.finished = finished;
    if (firstAudio) synthesis.firstAudioLatency = std::chrono::duration<double>(*firstAudio - start).count();
    synthesis.processingTime = speechSeconds(start);
    return synthesis;
}

}  // namespace vocalith
