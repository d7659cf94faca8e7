/*
 * Reads the constants and voice caches of a language pack and reports what is wrong with them as
 * PocketTtsLoadError. load gathers the float tables, the tokenizer and an optional vector, while
 * loadVoice and parseVoiceSnapshot bring a safetensors voice, from disk or from memory, to the
 * same layer checks in voiceSnapshotOf. Refusals of the tensor reader pass through withLoadErrors,
 * which rewrites them with the file's label. Sizes and shapes are checked before values are copied
 * into a result, so callers get a complete bundle or snapshot, or an exception.
 */
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/CheckedSize.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "platform/host/BoundedFile.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <cstddef>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

namespace vocalith {
namespace {

// Stands in an error's size fields for a quantity that has no 64-bit signed value.
constexpr std::int64_t kLoaderInt64Max = std::numeric_limits<std::int64_t>::max();

const AppLogger& loaderLogger() {
    // A function-local static is built on first use, and the language makes that initialization
    // thread-safe.
    static const AppLogger logger("PocketTtsConstantsLoader");
    return logger;
}

// Only the name or reason becomes text; the expected and actual sizes of InvalidSize stay in the
// payload for code that inspects it.
struct DescribePocketTtsLoadError {
    using E = PocketTtsLoadErrorCases;
    std::string operator()(const E::FileNotFound& c) const { return c.name; }
    std::string operator()(const E::InvalidSize& c) const { return c.name; }
    std::string operator()(const E::Malformed& c) const { return c.reason; }
    std::string operator()(const E::TokenizerLoadFailed& c) const { return c.reason; }
};

std::string decimal64(std::int64_t value) { return std::to_string(value); }

// Gives "[2, 1, 125, 16, 64]" for a shape and "[]" for an empty list.
std::string bracketed(const std::vector<std::int64_t>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ", ";
        text += decimal64(values[i]);
    }
    return text + "]";
}

// The tensor reader's refusals as the load errors the packs have always given.
struct PocketSafetensorsRefusal {
    using E = TensorFileErrorCases;
    std::string label;  // "<file>.safetensors: "
    const E::Payload& payload;

    static std::int64_t signedSize(std::uintmax_t size) { return static_cast<std::int64_t>(size); }

    // A safetensors file opens with an 8-byte header length, so anything shorter can't even state
    // its header's size.
    PocketTtsLoadError operator()(const E::TooShort& p) const {
        return PocketTtsLoadError::invalidSize(label + "too small", 8, signedSize(p.size));
    }
    PocketTtsLoadError operator()(const E::HeaderPastEnd& p) const {
        // A length of 2^63 or more would turn negative in the signed field, so the text carries
        // the number and the fields hold the largest integer and the file size.
        if (p.length >= (std::uint64_t{1} << 63)) {
            return PocketTtsLoadError::invalidSize(
                label + "header length " + std::to_string(p.length) + " exceeds Int.max", kLoaderInt64Max,
                signedSize(p.size));
        }
        return PocketTtsLoadError::invalidSize(label + "header overflow", signedSize(p.size),
                                               static_cast<std::int64_t>(p.length));
    }
    PocketTtsLoadError operator()(const E::HeaderTooLong& p) const {
        return PocketTtsLoadError::invalidSize(label + "header length " + std::to_string(p.length) + " exceeds the cap",
                                               static_cast<std::int64_t>(p.maxBytes),
                                               static_cast<std::int64_t>(p.length));
    }
    PocketTtsLoadError operator()(const E::HeaderNotObject& p) const {
        // An array parses as JSON but has the wrong kind; other top-level values are worded as a
        // parse failure.
        if (p.array) return PocketTtsLoadError::malformed(label + "header is not a JSON object");
        return PocketTtsLoadError::malformed(label +
                                             "header JSON parse failed: top level is neither an object nor an array");
    }
    PocketTtsLoadError operator()(const E::ReversedRange& p) const {
        return PocketTtsLoadError::invalidSize(label + "negative span for '" + p.tensor + "'", p.begin, p.end);
    }
    // A negative begin points into the header or before the file; an end past the 64-bit range cannot be
    // added to the data start. Both are reported as reaching outside the file.
    PocketTtsLoadError operator()(const E::OutOfRange& p) const {
        const auto dataStart = static_cast<std::int64_t>(p.dataStart);
        // Tensor offsets count from the start of the data, so the absolute position is reported:
        // with data starting at 1,000, a begin of −8 gives 992 and an end of 5,000 gives 6,000.
        // The end is compared with the maximum minus dataStart because adding first could
        // overflow.
        const std::int64_t reached = p.begin < 0                           ? dataStart + p.begin
                                     : p.end > kLoaderInt64Max - dataStart ? kLoaderInt64Max
                                                                           : dataStart + p.end;
        return PocketTtsLoadError::invalidSize(label + "tensor '" + p.tensor + "' overflows file", signedSize(p.size),
                                               reached);
    }
    PocketTtsLoadError operator()(const E::HeaderTooDeep& p) const {
        return parseFailed("nested deeper than " + std::to_string(p.maxDepth) + " levels");
    }
    PocketTtsLoadError operator()(const E::HeaderTooCostly& p) const {
        return parseFailed("more than " + std::to_string(p.maxBytes) + " bytes to hold");
    }
    PocketTtsLoadError operator()(const E::TooManyTensors& p) const {
        return parseFailed("more than " + std::to_string(p.maxTensors) + " tensors");
    }
    // Malformed entries ("malformed entry 'x'", "bad shape for 'x'", "bad offsets for 'x'"), and tensors
    // refused as they are read.
    PocketTtsLoadError operator()(const auto&) const {
        return PocketTtsLoadError::malformed(label + E::reason(payload));
    }
    // Limits met while parsing the header are worded like syntax errors, so both read alike to the
    // user.
    PocketTtsLoadError parseFailed(const std::string& reason) const {
        return PocketTtsLoadError::malformed(label + "header JSON parse failed: " + reason);
    }
};

// What `body()` gives, with the tensor reader's refusals and a header that is not JSON as load errors.
template <class Body>
auto withLoadErrors(const std::string& fileLabel, Body body) -> decltype(body()) {
    // Exceptions of other types, such as file system errors, pass through untouched.
    try {
        return body();
    } catch (const TensorFileError& error) {
        throw PocketTtsConstantsLoader::loadErrorOf(error, fileLabel);
    } catch (const nlohmann::json::parse_error& error) {
        throw PocketTtsLoadError::malformed(fileLabel + ".safetensors: header JSON parse failed: " + error.what());
    }
}

// The layers of a voice file. Throws LoadError and what reading the file throws, TensorFileError for a
// cache beyond the reader's checks.
PocketTtsVoiceCacheSnapshot voiceSnapshotOf(const TensorFile& file, const std::string& voiceName) {
    const std::string prefix = "transformer.layers.";
    // Keyed by number, so layer 10 follows layer 9 and not layer 1. The pointers refer to entries
    // owned by `file` and are good only while it lives.
    std::map<std::int64_t, const TensorEntry*> caches;
    std::map<std::int64_t, const TensorEntry*> offsets;
    // Keys are visited in text order, so of two spellings of one index ("01", "1") the later one wins.
    for (const auto& [name, tensor] : file.tensors()) {
        if (!name.starts_with(prefix)) continue;
        // For "transformer.layers.3.self_attn/cache" the rest is "3.self_attn/cache", which splits
        // at its first dot into index 3 and role ".self_attn/cache". Names that don't fit this
        // form are ignored.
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

    // Must come before the comparison below, which two empty maps would pass, and before the first
    // cache's shape is read.
    if (caches.empty()) {
        throw PocketTtsLoadError::invalidSize(
            voiceName + ".safetensors: no transformer.layers.*.self_attn/cache entries", 1, 0);
    }
    std::vector<std::int64_t> cacheIndices;
    std::vector<std::int64_t> offsetIndices;
    for (const auto& entry : caches) cacheIndices.push_back(entry.first);
    for (const auto& entry : offsets) offsetIndices.push_back(entry.first);
    // Both lists are in ascending order, so comparing them compares the sets of layers. Once they
    // match, each cache has its offset and the later `offsets.at(layer)` can't fail.
    if (cacheIndices != offsetIndices) {
        throw PocketTtsLoadError::malformed(voiceName + ".safetensors: cache/offset layer indices differ (caches: " +
                                            bracketed(cacheIndices) + ", offsets: " + bracketed(offsetIndices) + ")");
    }
    // The indices are distinct and ascending, so the first one that differs from its position
    // marks the gap: layers 0 and 2 are refused at position 1. This also makes a layer's place in
    // the snapshot equal to its number.
    for (std::size_t p = 0; p < cacheIndices.size(); ++p) {
        const auto position = static_cast<std::int64_t>(p);
        if (cacheIndices[p] != position) {
            throw PocketTtsLoadError::invalidSize(
                voiceName + ".safetensors: layer indices not contiguous (gap at " + decimal64(position) + ")", position,
                cacheIndices[p]);
        }
    }

    // The accepted shape is [2, 1, S, 16, 64], where only S may vary between voices; the loop
    // below holds the other layers to the first one's S.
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
        // The size check below counts four bytes for each value, which holds for F32 alone.
        if (cache->dtype != "F32") {
            throw PocketTtsLoadError::malformed(voiceName + ".safetensors: layer " + layerText + " cache dtype " +
                                                cache->dtype + " (want F32)");
        }
        const TensorEntry& offset = *offsets.at(layer);
        if (offset.dtype != "I64" || offset.shape != std::vector<std::int64_t>{1}) {
            throw PocketTtsLoadError::malformed(voiceName + ".safetensors: layer " + layerText +
                                                " offset shape/dtype unexpected (" + bracketed(offset.shape) + ", " +
                                                offset.dtype + ")");
        }
        // Synthesis walks S positions of every layer: a span shorter than the shape says would be read past
        // its end. An S beyond the cap of a layer's values is reported as the largest integer.
        const auto values = checkedSize({2, snapshot.cacheSeqLen, 16, 64}, PocketTtsConstantsLimits::cacheElements);
        // Four bytes for each float: an S of 125 means 2 × 125 × 16 × 64 = 256,000 values, so
        // 1,024,000 bytes.
        const std::int64_t expected = values ? 4 * *values : kLoaderInt64Max;
        const auto cacheBytes = static_cast<std::int64_t>(cache->bytes());
        if (cacheBytes != expected) {
            throw PocketTtsLoadError::invalidSize(
                voiceName + ".safetensors: layer " + layerText + " cache spans " + decimal64(cacheBytes) + " bytes",
                expected, cacheBytes);
        }
        // A shorter span would read into the next tensor or past the file; a longer one hides a wrong writer.
        const auto offsetBytes = static_cast<std::int64_t>(offset.bytes());
        if (offsetBytes != 8) {
            throw PocketTtsLoadError::invalidSize(
                voiceName + ".safetensors: layer " + layerText + " offset spans " + decimal64(offsetBytes) + " bytes",
                8, offsetBytes);
        }
        PocketTtsVoiceCacheSnapshot::LayerCache layerCache;
        // Values are read only once the type, shape and byte span of both tensors have been
        // accepted.
        layerCache.cache = file.float32(*cache);
        layerCache.offset = file.readInt64(offset, 0);
        snapshot.layers.push_back(std::move(layerCache));
    }
    return snapshot;
}

PocketTtsVoiceCacheSnapshot loadVoiceSnapshot(const std::filesystem::path& path, const std::string& voiceName) {
    const TensorFile file = PocketTtsConstantsLoader::openPresent(voiceName + ".safetensors", [&] {
        return PocketTtsConstantsLoader::openSafetensors(path, voiceName, PocketTtsConstantsLimits::voiceFile);
    });
    // Opening has already translated its own refusals; this second wrapper covers those raised
    // while the tensors are read.
    return withLoadErrors(voiceName, [&] { return voiceSnapshotOf(file, voiceName); });
}

}  // namespace

// The tensor file is constructed inside the wrapper so that header refusals become load errors
// too, just as they do for a voice on disk.
PocketTtsVoiceCacheSnapshot PocketTtsConstantsLoader::parseVoiceSnapshot(std::span<const std::uint8_t> bytes,
                                                                         const std::string& voiceName) {
    return withLoadErrors(voiceName, [&] {
        const TensorFile file(std::as_bytes(bytes), voiceName + ".safetensors", PocketTtsConstantsLimits::voiceFile);
        return voiceSnapshotOf(file, voiceName);
    });
}

std::string PocketTtsLoadErrorCases::describe(const Payload& payload) {
    return std::visit(DescribePocketTtsLoadError{}, payload);
}

PocketTtsLoadError PocketTtsLoadError::fileNotFound(std::string name) {
    return PocketTtsLoadError(FileNotFound{std::move(name)});
}
// The unit of the two numbers depends on the caller: bytes for file and span checks, element
// counts for float tables, layer indices for gaps.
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

// The payload is passed twice: once for std::visit to select the case, and once for the visitor's
// fallback, which describes it as a whole.
LoadError loadErrorOf(const TensorFileError& error, const std::string& fileLabel) {
    return std::visit(PocketSafetensorsRefusal{fileLabel + ".safetensors: ", error.payload()}, error.payload());
}

TensorFile openSafetensors(const std::filesystem::path& path, const std::string& fileLabel,
                           const TensorFileLimits& limits) {
    return withLoadErrors(fileLabel, [&] { return TensorFile(path, limits); });
}

// For tables whose length is fixed: one value too many is refused just like one too few.
std::vector<float> loadFloatTable(const std::filesystem::path& path, const std::string& name, std::int64_t count,
                                  std::uintmax_t maxBytes) {
    const auto table = openPresent(name, [&] { return FloatTableFile(path, maxBytes); });
    if (table.count() != count) throw LoadError::invalidSize(name, count, table.count());
    return table.values();
}

std::vector<float> loadFloatRows(const std::filesystem::path& path, const std::string& name, std::int64_t rowSize,
                                 std::uintmax_t maxBytes) {
    const auto table = openPresent(name, [&] { return FloatTableFile(path, maxBytes); });
    // An empty table has a count of 0, which divides evenly by any row size, so the size test has
    // to refuse it. With rows of 4, a count of 10 leaves 2 over and is refused as well. rowSize
    // must not be zero.
    if (table.size() < 4 || table.count() % rowSize != 0) throw LoadError::invalidSize(name, rowSize, table.count());
    return table.values();
}

// Drops everything except letters, marks, numbers and underscores, so the result has no separators
// or dots when it is used as a file name: "../my-voice_2" becomes "myvoice_2". Different inputs
// can therefore name the same voice.
std::string sanitizedVoiceName(const std::string& voiceName) {
    std::u32string kept;
    for (const char32_t scalar : platform::unicode::scalars(voiceName)) {
        // The replacement character stands for undecodable input and is left out explicitly,
        // whatever the classifier says of it.
        if (scalar == U'_' || (scalar != 0xFFFD && platform::unicode::isLetterMarkOrNumber(scalar))) {
            kept.push_back(scalar);
        }
    }
    return platform::unicode::utf8(kept);
}

std::optional<std::vector<float>> loadBosBeforeVoiceIfPresent(const std::filesystem::path& constantsFolder) {
    const auto path = constantsFolder / "bos_before_voice.bin";
    std::error_code error;
    // symlink_status does not follow links, so a dangling link counts as present and goes on to
    // the loader instead of passing for a missing file. If the status can't be read at all, the
    // error code is set, nothing is thrown, and the file counts as absent.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
        loaderLogger().debug(
            "PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 prefill will "
            "fail until the language pack is updated");
        return std::nullopt;
    }
    // A file that is present must be right: a wrong size throws and does not fall back to nullopt.
    return loadFloatTable(path, "bos_before_voice", bosBeforeVoiceCount, PocketTtsConstantsLimits::vectorBytes);
}

// The required parts load first and each failure throws, so the optional vector is looked for only
// when the rest is in place.
PocketTtsConstantsBundle load(const std::filesystem::path& languageRoot) {
    const auto folder = languageRoot / "constants_bin";
    // The size decides before anything is read, so a huge file is not loaded to be refused.
    auto bos =
        loadFloatTable(folder / "bos_emb.bin", "bos_emb", bosEmbeddingCount, PocketTtsConstantsLimits::vectorBytes);
    auto table = loadFloatRows(folder / "text_embed_table.bin", "text_embed_table", embeddingRowSize,
                               PocketTtsConstantsLimits::tableBytes);
    const std::string tokenizerBytes = PocketTtsConstantsLoader::openPresent("tokenizer.model", [&] {
        return platform::readBoundedFile(folder / "tokenizer.model", PocketTtsConstantsLimits::tokenizerBytes);
    });
    // The optional lets the tokenizer be constructed inside the try block and still be moved into
    // the bundle after it.
    std::optional<SentencePieceTokenizer> tokenizer;
    try {
        tokenizer.emplace(
            std::span(reinterpret_cast<const std::uint8_t*>(tokenizerBytes.data()), tokenizerBytes.size()));
    } catch (const std::exception& error) {
        // Reading the bytes happens before the try block, so only failures of the tokenizer's
        // construction are given this error.
        throw LoadError::tokenizerLoadFailed(error.what());
    }
    auto bosBeforeVoice = loadBosBeforeVoiceIfPresent(folder);
    loaderLogger().info("Loaded PocketTTS constants from " + languageRoot.filename().string());
    return PocketTtsConstantsBundle{std::move(bos), std::move(table), std::move(*tokenizer), std::move(bosBeforeVoice)};
}

PocketTtsVoiceData loadVoice(const std::string& voiceName, const std::filesystem::path& languageRoot) {
    const std::string name = sanitizedVoiceName(voiceName);
    // A name such as "--" has nothing left after filtering; the error quotes the original because
    // the filtered one is empty.
    if (name.empty()) throw LoadError::fileNotFound("invalid voice name: " + voiceName);
    auto snapshot = loadVoiceSnapshot(languageRoot / "constants_bin" / (name + ".safetensors"), name);
    loaderLogger().info("Loaded PocketTTS voice '" + name + "' from safetensors (" +
                        std::to_string(snapshot.layers.size()) + " layers, seq=" + decimal64(snapshot.cacheSeqLen) +
                        ")");
    // The first two members stay empty and zero, since the snapshot carries this voice's data.
    return PocketTtsVoiceData{{}, 0, std::move(snapshot)};
}

}  // namespace PocketTtsConstantsLoader

}  // namespace vocalith
