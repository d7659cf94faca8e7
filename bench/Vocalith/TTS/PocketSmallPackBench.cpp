// Loading a small Pocket pack: the descriptions, a 32 MiB text-embedding table (8,192 rows of 1,024
// floats), the tokenizer, then a 6-layer KV-snapshot voice of 250 positions (8 heads of 64): time, and
// peak resident growth beside the bytes on disk (tables are decoded piece by piece; a voice file is
// read whole, then each layer's keys and values copied out once).
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallConstants.hpp"
#include "tools/harness/ProcessStatus.hpp"
#include "tools/harness/TempFolder.hpp"

#include <benchmark/benchmark.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// These sizes give 8,192 × 1,024 × 4 = 33,554,432 bytes of embedding table. The descriptions and
// the file contents are both built from them, so a change here reaches both.
constexpr std::int64_t kSmallBenchWidth = 1024, kSmallBenchVocab = 8192, kSmallBenchLayers = 6,
                       kSmallBenchPositions = 250, kSmallBenchHeads = 8, kSmallBenchHeadDim = 64;

// Free heap pages go back to the system before the peak is reset. If pages from the last iteration
// stayed resident, the next load could reuse them and its growth would read too low.
void smallBenchResetPeak() {
    ::malloc_trim(0);
    benchstatus::resetPeak();
}

// Parent folders are created as needed, so the first file under `constants_bin` makes that folder.
// The stream is a temporary: it is flushed and closed at the end of the statement, before a later
// step reads the file or its size.
void smallBenchWrite(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Each value is the four bytes 00 00 00 3F, which a little-endian reader takes as 0x3F000000, or
// 0.5f. Only the top byte of each group has to be set, at indexes 3, 7, 11 and so on.
std::string smallBenchFloats(std::int64_t count) {
    std::string bytes(static_cast<std::size_t>(count) * 4, '\0');
    for (std::int64_t i = 0; i < count; ++i) bytes[static_cast<std::size_t>(4 * i + 3)] = 0x3F;
    return bytes;
}

// Builds a safetensors file in memory: eight bytes of header length, the JSON header, then the
// tensor data. The data is gathered first because the header records where each tensor lies in it.
std::string smallBenchVoice() {
    // The 8 is two halves (keys and values) times four bytes a float: 8 × 250 × 8 × 64 = 1,024,000
    // bytes per layer.
    const std::int64_t cacheBytes = 8 * kSmallBenchPositions * kSmallBenchHeads * kSmallBenchHeadDim;
    // The ordered type keeps the entries as inserted, with the metadata first and the layers
    // following in data order.
    nlohmann::ordered_json header;
    header["__metadata__"] = {{"format", "pt"}};
    std::string data;
    for (std::int64_t i = 0; i < kSmallBenchLayers; ++i) {
        const std::string prefix = "transformer.layers." + std::to_string(i) + ".self_attn/";
        // Offsets count from the start of the data, not of the file. A layer takes 1,024,000 bytes
        // of cache and 8 of offset, so layer 1 begins at 1,024,008.
        const auto begin = static_cast<std::int64_t>(data.size());
        data += smallBenchFloats(cacheBytes / 4);
        header[prefix + "cache"] = {{"dtype", "F32"},
                                    {"shape", {2, 1, kSmallBenchPositions, kSmallBenchHeads, kSmallBenchHeadDim}},
                                    {"data_offsets", {begin, begin + cacheBytes}}};
        // The position count as a little-endian 64-bit integer: 250 fits in the first byte (0xFA)
        // and the other seven are zero.
        std::string offset(8, '\0');
        for (int b = 0; b < 8; ++b) offset[b] = static_cast<char>(kSmallBenchPositions >> (8 * b));
        // An empty shape marks a scalar, hence exactly eight bytes of data. The array is spelled
        // out because an empty pair of braces would become a JSON null.
        header[prefix + "offset"] = {{"dtype", "I64"},
                                     {"shape", nlohmann::json::array()},
                                     {"data_offsets", {begin + cacheBytes, begin + cacheBytes + 8}}};
        data += offset;
    }
    const std::string text = header.dump();
    std::string file(8, '\0');
    // The length is that of the dumped text, so the header has to be complete before this prefix
    // is written, low byte first.
    for (int b = 0; b < 8; ++b) file[b] = static_cast<char>(text.size() >> (8 * b));
    return file + text + data;
}

// A pack folder as a download leaves it (without the compiled models, which loading does not read).
std::uintmax_t smallBenchPack(const fs::path& pack) {
    // The entries have to agree with the files written below: `ldim` with the 32 floats of
    // `bos_emb.bin`, and `d_model` and `text_vocab` with the embedding table. Likewise `kv_dim` is
    // 8 heads × 64 = 512.
    const nlohmann::json arch{{"model_id", "bench"},
                              {"d_model", kSmallBenchWidth},
                              {"num_layers", kSmallBenchLayers},
                              {"num_heads", 16},
                              {"num_kv_heads", kSmallBenchHeads},
                              {"head_dim", kSmallBenchHeadDim},
                              {"attn_dim", 512},
                              {"kv_dim", 512},
                              {"ff_dim", 4096},
                              {"z_dim", 32},
                              {"ldim", 32},
                              {"flow_type", "lsd"},
                              {"rope_max_period", 10000.0},
                              {"eos_threshold", -4.0},
                              {"temperature", 0.7},
                              {"min_frames_before_eos", 3},
                              {"text_vocab", kSmallBenchVocab},
                              {"insert_bos_before_voice", true},
                              {"sample_rate", 24000},
                              {"frame_size", 1920},
                              {"upsample_stride", 16},
                              {"mimi_decoder_dim", 512},
                              {"mimi_decoder_layers", 2},
                              {"mimi_decoder_heads", 8},
                              {"mimi_decoder_head_dim", 64},
                              {"mimi_decoder_context", 250}};
    // The cache length of 512 leaves room for the 250 positions that the voice file holds.
    const nlohmann::json state{{"functions", {"prefill", "generate"}},
                               {"kv_cache_len", 512},
                               {"cond_prefill_t_max", 128},
                               {"mimi_phases", 12},
                               {"mimi_capacity", 12},
                               {"mimi_tokens_per_frame", 2},
                               {"mimi_conv_io", nlohmann::json::object()},
                               {"mimi_state", nlohmann::json::object()}};
    smallBenchWrite(pack / "arch.json", arch.dump());
    smallBenchWrite(pack / "pocket_state.json", state.dump());
    smallBenchWrite(pack / "constants_bin/bos_emb.bin", smallBenchFloats(32));
    smallBenchWrite(pack / "constants_bin/text_embed_table.bin", smallBenchFloats(kSmallBenchVocab * kSmallBenchWidth));
    smallBenchWrite(pack / "constants_bin/bos_before_voice.bin", smallBenchFloats(kSmallBenchWidth));
    // `copy_file` does not create folders, so this relies on the writes above having made
    // `constants_bin`.
    fs::copy_file(std::string(POCKET_FIXTURES) + "/pocket_en.model", pack / "constants_bin/tokenizer.model");
    smallBenchWrite(pack / "constants_bin/alba.safetensors", smallBenchVoice());
    // Summed after the last write, so the total covers the descriptions, tables, tokenizer and
    // voice. Folder entries are passed over.
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(pack))
        if (entry.is_regular_file()) bytes += entry.file_size();
    return bytes;
}

void BM_PocketSmallLoadPackAndVoice(benchmark::State& state) {
    harness::TempFolder folder;
    // The pack is written once, outside the loop, and each iteration loads the same files again.
    const auto bytes = smallBenchPack(folder.path());
    long peakGrowthKb = 0;
    for (auto _ : state) {
        // The memory bookkeeping runs with the clock stopped. The baseline is read after the trim
        // and the peak reset, so that both figures start from the same state.
        state.PauseTiming();
        smallBenchResetPeak();
        const long before = long(benchstatus::statusKilobytes("VmRSS"));
        state.ResumeTiming();
        // The pack and voice are local to the loop body, so both are still held when the peak is
        // read. They are destroyed after timing resumes, so freeing them is counted, and the next
        // iteration's trim can return their pages.
        auto pack = vocalith::PocketTtsSmallConstants::load(folder.path());
        auto voice = pack.loadVoice("alba");
        benchmark::DoNotOptimize(pack);
        benchmark::DoNotOptimize(voice);
        state.PauseTiming();
        // The high-water mark less the resident size before loading, keeping the largest growth of
        // any iteration.
        peakGrowthKb = std::max(peakGrowthKb, long(benchstatus::statusKilobytes("VmHWM")) - before);
        state.ResumeTiming();
    }
    state.counters["disk_MB"] = static_cast<double>(bytes) / 1e6;
    // The status figures are in units of 1,024 bytes, so they are scaled to the decimal megabytes
    // of `disk_MB`, and the two can be compared directly.
    state.counters["peak_growth_MB"] = static_cast<double>(peakGrowthKb) * 1024 / 1e6;
}
BENCHMARK(BM_PocketSmallLoadPackAndVoice)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
