/*
 * Turns a whole recording into words with start times and, on request, a speaker for each word.
 * Audio passes through encode, runCtcHead and greedyWords in that order; both model passes run
 * over overlapping windows and keep only each window's core, so the stitched result has one place
 * per frame. The frame count returned by encode fixes the layout of the states, so the two must
 * travel together. transcribeWithSpeakers runs the diarizer on a second thread and joins both
 * results by time. mutex_ is taken by warmup and the transcribe calls; encode and runCtcHead do
 * not lock by themselves.
 */
#include "Vocalith/ASR/NemotronTranscribeLite/NemotronTranscribeLiteManager.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Diarizer.hpp"
#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "Vocalith/Shared/Elapsed.hpp"
#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"
#include "Vocalith/Shared/ModelBuffers/ModelFeatures.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/ArrayCopy.hpp"
#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <thread>

namespace vocalith {
namespace {

namespace cfg = NemotronTranscribeLiteConfig;
using Clock = std::chrono::steady_clock;
using coreml::MLMultiArrayDataType;

// Rounds up for a non-negative value: 8 by 8 gives 1, 9 by 8 gives 2.
int ceilDiv(int value, int by) { return (value + by - 1) / by; }

// The encoder's states of `count` frames from `fromFrame` on, channel by channel, into the
// channel-major buffer at `frameOffset`.
void copyStates(const coreml::MLMultiArray& output, int fromFrame, int count, std::vector<float>& buffer,
                int frameOffset, int totalFrames) {
    // The output's own strides, counted in elements, are used instead of its shape because rows
    // may be padded. The leading batch axis has index 0 and adds nothing to the offset.
    const int64_t channelStride = output.strides()[1];
    const int64_t frameStride = output.strides()[2];
    // Two branches are enough because encode rejects other element types before calling this.
    const bool half = output.dataType() == MLMultiArrayDataType::float16;
    for (int64_t c = 0; c < cfg::encoderChannels; ++c) {
        // Each channel owns totalFrames consecutive floats: with 500 frames in all and an offset
        // of 100, channel 2 is written from index 1100 on.
        float* row = buffer.data() + c * totalFrames + frameOffset;
        const int64_t base = c * channelStride + fromFrame * frameStride;
        if (half) {
            const uint16_t* from = output.dataAs<uint16_t>() + base;
            for (int j = 0; j < count; ++j) row[j] = platform::halfBitsToFloat(from[j * frameStride]);
        } else {
            const float* from = output.dataAs<float>() + base;
            for (int j = 0; j < count; ++j) row[j] = from[j * frameStride];
        }
    }
}

// compare clips the range to the text's length, so a text shorter than the prefix is simply
// unequal and does not throw.
bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// MARK: - Records

std::string NemotronTranscribeLiteWord::jsonText() const {
    // The ordered object keeps the keys in the order they are added here. dump throws on text that
    // is not valid UTF-8.
    nlohmann::ordered_json object{{"text", text}, {"start", start}};
    if (speaker) object["speaker"] = *speaker;
    return object.dump();
}

// A missing "text" or "start" throws from at. An explicit null "speaker" counts as present and
// throws in the conversion to int, so an absent speaker must be left out, as jsonText does.
NemotronTranscribeLiteWord NemotronTranscribeLiteWord::fromJSON(const std::string& text) {
    const auto object = nlohmann::json::parse(text);
    NemotronTranscribeLiteWord word{object.at("text").get<std::string>(), object.at("start").get<double>(), {}};
    if (object.contains("speaker")) word.speaker = object.at("speaker").get<int>();
    return word;
}

namespace {
std::string joined(const std::vector<NemotronTranscribeLiteWord>& words) {
    std::string text;
    for (const auto& word : words) {
        if (!text.empty()) text += ' ';
        text += word.text;
    }
    return text;
}
}  // namespace

std::string NemotronTranscribeLiteResult::Turn::text() const { return joined(words); }
std::string NemotronTranscribeLiteResult::text() const { return joined(words); }

// Only neighbouring words are grouped, so a speaker who returns gets a new turn: speakers 0, 0, 1,
// 0 give three turns. A turn starts at its first word's start.
std::vector<NemotronTranscribeLiteResult::Turn> NemotronTranscribeLiteResult::turns() const {
    std::vector<Turn> turns;
    for (const auto& word : words) {
        if (turns.empty() || turns.back().speaker != word.speaker) turns.push_back({word.speaker, word.start, {}});
        turns.back().words.push_back(word);
    }
    return turns;
}

// MARK: - Manager

std::unique_ptr<NemotronTranscribeLiteManager> NemotronTranscribeLiteManager::load(
    coreml::MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler) {
    return std::make_unique<NemotronTranscribeLiteManager>(
        NemotronTranscribeLiteModels::downloadAndLoad(computeUnits, progressHandler));
}

// The window and filter bank are read from models_, since the parameter has been moved from by
// then. This relies on models_ being declared before mel_ in the class, because members are
// initialised in declaration order.
NemotronTranscribeLiteManager::NemotronTranscribeLiteManager(NemotronTranscribeLiteModels models)
    : models_(std::move(models)),
      mel_(cfg::sampleRate, cfg::nMels, cfg::nFFT, cfg::hopLength, cfg::winLength, AudioMelSpectrogram::defaultPreemph,
           0, AudioMelSpectrogram::defaultLogFloor, AudioMelSpectrogram::LogFloorMode::additive, false,
           models_.melWindow, models_.melFilterbank) {}

// Wraps the arrays under their feature names and hands the stop token on to the prediction. The
// window loops refill one input array after each call, so outputs have to be read before the next
// window is prepared.
std::shared_ptr<coreml::MLFeatureProvider> NemotronTranscribeLiteManager::predict(
    coreml::MLModel& model, std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> inputs,
    const std::stop_token& stop) {
    std::map<std::string, coreml::MLFeatureValue> features;
    for (auto& [name, array] : inputs) features.emplace(name, arrayValue(array));
    return stoppablePrediction(model, coreml::MLDictionaryFeatureProvider(std::move(features)), stop);
}

// Runs both models once with the full window shapes that encode and runCtcHead use, and drops the
// results, so the values in the arrays do not matter. Prediction errors reach the caller.
void NemotronTranscribeLiteManager::warmup() {
    std::lock_guard lock(mutex_);
    predict(*models_.encoder,
            {{"mel", coreml::MLMultiArray::make({1, cfg::nMels, cfg::windowMelFrames}, MLMultiArrayDataType::float32)},
             {"enc_len", int32Array({1}, cfg::windowEncoderFrames)}});
    predict(*models_.ctcHead,
            {{"states", coreml::MLMultiArray::make({1, cfg::encoderChannels, cfg::windowEncoderFrames},
                                                   MLMultiArrayDataType::float32)},
             {"enc_len", int32Array({1}, cfg::windowEncoderFrames)}});
}

// The cores [start, end) tile the frames without gap or overlap, while the context is clipped at
// both ends. 10 frames with core 4 and context 1 give {0,4,0,5}, {4,8,3,9} and {8,10,7,10}. Zero
// frames give no window; core must be positive or the loop does not advance.
std::vector<NemotronTranscribeLiteManager::Window> NemotronTranscribeLiteManager::windows(int frames, int core,
                                                                                          int context) {
    std::vector<Window> windows;
    for (int s = 0; s < frames; s += core) {
        const int end = std::min(frames, s + core);
        windows.push_back({s, end, std::max(0, s - context), std::min(frames, end + context)});
    }
    return windows;
}

// Transposes while normalising: the input is indexed t * nMels + b, the output b * frames + t.
std::vector<float> NemotronTranscribeLiteManager::normalizePerFeature(std::span<const float> frameMajor, int frames,
                                                                      int valid, int nMels) {
    std::vector<float> out(static_cast<size_t>(nMels) * static_cast<size_t>(frames), 0.0f);
    valid = std::clamp(valid, 0, frames);
    for (int b = 0; b < nMels; ++b) {
        double sum = 0;
        for (int t = 0; t < valid; ++t) sum += frameMajor[static_cast<size_t>(t) * nMels + b];
        const double mean = valid > 0 ? sum / valid : 0;
        double squares = 0;
        for (int t = 0; t < valid; ++t) {
            const double d = frameMajor[static_cast<size_t>(t) * nMels + b] - mean;
            squares += d * d;
        }
        // Dividing by valid - 1 needs at least two frames; with one, the deviation is 0 and the
        // output is 0 too. The 1e-5 added below keeps a constant band from dividing by zero.
        // Values 1 and 3 have mean 2 and deviation 1.414, and become about -0.707 and 0.707.
        const double deviation = valid > 1 ? std::sqrt(squares / (valid - 1)) : 0;
        float* row = out.data() + static_cast<size_t>(b) * frames;
        for (int t = 0; t < valid; ++t)
            row[t] = static_cast<float>((frameMajor[static_cast<size_t>(t) * nMels + b] - mean) / (deviation + 1e-5));
    }
    return out;
}

// Computes features and normalisation over the whole recording before cutting windows, so all
// windows share the same mean and deviation per band.
NemotronTranscribeLiteManager::Encoded NemotronTranscribeLiteManager::encode(std::span<const float> audio,
                                                                             const std::stop_token& stop) {
    const int64_t n = static_cast<int64_t>(audio.size());
    // Guarantees F is at least 2, which the unbiased deviation needs.
    if (n < 2 * cfg::hopLength) throw ASRError::invalidAudioData();
    // Checked in 64 bits before the narrowing below, so that F times the number of bands still
    // fits an int.
    if (n / cfg::hopLength > std::numeric_limits<int>::max() / cfg::nMels)
        throw ASRError::processingFailed("Audio too long for Nemotron 3.5 Transcribe Lite");
    const int F = static_cast<int>(n / cfg::hopLength);
    // One frame more than F is requested, but only the first F count as valid: the extra one does
    // not enter the statistics and is zero after normalisation.
    const auto features =
        mel_.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center, static_cast<int64_t>(F) + 1);
    const auto normalized = normalizePerFeature(features.mel, F + 1, F, cfg::nMels);
    // Rows in the normalised buffer are F + 1 long although the windows cover only F frames;
    // indexing with F would shift every band after the first.
    const int rowLength = F + 1;

    Encoded encoded;
    encoded.frames = (F + cfg::stack - 1) / cfg::stack;
    const int E = encoded.frames;
    encoded.states.assign(static_cast<size_t>(E) * cfg::encoderChannels, 0.0f);
    auto melInput = coreml::MLMultiArray::make({1, cfg::nMels, cfg::windowMelFrames}, MLMultiArrayDataType::float32);
    const int64_t bandStride = melInput->strides()[1];
    for (const Window& w : windows(F, cfg::coreMelFrames, cfg::contextMelFrames)) {
        // The array is reused, so a shorter window, such as the last, would otherwise still hold
        // the previous window's frames past its own G.
        std::memset(melInput->dataPointer(), 0, melInput->storageByteCount());
        const int G = w.contextEnd - w.contextStart;
        for (int b = 0; b < cfg::nMels; ++b)
            std::copy_n(normalized.data() + static_cast<size_t>(b) * rowLength + w.contextStart, G,
                        melInput->dataAs<float>() + b * bandStride);
        // enc_len tells the encoder how many of its output frames hold real input, context
        // included: G = 4401 mel frames gives 551.
        const auto output =
            predict(*models_.encoder, {{"mel", melInput}, {"enc_len", int32Array({1}, ceilDiv(G, 8))}}, stop);
        const auto states = outputArray(*output, "states");
        if (!states) throw ASRError::processingFailed("Encoder returned no states");
        // Skips the states that come from the left context. With 400 context frames and a stack of
        // 8, the first 50 states are dropped; the first window has no left context and drops none.
        const int fromFrame = (w.start - w.contextStart) / cfg::stack;
        // Taking the difference of two rounded-up positions, instead of rounding the core's
        // length, makes the counts of all windows add up to exactly E. With a stack of 8, a core
        // from 8 to 20 fills states 1 and 2.
        const int count = ceilDiv(w.end, cfg::stack) - ceilDiv(w.start, cfg::stack);
        const auto& shape = states->shape();
        // copyStates reads raw memory without bounds checks, so shape and element type must be
        // settled here.
        if (shape.size() != 3 || shape[1] != cfg::encoderChannels || shape[2] < fromFrame + count ||
            (states->dataType() != MLMultiArrayDataType::float16 &&
             states->dataType() != MLMultiArrayDataType::float32))
            throw ASRError::processingFailed("Encoder states of shape " + coreml::shapeText(shape) +
                                             " do not hold 1280 channels of " + std::to_string(fromFrame + count) +
                                             " float frames");
        copyStates(*states, fromFrame, count, encoded.states, ceilDiv(w.start, cfg::stack), E);
    }
    return encoded;
}

// Returns two token ids per encoder frame, for the core frames of each window. Zero or negative
// frames give an empty result, as there is no window to run.
std::vector<int32_t> NemotronTranscribeLiteManager::runCtcHead(const std::vector<float>& states, int frames,
                                                               const std::stop_token& stop) {
    const int E = frames;
    std::vector<int32_t> result(static_cast<size_t>(2) * static_cast<size_t>(std::max(E, 0)), cfg::blankId);
    // The copies below index states as channel rows of E floats, so a buffer made for fewer frames
    // would be read past its end.
    if (states.size() < static_cast<size_t>(std::max(E, 0)) * cfg::encoderChannels)
        throw ASRError::processingFailed("Encoder states hold fewer than 1280 channels of " + std::to_string(E) +
                                         " frames");
    auto input =
        coreml::MLMultiArray::make({1, cfg::encoderChannels, cfg::windowEncoderFrames}, MLMultiArrayDataType::float32);
    const int64_t channelStride = input->strides()[1];
    for (const Window& w : windows(E, cfg::coreEncoderFrames, cfg::contextEncoderFrames)) {
        std::memset(input->dataPointer(), 0, input->storageByteCount());
        const int G = w.contextEnd - w.contextStart;
        for (int c = 0; c < cfg::encoderChannels; ++c)
            std::copy_n(states.data() + static_cast<size_t>(c) * E + w.contextStart, G,
                        input->dataAs<float>() + c * channelStride);
        const auto output = predict(*models_.ctcHead, {{"states", input}, {"enc_len", int32Array({1}, G)}}, stop);
        const auto tokens = outputArray(*output, "token_ids");
        if (!tokens) throw ASRError::processingFailed("CTC head returned no token_ids");
        // d is the left context in encoder frames. For a core of 450 to 900 with context from 400,
        // d is 50: the first 100 ids are skipped, 900 are read, 1000 must be present, and they
        // land at result 900 to 1799.
        const int d = w.start - w.contextStart;
        const int64_t needed = 2 * static_cast<int64_t>(d) + 2 * static_cast<int64_t>(w.end - w.start);
        if (tokens->shape().empty() || tokens->shape().back() < needed || tokens->count() < needed)
            throw ASRError::processingFailed("CTC head token_ids of shape " + coreml::shapeText(tokens->shape()) +
                                             " hold fewer than " + std::to_string(needed) + " ids");
        const int64_t stride = tokens->strides().back();
        for (int64_t k = 0; k < 2 * static_cast<int64_t>(w.end - w.start); ++k) {
            const int64_t at = (2 * d + k) * stride;
            // Ids of another numeric type are read as doubles and clamped to what an int32 can
            // hold before the cast. Negative ids are dropped later by greedyWords.
            result[static_cast<size_t>(2 * w.start + k)] =
                tokens->dataType() == MLMultiArrayDataType::int32
                    ? tokens->dataAs<int32_t>()[at]
                    : static_cast<int32_t>(std::clamp(tokens->valueAtStorageOffset(at), -1.0, 2147483647.0));
        }
    }
    return result;
}

// Collapses the ids in the CTC manner: a repeated id counts once unless another id stands between.
// The sequence a, a, blank, a yields the piece twice. A word takes the time of the id that opened
// it; later pieces only extend its text.
std::vector<NemotronTranscribeLiteManager::TimedPiece> NemotronTranscribeLiteManager::greedyWords(
    std::span<const int32_t> tokenIds, const std::vector<std::string>& vocabulary) {
    std::vector<TimedPiece> words;
    int64_t previous = -1;
    for (size_t i = 0; i < tokenIds.size(); ++i) {
        const int32_t t = tokenIds[i];
        // previous starts at -1, which is no vocabulary index, so the first usable id is accepted.
        // Ids outside the vocabulary are ignored.
        if (t != previous && t != cfg::blankId && t >= 0 && static_cast<size_t>(t) < vocabulary.size()) {
            const std::string& piece = vocabulary[static_cast<size_t>(t)];
            if (startsWith(piece, "<")) {
                // a special token never reaches a transcript
            } else if (!piece.empty() && !startsWith(piece, cfg::wordStart) && !words.empty()) {
                words.back().text += piece;
            } else if (!(piece.empty() && !words.empty())) {
                // Strips all leading word-start markers. A piece made only of markers opens a word
                // with empty text, which the following pieces can fill while keeping this start
                // time.
                size_t from = 0;
                while (piece.compare(from, cfg::wordStart.size(), cfg::wordStart) == 0) from += cfg::wordStart.size();
                words.push_back({static_cast<double>(i) * cfg::ctcFrameSeconds, piece.substr(from)});
            }
        }
        // Updated for blanks, special tokens and ignored ids as well; otherwise a genuine repeat
        // after a blank would be lost.
        previous = t;
    }
    // Has to wait until the loop is over, because an empty word may still receive text from a
    // later piece.
    std::erase_if(words, [](const TimedPiece& w) { return w.text.empty(); });
    return words;
}

// Reading and resampling the file happen before mutex_ is taken, so they do not hold up another
// transcription.
NemotronTranscribeLiteResult NemotronTranscribeLiteManager::transcribe(const std::filesystem::path& audioURL) {
    const auto samples = AudioConverter(static_cast<double>(cfg::sampleRate)).resampleAudioFile(audioURL);
    return transcribe(samples);
}

NemotronTranscribeLiteResult NemotronTranscribeLiteManager::transcribe(std::span<const float> audio) {
    std::lock_guard lock(mutex_);
    return transcribeLocked(audio);
}

// The caller must already hold mutex_; it is not recursive, so locking again here would be an
// error. Speakers are left empty.
NemotronTranscribeLiteResult NemotronTranscribeLiteManager::transcribeLocked(std::span<const float> audio,
                                                                             const std::stop_token& stop) {
    NemotronTranscribeLiteResult result;
    const auto t0 = Clock::now();
    const auto encoded = encode(audio, stop);
    result.timings.encoderSeconds = secondsSince(t0);
    const auto t1 = Clock::now();
    const auto ids = runCtcHead(encoded.states, encoded.frames, stop);
    for (auto& piece : greedyWords(ids, models_.vocabulary))
        result.words.push_back({std::move(piece.text), piece.start, {}});
    // Covers the greedy decoding as well as the model runs. The total below is counted from t0, so
    // waiting for the lock is not part of it.
    result.timings.ctcSeconds = secondsSince(t1);
    result.durationSeconds = static_cast<double>(audio.size()) / 16000.0;
    result.timings.totalSeconds = secondsSince(t0);
    return result;
}

// Both jobs read the same samples, so the memory behind audio must stay valid until the call
// returns; the thread is joined on every way out.
NemotronTranscribeLiteResult NemotronTranscribeLiteManager::transcribeWithSpeakers(
    std::span<const float> audio, coreml::MLComputeUnits diarizerComputeUnits, std::stop_token stop) {
    const auto t0 = Clock::now();
    struct Diarized {
        Nemotron3Diarizer::Probabilities probabilities;
        double seconds = 0;
    } diarized;
    // diarized and diarizerError are declared before the thread that writes them, so they outlive
    // it even when an exception unwinds the function.
    std::exception_ptr diarizerError;
    // The thread has its own stop source, so it can be stopped by the caller's token or by a
    // failed transcription.
    std::jthread diarization([&, audio](std::stop_token own) {
        try {
            const auto start = Clock::now();
            const auto& config = Nemotron3Config::offline;
            auto models = Nemotron3Models::loadFromHuggingFace(config, std::nullopt, diarizerComputeUnits, {}, own);
            platform::checkCancellation(own);
            Nemotron3Diarizer diarizer(config, std::move(models));
            diarized.probabilities = diarizer.processComplete(audio, std::nullopt, own);
            diarized.seconds = secondsSince(start);
        } catch (...) {
            // An exception leaving a thread's function would terminate the process, so it is kept
            // here and rethrown on the calling thread after the join.
            diarizerError = std::current_exception();
        }
    });
    // The caller's stop reaches the diarization too.
    std::stop_callback forward(stop, [&] { diarization.request_stop(); });

    NemotronTranscribeLiteResult result;
    {
        // Held only for the transcription; the diarizer uses models of its own and needs no lock.
        std::lock_guard lock(mutex_);
        try {
            result = transcribeLocked(audio, stop);
        } catch (...) {
            // Without the stop request the join would wait for the diarizer to finish its full
            // run. Its own error, if any, is dropped in favour of this one.
            diarization.request_stop();
            diarization.join();
            throw;
        }
    }
    // The join also makes the thread's writes visible, so diarized and diarizerError must not be
    // read before it.
    diarization.join();
    if (diarizerError) std::rethrow_exception(diarizerError);

    // Recomputes the length of the encoder's output from the samples: 16000 samples are 100 mel
    // frames, which round up to 13 encoder frames.
    const int encoderFrames = static_cast<int>((static_cast<int64_t>(audio.size()) / cfg::hopLength + 7) / 8);
    const auto speakers = NemotronTranscribeLiteSpeakers::speakers(result.words, diarized.probabilities.probabilities,
                                                                   diarized.probabilities.frameCount, encoderFrames, 8);
    for (size_t i = 0; i < result.words.size(); ++i) result.words[i].speaker = speakers[i];
    result.timings.diarizerSeconds = diarized.seconds;
    // Replaces the total set by transcribeLocked. The two jobs overlap, so this can be less than
    // the sum of the single timings.
    result.timings.totalSeconds = secondsSince(t0);
    return result;
}

// MARK: - Speakers

namespace NemotronTranscribeLiteSpeakers {

// Brings a frame-major matrix to exactly `frames` rows by cutting the tail or repeating the last
// row. For two speakers, {.1,.9,.4,.6} stretched to three frames ends with another .4,.6. With no
// complete row to repeat, the result is all zeros.
std::vector<float> align(std::span<const float> matrix, int speakers, int frames) {
    const size_t k = static_cast<size_t>(std::max(speakers, 0));
    const size_t n = static_cast<size_t>(std::max(frames, 0));
    const size_t present = k == 0 ? 0 : matrix.size() / k;
    if (present == 0) return std::vector<float>(n * k, 0.0f);
    if (present >= n) return {matrix.begin(), matrix.begin() + static_cast<std::ptrdiff_t>(n * k)};
    std::vector<float> out(matrix.begin(), matrix.begin() + static_cast<std::ptrdiff_t>(present * k));
    for (size_t f = present; f < n; ++f)
        out.insert(out.end(), matrix.begin() + (present - 1) * k, matrix.begin() + present * k);
    return out;
}

// Counts a speaker's active frames over the whole recording; they need not be consecutive. A value
// equal to the threshold is not active: with threshold 0.5 and a minimum of 2, the column 0.9,
// 0.2, 0.5 has one active frame and is zeroed.
std::vector<float> dropShortSpeakers(std::vector<float> matrix, int speakers, float threshold, int minFrames) {
    if (speakers <= 0) return matrix;
    const size_t k = static_cast<size_t>(speakers);
    const size_t frames = matrix.size() / k;
    if (frames == 0) return matrix;
    for (size_t s = 0; s < k; ++s) {
        int active = 0;
        for (size_t f = 0; f < frames; ++f) active += matrix[f * k + s] > threshold;
        if (active < minFrames)
            for (size_t f = 0; f < frames; ++f) matrix[f * k + s] = 0.0f;
    }
    return matrix;
}

std::vector<int> speakers(const std::vector<NemotronTranscribeLiteWord>& words, std::span<const float> probabilities,
                          int diarizerFrames, int encoderFrames, int speakerCount) {
    const int k = std::max(speakerCount, 0);
    // Only the frames the array holds are read.
    const int D =
        std::min<int64_t>(std::max(diarizerFrames, 0), k == 0 ? 0 : static_cast<int64_t>(probabilities.size()) / k);
    std::vector<float> pooled;
    for (int i = 0; i * 8 < D; ++i) {
        // The last group may be short and is divided by its own size: 20 frames form groups of 8,
        // 8 and 4.
        const int last = std::min(D, 8 * i + 8);
        for (int s = 0; s < k; ++s) {
            float sum = 0.0f;
            for (int t = 8 * i; t < last; ++t) sum += probabilities[static_cast<size_t>(t) * k + s];
            pooled.push_back(sum / static_cast<float>(last - 8 * i));
        }
    }
    // Alignment comes first, so the activity count runs over the encoder's frames, including
    // repeated ones and without those cut off.
    const auto matrix =
        dropShortSpeakers(align(pooled, k, encoderFrames), k, cfg::speakerActivityThreshold, cfg::minSpeakerFrames);
    const int frames = encoderFrames;
    std::vector<int> assigned;
    int previous = 0;
    for (const auto& word : words) {
        const double position = word.start / cfg::encoderFrameSeconds;
        // Casting a non-finite or huge double to an integer is undefined, so non-finite positions
        // become 0 and the rest are clamped first.
        const int64_t e = std::isfinite(position) ? static_cast<int64_t>(std::clamp(position, -1e9, 1e9)) : 0;
        // A word that starts past the end uses the last frame. With no frames c is -1, both
        // neighbours are skipped at each distance, and the word takes the previous slot.
        const int64_t c = std::min<int64_t>(frames - 1, e);
        std::optional<int> found;
        // Searches outward from the word's frame in the order c, c-1, c+1, c-2, c+2, so at equal
        // distance the earlier frame wins. The nearest frame with an active speaker decides, even
        // if a farther one has a higher value.
        for (int64_t d = 0; d <= cfg::speakerSearchFrames && !found; ++d) {
            for (const int64_t f : {c - d, c + d}) {
                if (f < 0 || f >= frames) continue;
                // Starting at the threshold means only values above it can win; on a tie the lower
                // slot stays.
                float best = cfg::speakerActivityThreshold;
                for (int s = 0; s < k; ++s) {
                    const float value = matrix[static_cast<size_t>(f) * k + s];
                    if (value > best) {
                        best = value;
                        found = s;
                    }
                }
                if (found) break;
            }
        }
        // Carries the last slot over gaps, so each word gets one. Words are therefore expected in
        // time order.
        previous = found.value_or(previous);
        assigned.push_back(previous);
    }
    return assigned;
}

}  // namespace NemotronTranscribeLiteSpeakers

}  // namespace vocalith
