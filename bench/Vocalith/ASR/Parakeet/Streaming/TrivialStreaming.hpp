#pragma once
// What the streaming recognisers' benchmarks run on: model folders of trivial programs
// (tools/programkit/TrivialProgram.hpp) for the streaming Nemotron, end-of-utterance and unified
// recognisers (the multilingual benchmark writes its own from the same parts), under the names and
// in the shapes the engines load (encoders that answer blank frames and hand their caches back,
// prediction networks that hand their state back, joints and decisions that always answer the
// blank), and a signal to feed them. Every frame is one blank step, as in silence: what a benchmark
// over them times is the engine's own work and the runtime's calls, no network's.
#include "Vocalith/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "tools/programkit/TrivialProgram.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace benchstreaming {

using programkit::TrivialOutput;
using programkit::writeTrivialProgram;

// `seconds` of 16 kHz samples: a sine for 0.2 s, silence for 0.2 s, and again.
inline std::vector<float> comingAndGoingSine(double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(std::llround(seconds * 16000)));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = (i / 3200) % 2 == 0 ? 0.5f * std::sin(0.2f * static_cast<float>(i % 3200)) : 0.0f;
    return samples;
}

// The samples cut into 16 kHz mono buffers of `hop` samples (a shorter tail left out).
inline std::vector<std::unique_ptr<platform::PcmBuffer>> pcmBuffers(const std::vector<float>& samples, int64_t hop) {
    const auto chunk = static_cast<std::size_t>(hop);
    std::vector<std::unique_ptr<platform::PcmBuffer>> out;
    for (std::size_t at = 0; at + chunk <= samples.size(); at += chunk) {
        auto buffer =
            platform::PcmBuffer::make(*platform::AudioFormat::monoFloat32(16000), static_cast<uint32_t>(chunk));
        buffer->setFrameLength(static_cast<uint32_t>(chunk));
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), chunk, buffer->floatChannelData(0));
        out.push_back(std::move(buffer));
    }
    return out;
}

// A vocabulary of ids 0 … 12 as words, as "vocab.json" or "tokenizer.json" hold it.
inline void writeVocabulary(const std::filesystem::path& file) {
    nlohmann::json vocab = nlohmann::json::object();
    for (int id = 0; id < 13; ++id) vocab[std::to_string(id)] = "\u2581w" + std::to_string(id);
    std::ofstream(file) << vocab.dump();
}

// Encoder frames [1, depth, frames] that are all the blank: one on its channel, zeros elsewhere (an
// encoder answering zeros alone is refused at load as one that failed to instantiate).
inline std::vector<double> blankFrames(int64_t depth, int64_t frames, int64_t blank) {
    std::vector<double> values(static_cast<std::size_t>(depth * frames), 0.0);
    std::fill_n(values.begin() + blank * frames, frames, 1.0);
    return values;
}

// A prediction network that answers zeros [1, depth, steps] and hands its [layers, 1, hidden]
// states back.
inline void writeEchoDecoder(const std::filesystem::path& bundle, int64_t depth, int64_t steps,
                             const std::vector<int64_t>& lstm) {
    writeTrivialProgram(
        bundle, {{"targets", {1, 1}, "int32"}, {"target_length", {1}, "int32"}, {"h_in", lstm}, {"c_in", lstm}},
        {{{"decoder", {1, depth, steps}}}, {{"h_out", lstm}, {}, "h_in"}, {{"c_out", lstm}, {}, "c_in"}});
}

// A decision of the encoder and decoder steps that answers `blank` (and probability 0.9 if asked).
inline void writeBlankDecision(const std::filesystem::path& bundle, int64_t depth, int64_t blank, bool tokenProb) {
    std::vector<TrivialOutput> outputs{{{"token_id", {1}, "int32"}, {static_cast<double>(blank)}}};
    if (tokenProb) outputs.push_back({{"token_prob", {1}}, {0.9}});
    writeTrivialProgram(bundle, {{"encoder_step", {1, depth, 1}}, {"decoder_step", {1, depth, 1}}}, outputs);
}

// The streaming Nemotron recogniser's folder for the tier, without "metadata.json" so that the
// engine takes the tier's built-in geometry (the published cache sizes); the blank at 1024.
inline void writeNemotronFolder(const std::filesystem::path& folder, vocalith::NemotronChunkSize tier) {
    constexpr int64_t depth = 1025;
    const auto g = vocalith::NemotronStreamingConfig::forChunkSize(tier);
    const std::vector<int64_t> lstm{g.decoderLayers, 1, g.decoderHidden};
    const int64_t frames = (g.totalMelFrames - g.preEncodeCache) / 8;
    std::filesystem::create_directories(folder / "encoder");
    writeTrivialProgram(folder / "encoder" / "encoder_int8.mlmodelc",
                        {{"mel", {1, g.melFeatures, g.totalMelFrames}},
                         {"mel_length", {1}, "int32"},
                         {"cache_channel", g.cacheChannelShape},
                         {"cache_time", g.cacheTimeShape},
                         {"cache_len", {1}, "int32"}},
                        {{{"encoded", {1, depth, frames}}, blankFrames(depth, frames, depth - 1)},
                         {{"cache_channel_out", g.cacheChannelShape}, {}, "cache_channel"},
                         {{"cache_time_out", g.cacheTimeShape}, {}, "cache_time"},
                         {{"cache_len_out", {1}, "int32"}, {}, "cache_len"}});
    writeTrivialProgram(
        folder / "decoder.mlmodelc",
        {{"token", {1, 1}, "int32"}, {"token_length", {1}, "int32"}, {"h_in", lstm}, {"c_in", lstm}},
        {{{"decoder_out", {1, depth, 2}}}, {{"h_out", lstm}, {}, "h_in"}, {{"c_out", lstm}, {}, "c_in"}});
    std::vector<double> blank(depth, 0.0);
    blank.back() = 1.0;
    writeTrivialProgram(folder / "joint.mlmodelc", {{"encoder", {1, depth, 1}}, {"decoder", {1, depth, 1}}},
                        {{{"logits", {1, 1, 1, depth}}, blank}});
    writeVocabulary(folder / "tokenizer.json");
}

// The end-of-utterance recogniser's folder for `size` (the blank at 1026).
inline void writeEouFolder(const std::filesystem::path& folder, vocalith::StreamingChunkSize size) {
    constexpr int64_t blank = 1026, depth = blank + 1;
    const auto g = vocalith::geometry(size);
    const int64_t group = g.shiftSamples / 160 / g.validOutputLen;
    const std::vector<int64_t> preCache{1, 128, g.preCacheSize}, channel{17, 1, 70, 512}, time{17, 1, 512, 8};
    std::filesystem::create_directories(folder);
    writeTrivialProgram(
        folder / "streaming_encoder.mlmodelc",
        {{"audio_signal", {1, 128, g.melFrames}},
         {"audio_length", {1}, "int32"},
         {"pre_cache", preCache},
         {"cache_last_channel", channel},
         {"cache_last_time", time},
         {"cache_last_channel_len", {1}, "int32"}},
        {{{"encoded_output", {1, depth, g.melFrames / group}}, blankFrames(depth, g.melFrames / group, blank)},
         {{"new_pre_cache", preCache}, {}, "pre_cache"},
         {{"new_cache_last_channel", channel}, {}, "cache_last_channel"},
         {{"new_cache_last_time", time}, {}, "cache_last_time"},
         {{"new_cache_last_channel_len", {1}, "int32"}, {}, "cache_last_channel_len"}});
    writeEchoDecoder(folder / "decoder.mlmodelc", depth, 2, {1, 1, 640});
    writeBlankDecision(folder / "joint_decision.mlmodelc", depth, blank, false);
    writeVocabulary(folder / "vocab.json");
}

// The unified recogniser's folder for the configuration: its streaming encoder of the
// configuration's context, or with `offline` the offline encoder over 15 s windows.
inline void writeUnifiedFolder(const std::filesystem::path& folder, const vocalith::UnifiedConfig& config,
                               bool offline = false) {
    const int64_t depth = config.blankIdx + 1;
    const int64_t totalFrames = (offline ? 15 * config.sampleRate : config.windowSamples()) / 160 + 1;
    const auto precision = vocalith::UnifiedEncoderPrecision::int8;
    std::vector<programkit::TrivialFeature> inputs{{"mel", {1, config.melFeatures, totalFrames}},
                                                   {"mel_length", {1}, "int32"}};
    if (config.family.promptId()) inputs.push_back({"prompt_id", {1}, "int32"});
    std::filesystem::create_directories(folder);
    writeTrivialProgram(
        folder / (offline ? config.family.offlineEncoderFile(precision)
                          : config.family.streamingEncoderFile(precision, config.contextSuffix())),
        inputs,
        {{{"encoder", {1, depth, totalFrames / 8}}, blankFrames(depth, totalFrames / 8, config.blankIdx)},
         {{"encoder_length", {1}, "int32"}, {static_cast<double>(totalFrames / 8)}}});
    writeEchoDecoder(folder / config.family.decoderFile(), depth, 1, {config.decoderLayers, 1, config.decoderHidden});
    writeBlankDecision(folder / config.family.jointDecisionFile(), depth, config.blankIdx, true);
    writeVocabulary(folder / "vocab.json");
    const nlohmann::json metadata = {{"sample_rate", config.sampleRate},
                                     {"mel_features", config.melFeatures},
                                     {"blank_idx", config.blankIdx},
                                     {"decoder_layers", config.decoderLayers},
                                     {"decoder_hidden", config.decoderHidden}};
    std::ofstream(folder / "metadata.json") << metadata.dump(2);
}

}  // namespace benchstreaming
