#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/BoundedFile.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <utility>

namespace vocalith {
namespace {

constexpr std::int64_t kLoaderInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kLoaderInt64Min = std::numeric_limits<std::int64_t>::min();

const AppLogger& loaderLogger() {
    static const AppLogger logger("PocketTtsConstantsLoader");
    return logger;
}

struct DescribePocketTtsLoadError {
    using E = PocketTtsLoadErrorCases;
    std::string operator()(const E::FileNotFound& c) const { return c.name; }
    std::string operator()(const E::InvalidSize& c) const { return c.name; }
    std::string operator()(const E::Malformed& c) const { return c.reason; }
    std::string operator()(const E::TokenizerLoadFailed& c) const { return c.reason; }
};

std::string decimal64(std::int64_t value) { return std::to_string(value); }

std::string bracketed(const std::vector<std::int64_t>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ", ";
        text += decimal64(values[i]);
    }
    return text + "]";
}

// Opens a present file; a missing one is fileNotFound under the name callers show.
std::unique_ptr<BoundedFileReader> openConstantsFile(const std::filesystem::path& path, const std::string& name,
                                                     std::uintmax_t maxBytes) {
    try {
        return std::make_unique<BoundedFileReader>(path, maxBytes);
    } catch (const std::filesystem::filesystem_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) throw PocketTtsLoadError::fileNotFound(name);
        throw;
    }
}

std::vector<std::uint8_t> readAll(BoundedFileReader& reader) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(reader.size()));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const std::size_t got =
            reader.read(std::span<char>(reinterpret_cast<char*>(bytes.data()) + filled, bytes.size() - filled));
        if (got == 0) break;
        filled += got;
    }
    bytes.resize(filled);
    return bytes;
}

float floatAt(const std::uint8_t* bytes) {
    std::uint32_t bits = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
                         std::uint32_t{bytes[3]} << 24;
    return std::bit_cast<float>(bits);
}

std::vector<float> littleEndianFloats(const std::uint8_t* bytes, std::size_t count) {
    std::vector<float> values(count);
    if constexpr (std::endian::native == std::endian::little) {
        if (count > 0) std::memcpy(values.data(), bytes, count * 4);
    } else {
        for (std::size_t i = 0; i < count; ++i) values[i] = floatAt(bytes + 4 * i);
    }
    return values;
}

std::vector<float> floatsOf(BoundedFileReader& reader) {
    const auto bytes = readAll(reader);
    return littleEndianFloats(bytes.data(), bytes.size() / 4);
}

// The size is judged from the file's status before anything is read, so a huge file is not loaded to
// be refused.
std::vector<float> loadFloatArray(const std::filesystem::path& path, std::int64_t expectedCount,
                                  const std::string& name) {
    auto reader = openConstantsFile(path, name, std::numeric_limits<std::uintmax_t>::max());
    const auto count = static_cast<std::int64_t>(reader->size() / 4);
    if (count != expectedCount) throw PocketTtsLoadError::invalidSize(name, expectedCount, count);
    return floatsOf(*reader);
}

std::vector<float> loadFloatArrayMultipleOf(const std::filesystem::path& path, std::int64_t rowSize,
                                            const std::string& name) {
    auto reader = openConstantsFile(path, name, PocketTtsConstantsLimits::tableBytes);
    const auto count = static_cast<std::int64_t>(reader->size() / 4);
    if (reader->size() < 4 || count % rowSize != 0) throw PocketTtsLoadError::invalidSize(name, rowSize, count);
    return floatsOf(*reader);
}

std::uint64_t u64At(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

// JSON numbers as the integers the header means: fractions truncate, values beyond the 64-bit range
// saturate (they then fail the span checks instead of wrapping).
std::int64_t integerOf(const nlohmann::json& number) {
    if (number.is_number_integer()) {
        if (number.is_number_unsigned()) {
            const auto value = number.get<std::uint64_t>();
            return value > static_cast<std::uint64_t>(kLoaderInt64Max) ? kLoaderInt64Max
                                                                       : static_cast<std::int64_t>(value);
        }
        return number.get<std::int64_t>();
    }
    const double value = std::trunc(number.get<double>());
    if (!(value < 9223372036854775808.0)) return kLoaderInt64Max;
    if (value < -9223372036854775808.0) return kLoaderInt64Min;
    return static_cast<std::int64_t>(value);
}

PocketTtsVoiceCacheSnapshot loadVoiceSnapshot(const std::filesystem::path& path, const std::string& voiceName) {
    auto reader = openConstantsFile(path, voiceName + ".safetensors", PocketTtsConstantsLimits::safetensorsBytes);
    return PocketTtsConstantsLoader::parseVoiceSnapshot(readAll(*reader), voiceName);
}

}  // namespace

PocketTtsVoiceCacheSnapshot PocketTtsConstantsLoader::parseVoiceSnapshot(std::span<const std::uint8_t> bytes,
                                                                         const std::string& voiceName) {
    const auto tensors = PocketTtsConstantsLoader::parseSafetensors(bytes, voiceName);

    const std::string prefix = "transformer.layers.";
    std::map<std::int64_t, const SafetensorsTensor*> caches;
    std::map<std::int64_t, const SafetensorsTensor*> offsets;
    // Keys are visited in text order, so of two spellings of one index ("01", "1") the later one wins.
    for (const auto& [name, tensor] : tensors) {
        if (!name.starts_with(prefix)) continue;
        const std::string rest = name.substr(prefix.size());
        const auto dot = rest.find('.');
        if (dot == std::string::npos) continue;
        const auto index = decimalInteger(rest.substr(0, dot));
        if (!index) continue;
        const std::string role = rest.substr(dot);
        if (role == ".self_attn/cache") {
            caches[*index] = &tensor;
        } else if (role == ".self_attn/offset") {
            offsets[*index] = &tensor;
        }
    }

    if (caches.empty()) {
        throw PocketTtsLoadError::invalidSize(
            voiceName + ".safetensors: no transformer.layers.*.self_attn/cache entries", 1, 0);
    }
    std::vector<std::int64_t> cacheIndices;
    std::vector<std::int64_t> offsetIndices;
    for (const auto& entry : caches) cacheIndices.push_back(entry.first);
    for (const auto& entry : offsets) offsetIndices.push_back(entry.first);
    if (cacheIndices != offsetIndices) {
        throw PocketTtsLoadError::malformed(voiceName + ".safetensors: cache/offset layer indices differ (caches: " +
                                            bracketed(cacheIndices) + ", offsets: " + bracketed(offsetIndices) + ")");
    }
    for (std::size_t p = 0; p < cacheIndices.size(); ++p) {
        const auto position = static_cast<std::int64_t>(p);
        if (cacheIndices[p] != position) {
            throw PocketTtsLoadError::invalidSize(
                voiceName + ".safetensors: layer indices not contiguous (gap at " + decimal64(position) + ")", position,
                cacheIndices[p]);
        }
    }

    const auto& firstShape = caches.begin()->second->shape;
    // A negative length is refused with the other wrong shapes: nothing downstream can size a cache by it.
    if (firstShape.size() != 5 || firstShape[0] != 2 || firstShape[1] != 1 || firstShape[2] < 0 ||
        firstShape[3] != 16 || firstShape[4] != 64) {
        throw PocketTtsLoadError::malformed(voiceName + ".safetensors: unexpected cache shape " +
                                            bracketed(firstShape));
    }

    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = firstShape[2];
    for (const auto& [layer, cache] : caches) {
        const std::string layerText = decimal64(layer);
        if (cache->shape != firstShape) {
            throw PocketTtsLoadError::malformed(voiceName + ".safetensors: cache shape mismatch at layer " + layerText +
                                                " (" + bracketed(cache->shape) + " vs " + bracketed(firstShape) + ")");
        }
        if (cache->dtype != "F32") {
            throw PocketTtsLoadError::malformed(voiceName + ".safetensors: layer " + layerText + " cache dtype " +
                                                cache->dtype + " (want F32)");
        }
        const SafetensorsTensor& offset = *offsets.at(layer);
        if (offset.dtype != "I64" || offset.shape != std::vector<std::int64_t>{1}) {
            throw PocketTtsLoadError::malformed(voiceName + ".safetensors: layer " + layerText +
                                                " offset shape/dtype unexpected (" + bracketed(offset.shape) + ", " +
                                                offset.dtype + ")");
        }
        // Synthesis walks S positions of every layer: a span shorter than the shape says would be read past
        // its end. An S whose byte size exceeds 64 bits is reported as the largest integer.
        constexpr std::int64_t layerPositionBytes = 2 * 16 * 64 * 4;
        const std::int64_t expected = snapshot.cacheSeqLen > kLoaderInt64Max / layerPositionBytes
                                          ? kLoaderInt64Max
                                          : snapshot.cacheSeqLen * layerPositionBytes;
        if (cache->byteCount != expected) {
            throw PocketTtsLoadError::invalidSize(voiceName + ".safetensors: layer " + layerText + " cache spans " +
                                                      decimal64(cache->byteCount) + " bytes",
                                                  expected, cache->byteCount);
        }
        // A shorter span would read into the next tensor or past the file; a longer one hides a wrong writer.
        if (offset.byteCount != 8) {
            throw PocketTtsLoadError::invalidSize(voiceName + ".safetensors: layer " + layerText + " offset spans " +
                                                      decimal64(offset.byteCount) + " bytes",
                                                  8, offset.byteCount);
        }
        PocketTtsVoiceCacheSnapshot::LayerCache layerCache;
        layerCache.cache =
            littleEndianFloats(bytes.data() + cache->byteOffset, static_cast<std::size_t>(cache->byteCount / 4));
        layerCache.offset = static_cast<std::int64_t>(u64At(bytes.data() + offset.byteOffset));
        snapshot.layers.push_back(std::move(layerCache));
    }
    return snapshot;
}

std::string PocketTtsLoadErrorCases::describe(const Payload& payload) {
    return std::visit(DescribePocketTtsLoadError{}, payload);
}

PocketTtsLoadError PocketTtsLoadError::fileNotFound(std::string name) {
    return PocketTtsLoadError(FileNotFound{std::move(name)});
}
PocketTtsLoadError PocketTtsLoadError::invalidSize(std::string name, std::int64_t expected, std::int64_t actual) {
    return PocketTtsLoadError(InvalidSize{std::move(name), expected, actual});
}
PocketTtsLoadError PocketTtsLoadError::malformed(std::string reason) {
    return PocketTtsLoadError(Malformed{std::move(reason)});
}
PocketTtsLoadError PocketTtsLoadError::tokenizerLoadFailed(std::string reason) {
    return PocketTtsLoadError(TokenizerLoadFailed{std::move(reason)});
}

namespace PocketTtsConstantsLoader {

std::map<std::string, Tensor> parseSafetensors(std::span<const std::uint8_t> bytes, const std::string& fileLabel) {
    const std::string label = fileLabel + ".safetensors: ";
    const auto size = static_cast<std::int64_t>(bytes.size());
    if (bytes.size() < 8) throw LoadError::invalidSize(label + "too small", 8, size);
    const std::uint64_t headerLength = u64At(bytes.data());
    if (headerLength >= (std::uint64_t{1} << 63)) {
        throw LoadError::invalidSize(label + "header length " + std::to_string(headerLength) + " exceeds Int.max",
                                     kLoaderInt64Max, size);
    }
    const auto n = static_cast<std::int64_t>(headerLength);
    if (n > size - 8) throw LoadError::invalidSize(label + "header overflow", size, n);

    nlohmann::json header;
    try {
        header = nlohmann::json::parse(bytes.begin() + 8, bytes.begin() + 8 + n);
    } catch (const nlohmann::json::parse_error& error) {
        throw LoadError::malformed(label + "header JSON parse failed: " + error.what());
    }
    if (!header.is_object() && !header.is_array()) {
        throw LoadError::malformed(label + "header JSON parse failed: top level is neither an object nor an array");
    }
    if (!header.is_object()) throw LoadError::malformed(label + "header is not a JSON object");

    const std::int64_t dataStart = 8 + n;
    std::map<std::string, Tensor> tensors;
    for (const auto& [name, value] : header.items()) {
        if (name == "__metadata__" || !value.is_object()) continue;
        const auto dtype = value.find("dtype");
        const auto shape = value.find("shape");
        const auto offsets = value.find("data_offsets");
        if (value.empty() || dtype == value.end() || !dtype->is_string() || shape == value.end() ||
            !shape->is_array() || offsets == value.end() || !offsets->is_array() || offsets->size() != 2) {
            throw LoadError::malformed(label + "malformed entry '" + name + "'");
        }
        Tensor tensor;
        tensor.dtype = dtype->get<std::string>();
        for (const auto& dimension : *shape) {
            if (!dimension.is_number()) throw LoadError::malformed(label + "bad shape for '" + name + "'");
            tensor.shape.push_back(integerOf(dimension));
        }
        if (!(*offsets)[0].is_number() || !(*offsets)[1].is_number()) {
            throw LoadError::malformed(label + "bad offsets for '" + name + "'");
        }
        const std::int64_t begin = integerOf((*offsets)[0]);
        const std::int64_t end = integerOf((*offsets)[1]);
        if (end < begin) throw LoadError::invalidSize(label + "negative span for '" + name + "'", begin, end);
        // A negative begin would point into the header or before the file; an end past the 64-bit range
        // cannot be added to the data start. Both are reported as reaching outside the file.
        const std::string overflows = label + "tensor '" + name + "' overflows file";
        if (begin < 0) throw LoadError::invalidSize(overflows, size, dataStart + begin);
        if (end > kLoaderInt64Max - dataStart) throw LoadError::invalidSize(overflows, size, kLoaderInt64Max);
        if (dataStart + end > size) throw LoadError::invalidSize(overflows, size, dataStart + end);
        tensor.byteOffset = dataStart + begin;
        tensor.byteCount = end - begin;
        tensors.emplace(name, std::move(tensor));
    }
    return tensors;
}

std::string sanitizedVoiceName(const std::string& voiceName) {
    std::u32string kept;
    for (const char32_t scalar : platform::unicode::scalars(voiceName)) {
        if (scalar == U'_' || (scalar != 0xFFFD && platform::unicode::isLetterMarkOrNumber(scalar))) {
            kept.push_back(scalar);
        }
    }
    return platform::unicode::utf8(kept);
}

std::optional<std::vector<float>> loadBosBeforeVoiceIfPresent(const std::filesystem::path& constantsFolder) {
    const auto path = constantsFolder / "bos_before_voice.bin";
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
        loaderLogger().debug(
            "PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 prefill will "
            "fail until the language pack is updated");
        return std::nullopt;
    }
    return loadFloatArray(path, bosBeforeVoiceCount, "bos_before_voice");
}

PocketTtsConstantsBundle load(const std::filesystem::path& languageRoot) {
    const auto folder = languageRoot / "constants_bin";
    auto bos = loadFloatArray(folder / "bos_emb.bin", bosEmbeddingCount, "bos_emb");
    auto table = loadFloatArrayMultipleOf(folder / "text_embed_table.bin", embeddingRowSize, "text_embed_table");
    auto tokenizerReader =
        openConstantsFile(folder / "tokenizer.model", "tokenizer.model", PocketTtsConstantsLimits::tokenizerBytes);
    const auto tokenizerBytes = readAll(*tokenizerReader);
    std::optional<SentencePieceTokenizer> tokenizer;
    try {
        tokenizer.emplace(tokenizerBytes);
    } catch (const std::exception& error) {
        throw LoadError::tokenizerLoadFailed(error.what());
    }
    auto bosBeforeVoice = loadBosBeforeVoiceIfPresent(folder);
    loaderLogger().info("Loaded PocketTTS constants from " + languageRoot.filename().string());
    return PocketTtsConstantsBundle{std::move(bos), std::move(table), std::move(*tokenizer), std::move(bosBeforeVoice)};
}

PocketTtsVoiceData loadVoice(const std::string& voiceName, const std::filesystem::path& languageRoot) {
    const std::string name = sanitizedVoiceName(voiceName);
    if (name.empty()) throw LoadError::fileNotFound("invalid voice name: " + voiceName);
    auto snapshot = loadVoiceSnapshot(languageRoot / "constants_bin" / (name + ".safetensors"), name);
    loaderLogger().info("Loaded PocketTTS voice '" + name + "' from safetensors (" +
                        std::to_string(snapshot.layers.size()) + " layers, seq=" + decimal64(snapshot.cacheSeqLen) +
                        ")");
    return PocketTtsVoiceData{{}, 0, std::move(snapshot)};
}

}  // namespace PocketTtsConstantsLoader

}  // namespace vocalith
