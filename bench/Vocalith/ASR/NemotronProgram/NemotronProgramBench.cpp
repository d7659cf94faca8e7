// The sidecar's default recogniser (streaming Nemotron, 560 ms chunks) as ML programs of random
// weights, at the tests' size and at the published one (about 0.6 B parameters, int8 encoder), run
// through the runtime by the engine's own streaming manager; beside it PyTorch runs the same networks
// from the same weight files on the same features (bench/Vocalith/ASR/nemotron_torch_peer.py).
// Each row (a size, a configuration, a number of CPUs) runs both sides in processes of their own bound to that many
// CPUs, so that the runtime's pool, the matrix libraries and each peak resident size are theirs.
// The configuration is the engine's own (none given) or the one the sidecar passes by default
// (CPU only, MLModelConfigurationUtils::defaultConfiguration).
// Ours: the bundle set loaded twice (first cold when VOCALITH_BENCH_DROP_CACHES=1 lets root drop
// the page cache, then warm);
// 60 s of a speech-like signal fed to the manager chunk by chunk, each chunk's whole step timed
// (front end, encoder, every prediction and joint call of greedy decoding); the peak resident size
// so far; then the networks alone, after a chunk of warm-up, with the engine's calls at the engine's
// counts and no allocation of their own in the timed loops: the encoder per chunk, then greedy decoding
// through the fused model at every call when the folder has one (the published one has), else the
// prediction network once per token and the joint at every call.
// Counters: rtf (the manager's time over the audio's), step_ms (mean whole step after the first
// chunk; step_share is it over 560 ms), chunk_p50_ms / chunk_max_ms / first_chunk_ms (a chunk's
// latency from its last sample to its tokens), tokens, dec_calls and joint_calls (per chunk: tokens
// emitted, and prediction-network and joint runs as the engine counts them: with the fused model
// both are its calls, one per encoder frame and one more per token; without it one prediction per
// token; the full size's joint has a blank bias that makes it emit about as many tokens as speech),
// fused (1 when the engine decoded through the fused model), allocs (heap allocations of the
// calling thread per chunk after the first, as the manager decodes it), step_cpu_ms and
// caller_cpu_ms (the CPU time a step after the first takes, of all threads and of the calling
// thread alone: beside step_ms they tell how busy the pool keeps the other CPUs; step_cpu_share is
// step_cpu_ms over 560 ms), enc_ms and dj_ms (the networks alone, per chunk), dj_call_ms (one
// decoding call), net_calls_x_engine (the networks alone's calls over the engine's: 1 when they ran
// what it ran) and net_allocs (heap allocations of the timed decoding loop per chunk, the
// predictions' included), beside torch_enc_ms and torch_dj_ms (the peer calls its fused network
// once per encoder frame, so torch_dj_call_ms and dj_x_torch set call against call), the loads,
// peak_MiB (VmHWM) and pss_MiB (the proportional set at the end, which counts a weight file mapped
// twice once) against bundle_MiB (the files the manager loads) and PyTorch's peak. The
// decoding:separate row runs the published folder without its fused model: the engine decodes
// through the prediction network and the joint instead.
// The capture row (BM_NemotronCapture, the full size on 2 CPUs) runs what a capture runs: the
// sidecar's two managers (system audio and microphone, the sidecar's configuration) in one process
// sharing the runtime's pool, each fed 60 s of the signal as the sidecar feeds it: 10 ms device
// buffers copied at real-time pace (each when its last sample would have arrived, both streams
// clocked from one start) onto the recogniser's feed queue, whose thread hands them to the manager;
// the microphone at 16 kHz mono (as the echo canceller passes it on), the system audio at 48 kHz
// stereo, which the manager converts; after the microphone stream alone in the same process. Per
// stream (alone_, mic_, sys_): p50_ms / max_ms (a chunk's latency from the arrival of the buffer
// that completes it to its tokens), share (mean step, every call's time since the chunk before,
// over 560 ms), own_cpus (the CPU time of the stream's own threads, capture and feed queue, over
// the audio's length: the rest of cpus_needed is the pool's), lag_ms (the last chunk's latency: how
// far behind real time the stream ends) and growth_ms (the last quarter's mean latency less the
// first's: near 0 when the stream keeps up); its time is the two-stream capture's, from its start
// to the later stream's last tokens; load_warm_s is the second manager's load, cpus_needed the CPU
// time of both streams over the audio's length (what they need to keep up, whatever else the
// machine runs), alone_cpus_needed the same of the stream alone, and peak_MiB and pss_MiB cover
// both managers (set against one bundle set: both load the same files). Its chunk:1120 row runs the
// same capture with both managers at the 1120 ms tier over a folder written at that tier (the
// encoder's weights pass once per chunk: half as often per second of audio); its share is the mean
// step over 1120 ms.
// The folders are written once into the build tree and kept until the writer's sources change.
#include "Vocalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Vocalith/Shared/Elapsed.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/ModelBuffers/ModelFeatures.hpp"
#include "bench/Vocalith/Shared/PeerProcess.hpp"
#include "bench/Vocalith/Shared/ProgramBench.hpp"
#include "bench/platform/BenchRun.hpp"
#include "platform/accel/BLAS.hpp"
#include "platform/concurrency/WorkerPool.hpp"
#include "platform/coreml/LinearCursor.hpp"
#include "platform/coreml/runtime/ops/KernelSupport.hpp"
#include "sidecar/Sources/AudioTapCore/SerialFeedQueue.hpp"
#include "tools/harness/AllocationCounter.hpp"
#include "tools/harness/PlanarBuffer.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <numbers>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <time.h>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vocalith;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace benchprogram;

constexpr double kAudioSeconds = 60;

// The writer's sizes: the tests' and the published one.
enum class NemotronProgramSize { small, full };

const char* sizeName(NemotronProgramSize size) { return size == NemotronProgramSize::full ? "full" : "small"; }

// ---- The measuring process -------------------------------------------------------------------

// The configurations a row gives the engine: none (the engine's own default) or the sidecar's.
enum class Configuration { none, sidecar };

const char* configurationName(Configuration c) { return c == Configuration::sidecar ? "sidecar" : "none"; }

std::optional<coreml::MLModelConfiguration> configurationOf(Configuration c) {
    if (c == Configuration::none) return std::nullopt;
    return MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuOnly);
}

// The index of the largest of a model's float32 logits, the lowest among equals (as the engine).
int32_t mostLikely(const coreml::MLMultiArray& logits) {
    const float* v = logits.dataAs<float>();
    return static_cast<int32_t>(std::max_element(v, v + logits.count()) - v);
}

struct NetworkTimes {
    double encoder = NAN;       // ms per chunk
    double decoderJoint = NAN;  // ms per chunk, every decoding call
    double decoderCalls = NAN;  // per chunk, as the engine counts them
    double jointCalls = NAN;
    double frames = NAN;       // encoder frames per chunk
    double allocations = NAN;  // heap allocations of the timed decoding loop per chunk, predictions included
};

// A model output copied into an array made before the loop (same element count, float32).
void copyOutput(const coreml::MLFeatureProvider& output, const char* name, coreml::MLMultiArray& into) {
    const auto array = outputArray(output, name);
    if (!array || array->count() != into.count() || array->dataType() != coreml::MLMultiArrayDataType::float32)
        throw std::runtime_error(std::string("the decoding model returned no fitting \"") + name + "\"");
    coreml::LinearCursor cursor(*array);
    float* out = into.dataAs<float>();
    const float* in = array->dataAs<float>();
    for (int64_t i = 0; i < into.count(); ++i, cursor.advance()) out[i] = in[cursor.offset()];
}

// The networks on their own, after one chunk of warm-up, as the engine runs them on this folder: the
// encoder fed as the manager feeds it (the carried mel frames, then the chunk's; the caches each call
// returns), then greedy decoding of its frames with the engine's calls and counts: through the fused
// model at every call when the folder has one, else the prediction network once per emitted token
// and the joint at every call. Every input is made before the loops and rewritten in place, so the
// timed loops allocate nothing of their own (what a prediction allocates is the network's).
NetworkTimes networkTimes(const fs::path& folder, const coreml::MLModelConfiguration& configuration,
                          const NemotronStreamingConfig& config, const std::vector<float>& samples) {
    using coreml::MLMultiArray;
    using coreml::MLMultiArrayDataType;
    const auto f32 = MLMultiArrayDataType::float32;
    const auto encoder = coreml::MLModel::load(folder / StreamingNemotronAsrManager::encoderFile, configuration);
    const bool fused = fs::exists(folder / StreamingNemotronAsrManager::decoderJointFile);
    const auto decoderJoint =
        fused ? coreml::MLModel::load(folder / StreamingNemotronAsrManager::decoderJointFile, configuration) : nullptr;
    const auto decoder =
        fused ? nullptr : coreml::MLModel::load(folder / StreamingNemotronAsrManager::decoderFile, configuration);
    const auto joint =
        fused ? nullptr : coreml::MLModel::load(folder / StreamingNemotronAsrManager::jointFile, configuration);
    const NemotronMelExtractor extractor(config.melFeatures);
    auto caches = EncoderCacheManager::createInitialCaches({config.cacheChannelShape, config.cacheTimeShape, {1}});
    caches.len->setValue(int64_t{0}, 1);
    const std::vector<int64_t> lstmShape{config.decoderLayers, 1, config.decoderHidden};
    const auto hidden = EncoderCacheManager::createZeroArray(lstmShape, f32);
    const auto cell = EncoderCacheManager::createZeroArray(lstmShape, f32);
    // The prediction network's answer for the fed token (the joint's input and the state after it).
    const auto projection = EncoderCacheManager::createZeroArray({1, config.decoderHidden, 1}, f32);
    const auto nextHidden = EncoderCacheManager::createZeroArray(lstmShape, f32);
    const auto nextCell = EncoderCacheManager::createZeroArray(lstmShape, f32);
    const auto step = EncoderCacheManager::createZeroArray({1, config.encoderDim, 1}, f32);
    const auto token = int32Array({1, 1}, config.blankIdx);
    const auto tokenLength = int32Array({1}, 1);
    const coreml::MLDictionaryFeatureProvider fusedInput({{"token", arrayValue(token)},
                                                          {"token_length", arrayValue(tokenLength)},
                                                          {"h_in", arrayValue(hidden)},
                                                          {"c_in", arrayValue(cell)},
                                                          {"encoder", arrayValue(step)}});
    const coreml::MLDictionaryFeatureProvider decoderInput({{"token", arrayValue(token)},
                                                            {"token_length", arrayValue(tokenLength)},
                                                            {"h_in", arrayValue(hidden)},
                                                            {"c_in", arrayValue(cell)}});
    const coreml::MLDictionaryFeatureProvider jointInput(
        {{"encoder", arrayValue(step)}, {"decoder", arrayValue(projection)}});
    // The fused model writes its outputs into arrays made here, as the engine has it do when the
    // model declares them at one shape, the state's for the recurrent ones.
    coreml::MLPredictionOptions fusedOutputs;
    if (fused) {
        const auto& declared = decoderJoint->modelDescription().outputDescriptionsByName;
        const auto shapeOf = [&](const char* name) {
            const auto it = declared.find(name);
            return it == declared.end() || !it->second.multiArrayConstraint ? std::vector<int64_t>{}
                                                                            : it->second.multiArrayConstraint->shape;
        };
        if (shapeOf("h_out") == lstmShape && shapeOf("c_out") == lstmShape && !shapeOf("logits").empty())
            fusedOutputs.outputBackings = {{"logits", EncoderCacheManager::createZeroArray(shapeOf("logits"), f32)},
                                           {"h_out", nextHidden},
                                           {"c_out", nextCell}};
    }
    const auto copyState = [](const MLMultiArray& from, MLMultiArray& to) {
        std::copy_n(from.dataAs<float>(), from.count(), to.dataAs<float>());
    };
    const auto predict = [&] {
        const auto output = decoder->prediction(decoderInput);
        const auto out = outputArray(*output, "decoder_out");
        if (!out || out->shape().size() != 3 || out->shape()[1] != config.decoderHidden)
            throw std::runtime_error("the prediction network returned no fitting \"decoder_out\"");
        const float* o = out->dataAs<float>();
        for (int64_t i = 0; i < config.decoderHidden; ++i) projection->dataAs<float>()[i] = o[i * out->strides()[1]];
        copyOutput(*output, "h_out", *nextHidden);
        copyOutput(*output, "c_out", *nextCell);
    };

    const int64_t mels = config.melFeatures, pre = config.preEncodeCache, total = config.totalMelFrames;
    const auto chunk = static_cast<std::size_t>(config.chunkSamples());
    const auto mel = EncoderCacheManager::createZeroArray({1, mels, total}, f32);
    const auto melLength = int32Array({1}, total);
    std::shared_ptr<MLMultiArray> melCache;
    bool predicted = false;  // the projection holds the answer for the fed token on the present state
    int64_t decoderCalls = 0, jointCalls = 0;
    Clock::duration encoding{}, decoding{};
    int64_t chunks = 0, timedChunks = 0, frameCount = 0;
    uint64_t allocations = 0;
    for (std::size_t at = 0; at + chunk <= samples.size(); at += chunk, ++chunks) {
        const auto features = extractor.melSpectrogram(std::span(samples).subspan(at, chunk));
        const int64_t computed = features->shape()[2];
        float* m = mel->dataAs<float>();
        const float* f = features->dataAs<float>();
        for (int64_t b = 0; b < mels; ++b) {
            for (int64_t i = 0; melCache && i < std::min(pre, melCache->shape()[2]); ++i)
                m[b * total + i] = melCache->dataAs<float>()[b * melCache->shape()[2] + i];
            for (int64_t i = 0; i < std::min(total - pre, computed); ++i) m[b * total + pre + i] = f[b * computed + i];
        }
        const int64_t kept = std::min(computed, pre);
        melCache = MLMultiArray::make({1, mels, kept}, f32);
        for (int64_t b = 0; b < mels; ++b)
            for (int64_t i = 0; i < kept; ++i)
                melCache->dataAs<float>()[b * kept + i] = f[b * computed + computed - kept + i];
        const coreml::MLDictionaryFeatureProvider input({{"mel", arrayValue(mel)},
                                                         {"mel_length", arrayValue(melLength)},
                                                         {"cache_channel", arrayValue(caches.channel)},
                                                         {"cache_time", arrayValue(caches.time)},
                                                         {"cache_len", arrayValue(caches.len)}});
        const auto began = Clock::now();
        const auto output = encoder->prediction(input);
        const auto encodedAt = Clock::now();
        const auto encoded = outputArray(*output, "encoded");
        caches = EncoderCacheManager::extractCachesFromOutput(*output, "cache_channel_out", "cache_time_out",
                                                              "cache_len_out");
        if (!encoded || !caches.channel || !caches.time || !caches.len || encoded->shape()[1] != config.encoderDim)
            throw std::runtime_error("the encoder returned no fitting encoding or caches");
        const int64_t frames = encoded->shape()[2];
        frameCount += frames;
        const float* e = encoded->dataAs<float>();
        const auto& es = encoded->strides();
        float* s = step->dataAs<float>();
        const uint64_t heap = harness::heapAllocationsOnThisThread();
        const auto decodingStart = Clock::now();
        for (int64_t t = 0; t < frames; ++t) {
            for (int64_t i = 0; i < config.encoderDim; ++i) s[i] = e[i * es[1] + t * es[2]];
            for (int symbols = 0; symbols < StreamingNemotronAsrManager::maxSymbolsPerFrame;) {
                int32_t best = 0;
                if (fused) {
                    // The state after a token lands in nextHidden and nextCell.
                    const auto result = decoderJoint->prediction(fusedInput, fusedOutputs);
                    ++decoderCalls;
                    ++jointCalls;
                    const auto logits = outputArray(*result, "logits");
                    if (!logits) throw std::runtime_error("the fused decoder and joint returned no logits");
                    best = mostLikely(*logits);
                    if (best != config.blankIdx && fusedOutputs.outputBackings.empty()) {
                        copyOutput(*result, "h_out", *nextHidden);
                        copyOutput(*result, "c_out", *nextCell);
                    }
                } else {
                    if (!predicted) {
                        predict();
                        ++decoderCalls;
                        predicted = true;
                    }
                    const auto result = joint->prediction(jointInput);
                    ++jointCalls;
                    const auto logits = outputArray(*result, "logits");
                    if (!logits) throw std::runtime_error("the joint returned no logits");
                    best = mostLikely(*logits);
                }
                if (best == config.blankIdx) break;
                copyState(*nextHidden, *hidden);
                copyState(*nextCell, *cell);
                token->dataAs<int32_t>()[0] = best;
                predicted = false;
                ++symbols;
            }
        }
        const auto decodingEnd = Clock::now();
        if (at > 0) {
            encoding += encodedAt - began;
            decoding += decodingEnd - decodingStart;
            allocations += harness::heapAllocationsOnThisThread() - heap;
            ++timedChunks;
        }
    }
    if (timedChunks == 0) return {};
    const auto perTimed = static_cast<double>(timedChunks);
    return {milliseconds(encoding) / perTimed,
            milliseconds(decoding) / perTimed,
            static_cast<double>(decoderCalls) / static_cast<double>(chunks),
            static_cast<double>(jointCalls) / static_cast<double>(chunks),
            static_cast<double>(frameCount) / static_cast<double>(chunks),
            static_cast<double>(allocations) / perTimed};
}

// CPU time so far of the process (all its threads) or of the calling thread.
double cpuMilliseconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Loads the folder as the sidecar does (timed twice: first, then again warm), feeds the signal one
// chunk at a time, and prints the figures as one JSON line.
int measure(const fs::path& folder, Configuration configurationChoice) {
    const auto samples = speechLikeSignal(kAudioSeconds);
    const auto load = [&] {
        auto engine = std::make_unique<StreamingNemotronAsrManager>(configurationOf(configurationChoice),
                                                                    NemotronChunkSize::ms560);
        const auto start = Clock::now();
        engine->loadModels(folder);
        return std::pair{std::move(engine), secondsSince(start)};
    };
    json out;
    auto engine = loadedTwice(out, load);

    const auto config = engine->config();
    const auto chunk = static_cast<std::size_t>(config.chunkSamples());
    std::vector<double> steps;
    uint64_t steadyAllocations = 0;
    double steadyCpuMs = 0, steadyCallerMs = 0;
    for (std::size_t at = 0; at + chunk <= samples.size(); at += chunk) {
        const auto buffer = bufferOf(std::span(samples).subspan(at, chunk));
        const uint64_t heap = harness::heapAllocationsOnThisThread();
        const double cpu = cpuMilliseconds(CLOCK_PROCESS_CPUTIME_ID), caller = cpuMilliseconds(CLOCK_THREAD_CPUTIME_ID);
        const auto start = Clock::now();
        engine->process(*buffer);
        const auto end = Clock::now();
        if (at > 0) {
            steadyAllocations += harness::heapAllocationsOnThisThread() - heap;
            steadyCpuMs += cpuMilliseconds(CLOCK_PROCESS_CPUTIME_ID) - cpu;
            steadyCallerMs += cpuMilliseconds(CLOCK_THREAD_CPUTIME_ID) - caller;
        }
        steps.push_back(milliseconds(end - start));
    }
    if (engine->processedChunks() != static_cast<int64_t>(steps.size()))
        throw std::runtime_error("the manager decoded " + std::to_string(engine->processedChunks()) + " chunks of " +
                                 std::to_string(steps.size()));
    const auto chunks = static_cast<double>(steps.size());
    out["chunks"] = steps.size();
    out["audio_s"] = chunks * static_cast<double>(config.chunkMs) / 1000;
    out["process_s"] = std::accumulate(steps.begin(), steps.end(), 0.0) / 1000;
    out["step_ms_first"] = steps.front();
    out["step_ms_mean"] = std::accumulate(steps.begin() + 1, steps.end(), 0.0) / (chunks - 1);
    std::sort(steps.begin() + 1, steps.end());
    out["step_ms_p50"] = steps[1 + (steps.size() - 1) / 2];
    out["step_ms_max"] = steps.back();
    const auto timings = engine->getTokenTimings();
    out["tokens"] = timings.size();
    out["tokens_per_chunk"] = static_cast<double>(timings.size()) / chunks;
    out["decoder_calls_per_chunk"] = static_cast<double>(engine->decoderRuns()) / chunks;
    out["joint_calls_per_chunk"] = static_cast<double>(engine->jointRuns()) / chunks;
    out["allocations_per_chunk"] = static_cast<double>(steadyAllocations) / (chunks - 1);
    out["step_cpu_ms"] = steadyCpuMs / (chunks - 1);
    out["step_caller_cpu_ms"] = steadyCallerMs / (chunks - 1);
    recordPeak(out);
    const auto configuration = engine->mlConfiguration();
    engine.reset();
    const auto alone = networkTimes(folder, configuration, config, samples);
    out["encoder_ms_per_chunk"] = alone.encoder;
    out["decoder_joint_ms_per_chunk"] = alone.decoderJoint;
    out["fused"] = fs::exists(folder / StreamingNemotronAsrManager::decoderJointFile);
    out["encoder_frames_per_chunk"] = alone.frames;
    // The networks alone must have run what the engine ran: the same calls on the same tokens.
    out["network_decoder_calls_per_chunk"] = alone.decoderCalls;
    out["network_joint_calls_per_chunk"] = alone.jointCalls;
    out["network_loop_allocations_per_chunk"] = alone.allocations;
    std::cout << out.dump() << std::endl;
    return 0;
}

// ---- The two-stream capture -------------------------------------------------------------------

// A capture's length: long enough that a stream slower than real time shows it in its lag.
constexpr double kCaptureSeconds = 60;
// The system stream's speech runs this far ahead of the microphone's, so that their phrases and
// pauses do not fall together.
constexpr double kSystemOffsetSeconds = 0.7;
// The system audio's device rate; its buffers come in two channels.
constexpr int kSystemRate = 48000;

struct StreamFigures {
    std::vector<double> latencies;  // ms from each chunk's last sample to its tokens
    std::vector<double> steps;      // ms the manager took over each chunk
    std::size_t tokens = 0;
    double ownCpuMs = 0;  // CPU time of the stream's own threads (capture, feed queue), the pool's left out
};

// Feeds a device's 10 ms buffers of `channels` at `rate` to `engine` as the sidecar does: the
// capture thread (the calling one) copies each buffer once its last sample would have arrived,
// `start` being the stream's first sample, and puts it on the recogniser's feed queue
// (tandu::SerialFeedQueue); the queue's thread hands it to the manager, which converts it to 16 kHz
// mono and decodes each chunk it completes. A chunk's latency runs from the arrival of the buffer
// that completes it to the end of the call that decodes it; its step is every call's time since
// the chunk before (the conversions and the decoding).
StreamFigures sidecarStream(StreamingNemotronAsrManager& engine, const std::vector<std::vector<float>>& channels,
                            int rate, Clock::time_point start) {
    struct Delivery {
        std::shared_ptr<const platform::PcmBuffer> buffer;
        Clock::time_point due;
    };
    const auto frames = static_cast<std::size_t>(rate / 100);
    StreamFigures figures;
    std::exception_ptr failure;
    double queueCpuMs = 0;  // the queue thread's CPU time so far, read at each buffer it hands on
    double sinceChunk = 0;  // ms of calls since the last chunk was decoded
    const double captureCpuAtStart = cpuMilliseconds(CLOCK_THREAD_CPUTIME_ID);
    {
        tandu::SerialFeedQueue<Delivery> queue([&](Delivery delivery) {
            if (failure) return;
            try {
                const int64_t decoded = engine.processedChunks();
                const auto began = Clock::now();
                engine.process(*delivery.buffer);
                const auto done = Clock::now();
                sinceChunk += milliseconds(done - began);
                if (engine.processedChunks() > decoded) {
                    figures.steps.push_back(sinceChunk);
                    figures.latencies.push_back(milliseconds(done - delivery.due));
                    sinceChunk = 0;
                }
            } catch (...) {
                failure = std::current_exception();
            }
            queueCpuMs = cpuMilliseconds(CLOCK_THREAD_CPUTIME_ID);
        });
        std::vector<std::vector<float>> slice(channels.size());
        for (std::size_t end = frames; end <= channels[0].size(); end += frames) {
            const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(static_cast<double>(end) / rate));
            std::this_thread::sleep_until(due);
            for (std::size_t c = 0; c < channels.size(); ++c)
                slice[c].assign(channels[c].begin() + static_cast<std::ptrdiff_t>(end - frames),
                                channels[c].begin() + static_cast<std::ptrdiff_t>(end));
            queue.enqueue({harness::planarBuffer(rate, slice), due}, static_cast<double>(frames) / rate);
        }
    }  // the queue hands every buffer on before it goes
    if (failure) std::rethrow_exception(failure);
    if (figures.steps.empty()) throw std::runtime_error("the capture is shorter than a chunk");
    figures.ownCpuMs = cpuMilliseconds(CLOCK_THREAD_CPUTIME_ID) - captureCpuAtStart + queueCpuMs;
    figures.tokens = engine.getTokenTimings().size();
    return figures;
}

// One stream's figures as its part of the JSON line.
json streamLine(StreamFigures figures, double chunkMs) {
    const auto chunks = static_cast<double>(figures.steps.size());
    json out;
    out["chunks"] = figures.steps.size();
    out["tokens"] = figures.tokens;
    out["step_ms_mean"] = std::accumulate(figures.steps.begin(), figures.steps.end(), 0.0) / chunks;
    out["step_share"] = out["step_ms_mean"].get<double>() / chunkMs;
    out["own_cpus"] = figures.ownCpuMs / (chunks * chunkMs);
    out["lag_end_ms"] = figures.latencies.back();
    // Growth: the mean latency of the last quarter of the chunks less that of the first quarter
    // (after the first chunk). A stream that keeps up holds it near 0; one that falls behind grows
    // it by its deficit per chunk over three quarters of the capture.
    const std::size_t quarter = std::max<std::size_t>(1, (figures.latencies.size() - 1) / 4);
    if (figures.latencies.size() > 2 * quarter) {
        const auto mean = [](auto first, auto last) {
            return std::accumulate(first, last, 0.0) / static_cast<double>(std::distance(first, last));
        };
        out["lag_growth_ms"] =
            mean(figures.latencies.end() - static_cast<std::ptrdiff_t>(quarter), figures.latencies.end()) -
            mean(figures.latencies.begin() + 1, figures.latencies.begin() + 1 + static_cast<std::ptrdiff_t>(quarter));
    }
    std::sort(figures.latencies.begin(), figures.latencies.end());
    out["chunk_p50_ms"] = figures.latencies[(figures.latencies.size() - 1) / 2];
    out["chunk_max_ms"] = figures.latencies.back();
    return out;
}

// The sidecar's capture: its two managers (system audio, then the microphone, each loaded with the
// sidecar's configuration) share the runtime's pool, each fed at real-time pace from a thread of
// its own. First one stream alone, then both from one start; before either, each manager decodes a
// chunk and is reset, as a capture after the first finds them. Both run at `tier`, the chunk the
// folder was written for. Prints the figures as one JSON line.
int measureCapture(const fs::path& folder, NemotronChunkSize tier) {
    // The microphone as the echo canceller hands it on (16 kHz mono), the system audio as the
    // device gives it (48 kHz, stereo).
    const std::vector<std::vector<float>> mic{speechLikeSignal(kCaptureSeconds)};
    const auto heard = speechLikeSignal(kCaptureSeconds + kSystemOffsetSeconds, kSystemRate);
    const auto systemStart = heard.begin() + static_cast<std::ptrdiff_t>(kSystemOffsetSeconds * kSystemRate);
    const std::vector<float> systemChannel(systemStart,
                                           systemStart + static_cast<std::ptrdiff_t>(kCaptureSeconds * kSystemRate));
    const std::vector<std::vector<float>> system{systemChannel, systemChannel};
    json out;
    out["pool_threads"] = platform::WorkerPool::shared().threadCount();
    const auto load = [&](const char* key) {
        auto engine = std::make_unique<StreamingNemotronAsrManager>(configurationOf(Configuration::sidecar), tier);
        const auto start = Clock::now();
        engine->loadModels(folder);
        out[key] = secondsSince(start);
        // The folder's "metadata.json" decides the geometry over the tier asked for: a folder of
        // another tier would measure that one under this row's name.
        if (engine->config().chunkMs != rawValue(tier))
            throw std::runtime_error("the folder runs " + std::to_string(engine->config().chunkMs) +
                                     " ms chunks, not " + std::to_string(rawValue(tier)));
        return engine;
    };
    // The second load finds the files in the page cache, as the sidecar's second instance does.
    const auto systemEngine = load("load_first_s");
    const auto micEngine = load("load_warm_s");
    const auto chunk = static_cast<std::size_t>(micEngine->config().chunkSamples());
    const auto chunkMs = static_cast<double>(micEngine->config().chunkMs);
    micEngine->process(*bufferOf(std::span(mic[0]).first(chunk)));
    micEngine->reset();
    std::vector<std::vector<float>> systemChunk;
    for (const auto& channel : system) systemChunk.emplace_back(channel.begin(), channel.begin() + 3 * chunk);
    systemEngine->process(*harness::planarBuffer(kSystemRate, systemChunk));
    systemEngine->reset();

    const double cpuBeforeAlone = cpuMilliseconds(CLOCK_PROCESS_CPUTIME_ID);
    out["alone"] = streamLine(sidecarStream(*micEngine, mic, kSampleRate, Clock::now()), chunkMs);
    out["alone_cpus_needed"] =
        (cpuMilliseconds(CLOCK_PROCESS_CPUTIME_ID) - cpuBeforeAlone) / (out["alone"]["chunks"].get<double>() * chunkMs);
    micEngine->reset();

    StreamFigures micFigures, systemFigures;
    std::exception_ptr systemFailure;
    const double cpuAtStart = cpuMilliseconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto start = Clock::now();
    {
        std::jthread systemQueue([&] {
            try {
                systemFigures = sidecarStream(*systemEngine, system, kSystemRate, start);
            } catch (...) {
                systemFailure = std::current_exception();
            }
        });
        micFigures = sidecarStream(*micEngine, mic, kSampleRate, start);
    }
    if (systemFailure) std::rethrow_exception(systemFailure);
    out["capture_s"] = secondsSince(start);
    out["audio_s"] = static_cast<double>(micFigures.steps.size()) * chunkMs / 1000;
    // The CPU time both streams took over the audio's length: the CPUs the capture needs to keep up
    // whatever else runs on the machine (on a busy one the streams fall behind when this is below
    // the CPUs they are given but more than they get).
    out["capture_cpu_s"] = (cpuMilliseconds(CLOCK_PROCESS_CPUTIME_ID) - cpuAtStart) / 1000;
    out["cpus_needed"] = out["capture_cpu_s"].get<double>() / out["audio_s"].get<double>();
    out["mic"] = streamLine(std::move(micFigures), chunkMs);
    out["system"] = streamLine(std::move(systemFigures), chunkMs);
    recordPeak(out);
    std::cout << out.dump() << std::endl;
    return 0;
}

// ---- The benchmark ----------------------------------------------------------------------------

// The size and a hash of the writer's sources: the cached folder is written again when they change.
std::string writerKey(NemotronProgramSize size) {
    return benchprogram::writerKey(
        sizeName(size), VOCALITH_SOURCE_DIR,
        {"tools/programkit/NemotronProgramWriter.hpp", "tools/programkit/NemotronProgramWriter.cpp",
         "tools/programkit/SpeechNetworkProgram.hpp", "tools/programkit/SpeechNetworkProgram.cpp",
         "tools/programkit/ProgramBundleWriter.hpp", "tools/programkit/ProgramBundleWriter.cpp",
         "tools/programkit/tools/NemotronProgramWriterMain.cpp"});
}

struct Prepared {
    fs::path folder, manifest, features;
    double bundleMiB = 0;  // what the manager loads
    // The folder without its fused model, its other entries linked: the engine decodes through the
    // prediction network and the joint, and bundleMiB less the fused model is what it loads.
    fs::path separate;
    double fusedMiB = 0;
    bool ready = false;
};

// The engine's features of the signal as the peer reads them: float32 [mels, frames], row-major.
void writeFeatures(const fs::path& path) {
    const auto samples = speechLikeSignal(kAudioSeconds);
    const auto features = NemotronMelExtractor(128).melSpectrogram(samples);
    writeFloatFile(path, std::span(features->dataAs<float>(), static_cast<std::size_t>(features->count())));
}

// The folder of a size at a chunk tier. The 560 ms folders sit in the cache's root; another tier's
// in a directory of its own, so that writing one never removes the other (a new folder of a size
// removes the older ones beside it).
const Prepared& prepared(NemotronProgramSize size, NemotronChunkSize tier = NemotronChunkSize::ms560) {
    static std::map<std::pair<NemotronProgramSize, NemotronChunkSize>, Prepared> made;
    Prepared& p = made[{size, tier}];
    if (p.ready) return p;
    const fs::path root = fs::path(NEMOTRON_PROGRAM_CACHE);
    const std::string ms = std::to_string(rawValue(tier));
    const fs::path home =
        tier == NemotronChunkSize::ms560
            ? cachedProgramFolder(root, writerKey(size), sizeName(size), NEMOTRON_PROGRAM_WRITER)
            : cachedProgramFolder(root / ("chunk-" + ms), writerKey(size), sizeName(size), NEMOTRON_PROGRAM_WRITER,
                                  "program", {"--precision", "int8", "--chunk", ms});
    p.folder = home / "program";
    p.manifest = home / "manifest.json";
    p.features = root / "features-60s.f32";
    writeFeatures(p.features);
    for (const char* file : {StreamingNemotronAsrManager::encoderFile, StreamingNemotronAsrManager::decoderFile,
                             StreamingNemotronAsrManager::jointFile, StreamingNemotronAsrManager::tokenizerFile,
                             StreamingNemotronAsrManager::metadataFile})
        p.bundleMiB += mebibytesUnder(p.folder / file);
    if (fs::exists(p.folder / StreamingNemotronAsrManager::decoderJointFile))
        p.fusedMiB = mebibytesUnder(p.folder / StreamingNemotronAsrManager::decoderJointFile);
    p.bundleMiB += p.fusedMiB;
    p.separate = home / "program-separate";
    fs::remove_all(p.separate);
    fs::create_directories(p.separate);
    for (const auto& entry : fs::directory_iterator(p.folder))
        if (entry.path().filename() != StreamingNemotronAsrManager::decoderJointFile)
            fs::create_symlink(entry.path(), p.separate / entry.path().filename());
    p.ready = true;
    return p;
}

// How a row's engine decodes: through the fused model when the folder has one, or through the
// prediction network and the joint of the same folder without it.
enum class Decoding { asFolder, separate };

void BM_NemotronProgram(benchmark::State& state, NemotronProgramSize size, Configuration configuration, int cpus,
                        Decoding decoding) {
    const Prepared* prepare = preparedOrSkip(state, [size]() -> const Prepared& { return prepared(size); });
    if (prepare == nullptr) return;
    const Prepared& p = *prepare;
    const std::vector<std::string> threads = threadEnvironment(cpus);
    const bool cold = dropPageCache();
    const fs::path& folder = decoding == Decoding::separate ? p.separate : p.folder;
    const json ours = lastLine(
        benchpeer::peerOutput({self(), "--measure", folder.string(), configurationName(configuration)}, threads, cpus));
    if (ours.is_null()) {
        state.SkipWithError("the measuring process failed");
        return;
    }
    const json torch = torchPeerLine({NEMOTRON_TORCH_PEER, p.folder.string(), p.manifest.string(), std::to_string(cpus),
                                      std::to_string(static_cast<int>(kAudioSeconds)), p.features.string()},
                                     threads, cpus);
    for (auto _ : state) state.SetIterationTime(figure(ours, "process_s"));

    const auto chunkMs = 560.0;
    auto& c = state.counters;
    c["rtf"] = figure(ours, "process_s") / figure(ours, "audio_s");
    c["enc_ms"] = figure(ours, "encoder_ms_per_chunk");
    c["dj_ms"] = figure(ours, "decoder_joint_ms_per_chunk");
    c["fused"] = ours.value("fused", false) ? 1 : 0;
    // One decoding call of ours: the fused model's, or a joint call with its share of the
    // prediction network's.
    const double ourCall = figure(ours, "decoder_joint_ms_per_chunk") / figure(ours, "network_joint_calls_per_chunk");
    c["dj_call_ms"] = ourCall;
    c["net_allocs"] = figure(ours, "network_loop_allocations_per_chunk");
    c["net_calls_x_engine"] = figure(ours, "network_joint_calls_per_chunk") / figure(ours, "joint_calls_per_chunk") *
                              figure(ours, "network_decoder_calls_per_chunk") / figure(ours, "decoder_calls_per_chunk");
    c["step_ms"] = figure(ours, "step_ms_mean");
    c["step_share"] = figure(ours, "step_ms_mean") / chunkMs;
    c["chunk_p50_ms"] = figure(ours, "step_ms_p50");
    c["chunk_max_ms"] = figure(ours, "step_ms_max");
    c["first_chunk_ms"] = figure(ours, "step_ms_first");
    c["tokens"] = figure(ours, "tokens_per_chunk");
    c["dec_calls"] = figure(ours, "decoder_calls_per_chunk");
    c["joint_calls"] = figure(ours, "joint_calls_per_chunk");
    c["allocs"] = figure(ours, "allocations_per_chunk");
    c["step_cpu_ms"] = figure(ours, "step_cpu_ms");
    c["step_cpu_share"] = figure(ours, "step_cpu_ms") / chunkMs;
    c["caller_cpu_ms"] = figure(ours, "step_caller_cpu_ms");
    if (!torch.is_null()) {
        c["torch_enc_ms"] = figure(torch, "encoder_ms_per_chunk");
        c["torch_dj_ms"] = figure(torch, "step_ms_per_chunk");
        c["enc_x_torch"] = figure(ours, "encoder_ms_per_chunk") / figure(torch, "encoder_ms_per_chunk");
        // The peer calls its fused network once per encoder frame: set call against call.
        const double torchCall = figure(torch, "step_ms_per_chunk") / figure(ours, "encoder_frames_per_chunk");
        c["torch_dj_call_ms"] = torchCall;
        c["dj_x_torch"] = ourCall / torchCall;
    }
    loadCounters(state, ours, torch, cold, decoding == Decoding::separate ? p.bundleMiB - p.fusedMiB : p.bundleMiB);
}

// Both streams of a capture and one stream alone, as the capture's measuring process reports them,
// both managers at `tier` over a folder written at it.
void BM_NemotronCapture(benchmark::State& state, int cpus, NemotronChunkSize tier) {
    const Prepared* prepare =
        preparedOrSkip(state, [tier]() -> const Prepared& { return prepared(NemotronProgramSize::full, tier); });
    if (prepare == nullptr) return;
    const Prepared& p = *prepare;
    const bool cold = dropPageCache();
    const json ours = lastLine(benchpeer::peerOutput(
        {self(), "--capture", p.folder.string(), std::to_string(rawValue(tier))}, threadEnvironment(cpus), cpus));
    if (ours.is_null()) {
        state.SkipWithError("the measuring process failed");
        return;
    }
    for (auto _ : state) state.SetIterationTime(figure(ours, "capture_s"));

    auto& c = state.counters;
    std::fprintf(
        stderr,
        "\ncapture of %.0f s on %d CPUs (load average %s): a chunk's latency from its last sample to its tokens\n",
        figure(ours, "audio_s"), cpus, benchrun::loadAverage().c_str());
    std::fprintf(stderr, "%-8s %7s %7s %10s %10s %7s %9s %10s %10s\n", "stream", "chunks", "tokens", "p50 ms", "max ms",
                 "share", "own CPUs", "lag ms", "growth ms");
    constexpr std::pair<const char*, const char*> streams[] = {
        {"alone", "alone_"}, {"mic", "mic_"}, {"system", "sys_"}};
    for (const auto& [stream, prefix] : streams) {
        const json figures = ours.contains(stream) ? ours[stream] : json();
        const std::string name(prefix);
        c[name + "p50_ms"] = figure(figures, "chunk_p50_ms");
        c[name + "max_ms"] = figure(figures, "chunk_max_ms");
        c[name + "share"] = figure(figures, "step_share");
        c[name + "own_cpus"] = figure(figures, "own_cpus");
        c[name + "lag_ms"] = figure(figures, "lag_end_ms");
        c[name + "growth_ms"] = figure(figures, "lag_growth_ms");
        std::fprintf(stderr, "%-8s %7.0f %7.0f %10.1f %10.1f %7.2f %9.2f %10.1f %10.1f\n", stream,
                     figure(figures, "chunks"), figure(figures, "tokens"), figure(figures, "chunk_p50_ms"),
                     figure(figures, "chunk_max_ms"), figure(figures, "step_share"), figure(figures, "own_cpus"),
                     figure(figures, "lag_end_ms"), figure(figures, "lag_growth_ms"));
    }
    std::fprintf(stderr,
                 "share: mean step over the chunk's %d ms; own CPUs: the CPU time of the stream's own thread over "
                 "the audio's length (the pool's threads left out); lag: the last chunk's latency, how far behind real "
                 "time the stream ends; growth: the last quarter's mean latency less the first's\n",
                 rawValue(tier));
    std::fprintf(stderr, "both streams took %.1f CPU-s over %.0f s of audio: %.2f CPUs to keep up\n",
                 figure(ours, "capture_cpu_s"), figure(ours, "audio_s"), figure(ours, "cpus_needed"));
    c["cpus_needed"] = figure(ours, "cpus_needed");
    std::fprintf(stderr, "one stream alone took %.2f CPUs (its own thread and the pool's)\n",
                 figure(ours, "alone_cpus_needed"));
    c["alone_cpus_needed"] = figure(ours, "alone_cpus_needed");
    std::fprintf(stderr, "peak (VmHWM) %.0f MiB, proportional set (Pss) %.0f MiB, one bundle set %.0f MiB\n",
                 figure(ours, "peak_rss_mib"), figure(ours, "pss_mib"), p.bundleMiB);
    loadCounters(state, ours, json(), cold, p.bundleMiB);
}

// ---- The encoder's rate beside the matrix library's ------------------------------------------------
// One thread: the encoder's multiply-adds per chunk (its products' shapes as the runtime called them)
// over its median time per chunk, beside OpenBLAS sgemm's rate on the same shapes and on a large square
// product, each from the median of its timings, all in one process.

// The median of timings (their order is lost).
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Seconds one call of sgemm takes on a shape: the median of repeated timings over at least 20 ms,
// as the encoder's own figure is a median.
double sgemmSeconds(const coreml::runtime::kernels::ProductShape& shape) {
    using platform::blas::Layout;
    using platform::blas::Transpose;
    const int m = static_cast<int>(shape.m), n = static_cast<int>(shape.n), k = static_cast<int>(shape.k);
    std::vector<float> a(static_cast<std::size_t>(shape.m * shape.k), 0.5f),
        b(static_cast<std::size_t>(shape.k * shape.n), 0.25f), c(static_cast<std::size_t>(shape.m * shape.n));
    const auto call = [&] {
        platform::blas::cblas_sgemm(Layout::rowMajor, shape.transposedA ? Transpose::trans : Transpose::noTrans,
                                    shape.transposedB ? Transpose::trans : Transpose::noTrans, m, n, k, 1.0f, a.data(),
                                    shape.transposedA ? m : k, b.data(), shape.transposedB ? k : n, 0.0f, c.data(), n);
    };
    call();
    std::vector<double> timings;
    double spent = 0;
    while (timings.size() < 5 || spent < 0.02) {
        const auto began = Clock::now();
        call();
        timings.push_back(secondsSince(began));
        spent += timings.back();
    }
    return median(std::move(timings));
}

// The encoder on a chunk of silence after empty caches (every chunk has the same shapes, so the same
// work), its median over eleven calls after one of warm-up; its products recorded on one more.
int measureEncoderRate(const fs::path& folder) {
    auto engine =
        std::make_unique<StreamingNemotronAsrManager>(configurationOf(Configuration::none), NemotronChunkSize::ms560);
    engine->loadModels(folder);
    const auto config = engine->config();
    const auto configuration = engine->mlConfiguration();
    engine.reset();
    const auto encoder = coreml::MLModel::load(folder / StreamingNemotronAsrManager::encoderFile, configuration);
    const auto caches =
        EncoderCacheManager::createInitialCaches({config.cacheChannelShape, config.cacheTimeShape, {1}});
    caches.len->setValue(int64_t{0}, 1);
    auto mel = coreml::MLMultiArray::make({1, config.melFeatures, config.totalMelFrames},
                                          coreml::MLMultiArrayDataType::float32);
    std::fill_n(mel->dataAs<float>(), mel->count(), 0.0f);
    const coreml::MLDictionaryFeatureProvider input({{"mel", arrayValue(mel)},
                                                     {"mel_length", arrayValue(int32Array({1}, config.totalMelFrames))},
                                                     {"cache_channel", arrayValue(caches.channel)},
                                                     {"cache_time", arrayValue(caches.time)},
                                                     {"cache_len", arrayValue(caches.len)}});
    encoder->prediction(input);
    std::vector<coreml::runtime::kernels::ProductShape> shapes;
    {
        const coreml::runtime::kernels::RecordProducts record;
        encoder->prediction(input);
        shapes = record.shapes();
    }
    constexpr int kCalls = 11;
    std::vector<double> timings;
    for (int i = 0; i < kCalls; ++i) {
        const auto began = Clock::now();
        encoder->prediction(input);
        timings.push_back(secondsSince(began));
    }
    const double encoderSeconds = median(std::move(timings));

    double flop = 0, sgemm = 0;
    std::map<std::tuple<int64_t, int64_t, int64_t, bool, bool>, int> counts;
    for (const auto& s : shapes) ++counts[{s.m, s.n, s.k, s.transposedA, s.transposedB}];
    for (const auto& [key, count] : counts) {
        const auto [m, n, k, ta, tb] = key;
        flop += 2.0 * static_cast<double>(m * n * k) * count;
        sgemm += sgemmSeconds({m, n, k, ta, tb}) * count;
    }
    constexpr int64_t kSquare = 1024;
    const double square = sgemmSeconds({kSquare, kSquare, kSquare, false, true});
    json out;
    out["encoder_ms_per_chunk"] = encoderSeconds * 1000;
    out["products_per_chunk"] = shapes.size();
    out["encoder_gflop_per_chunk"] = flop / 1e9;
    out["encoder_gflops"] = flop / encoderSeconds / 1e9;
    out["sgemm_same_shapes_gflops"] = flop / sgemm / 1e9;
    out["sgemm_square_gflops"] = 2.0 * kSquare * kSquare * kSquare / square / 1e9;
    std::cout << out.dump() << std::endl;
    return 0;
}

void BM_NemotronEncoderRate(benchmark::State& state) {
    const Prepared* prepare =
        preparedOrSkip(state, []() -> const Prepared& { return prepared(NemotronProgramSize::full); });
    if (prepare == nullptr) return;
    const json ours =
        lastLine(benchpeer::peerOutput({self(), "--encoder-rate", prepare->folder.string()}, threadEnvironment(1), 1));
    if (ours.is_null()) {
        state.SkipWithError("the measuring process failed");
        return;
    }
    for (auto _ : state) state.SetIterationTime(figure(ours, "encoder_ms_per_chunk") / 1000);
    auto& c = state.counters;
    c["enc_ms"] = figure(ours, "encoder_ms_per_chunk");
    c["products"] = figure(ours, "products_per_chunk");
    c["enc_gflop"] = figure(ours, "encoder_gflop_per_chunk");
    c["enc_gflops"] = figure(ours, "encoder_gflops");
    c["sgemm_gflops"] = figure(ours, "sgemm_same_shapes_gflops");
    c["sgemm_square_gflops"] = figure(ours, "sgemm_square_gflops");
    c["enc_x_sgemm"] = figure(ours, "encoder_gflops") / figure(ours, "sgemm_same_shapes_gflops");
    c["enc_x_square"] = figure(ours, "encoder_gflops") / figure(ours, "sgemm_square_gflops");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--encoder-rate")
        return measuring(argv[2], [&] { return measureEncoderRate(argv[2]); });
    if (argc == 4 && std::string(argv[1]) == "--capture") {
        // The tier as its ms, one of the few this bench writes folders for.
        const std::string ms = argv[3];
        const auto tier = ms == "560"    ? std::optional(NemotronChunkSize::ms560)
                          : ms == "1120" ? std::optional(NemotronChunkSize::ms1120)
                                         : std::nullopt;
        if (!tier) {
            std::cerr << "measuring " << argv[2] << ": no chunk tier \"" << ms << "\"" << std::endl;
            return 2;
        }
        return measuring(argv[2], [&] { return measureCapture(argv[2], *tier); });
    }
    if (argc == 4 && std::string(argv[1]) == "--measure")
        return measuring(argv[2], [&] {
            return measure(argv[2], std::string(argv[3]) == "sidecar" ? Configuration::sidecar : Configuration::none);
        });
    for (const auto size : {NemotronProgramSize::small, NemotronProgramSize::full})
        for (const auto configuration : {Configuration::none, Configuration::sidecar})
            for (const int cpus : risingCounts({1, 2, platform::processCpuCount()}))
                registerRow("BM_NemotronProgram/" + std::string(sizeName(size)) +
                                "/config:" + configurationName(configuration) + "/cpus:" + std::to_string(cpus),
                            BM_NemotronProgram, size, configuration, cpus, Decoding::asFolder);
    // The published folder's fused model against its separate networks, on the sidecar's two CPUs.
    registerRow("BM_NemotronProgram/full/config:sidecar/cpus:2/decoding:separate", BM_NemotronProgram,
                NemotronProgramSize::full, Configuration::sidecar, 2, Decoding::separate);
    registerRow("BM_NemotronCapture/full/config:sidecar/cpus:2", BM_NemotronCapture, 2, NemotronChunkSize::ms560);
    registerRow("BM_NemotronCapture/full/config:sidecar/chunk:1120/cpus:2", BM_NemotronCapture, 2,
                NemotronChunkSize::ms1120);
    registerRow("BM_NemotronEncoderRate/full/config:none/cpus:1", BM_NemotronEncoderRate);
    return runRows(argc, argv);
}
