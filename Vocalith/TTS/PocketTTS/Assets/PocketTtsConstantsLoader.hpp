#pragma once
// Reads the fixed data of a Pocket language pack from its "constants_bin" folder: the start latent, the
// text-embedding table, the optional pre-voice embedding, the tokenizer and voice files, through the
// shared tensor-file reader. Also how the packs name that reader's refusals, which the small packs share.
// Nothing is cached: every call reads the disk.
#include "Vocalith/Shared/Error.hpp"
#include "Vocalith/Shared/TensorFile.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace vocalith {

struct PocketTtsLoadErrorCases {
    enum class Case { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };

    struct FileNotFound {
        static constexpr Case errorCase = Case::fileNotFound;
        std::string name;
    };
    struct InvalidSize {
        static constexpr Case errorCase = Case::invalidSize;
        std::string name;
        std::int64_t expected;
        std::int64_t actual;
    };
    struct Malformed {
        static constexpr Case errorCase = Case::malformed;
        std::string reason;
    };
    struct TokenizerLoadFailed {
        static constexpr Case errorCase = Case::tokenizerLoadFailed;
        std::string reason;
    };

    using Payload = std::variant<FileNotFound, InvalidSize, Malformed, TokenizerLoadFailed>;
    // The payload's text; callers show the numbers of invalidSize themselves.
    static std::string describe(const Payload& payload);
};

class PocketTtsLoadError : public CaseError<PocketTtsLoadErrorCases> {
public:
    using CaseError::CaseError;

    static PocketTtsLoadError fileNotFound(std::string name);
    static PocketTtsLoadError invalidSize(std::string name, std::int64_t expected, std::int64_t actual);
    static PocketTtsLoadError malformed(std::string reason);
    static PocketTtsLoadError tokenizerLoadFailed(std::string reason);
};

// Caps on what is read into memory, far above the real packs (a 24-layer voice is about 25 MB, the
// largest embedding table about 16 MB).
struct PocketTtsConstantsLimits {
    static constexpr std::uintmax_t tableBytes = std::uintmax_t{512} << 20;
    // A vector of constants ("bos_emb.bin", 32 floats; "bos_before_voice.bin", 1,024 floats): 4 KB
    // at most; a larger file is refused by its size before anything is read.
    static constexpr std::uintmax_t vectorBytes = std::uintmax_t{1} << 20;
    static constexpr std::uintmax_t tokenizerBytes = std::uintmax_t{64} << 20;
    static constexpr std::uintmax_t safetensorsBytes = std::uintmax_t{1} << 30;
    // A voice's header: 24 layers' caches and offsets are 48 entries in about 5 KB, nested 3 deep.
    static constexpr std::uint64_t voiceHeaderBytes = std::uint64_t{16} << 20;
    static constexpr std::size_t voiceHeaderDepth = 16;
    // One layer's cache, 2 × S × 16 × 64 values: real voices hold a few hundred positions (about a
    // million values); 2^28 values fill the 1 GiB file cap.
    static constexpr std::int64_t cacheElements = std::int64_t{1} << 28;
    static constexpr TensorFileLimits voiceFile{safetensorsBytes, voiceHeaderBytes, voiceHeaderDepth, cacheElements,
                                                TensorHeaderReading::lenient};
};

namespace PocketTtsConstantsLoader {

using LoadError = PocketTtsLoadError;

inline constexpr int bosEmbeddingCount = 32;
inline constexpr int embeddingRowSize = 1024;
inline constexpr int bosBeforeVoiceCount = 1024;

// Throws LoadError, or std::filesystem::filesystem_error when a present file cannot be read.
PocketTtsConstantsBundle load(const std::filesystem::path& languageRoot);
PocketTtsVoiceData loadVoice(const std::string& voiceName, const std::filesystem::path& languageRoot);
std::optional<std::vector<float>> loadBosBeforeVoiceIfPresent(const std::filesystem::path& constantsFolder);

// The tensor reader's refusal as the load error the packs give, its text beginning with
// "<fileLabel>.safetensors: ".
LoadError loadErrorOf(const TensorFileError& error, const std::string& fileLabel);
// The safetensors file at `path` with its header read under `limits`. Throws LoadError (the reader's
// refusals as loadErrorOf gives them, malformed for a header that is not JSON) and
// std::filesystem::filesystem_error when the file cannot be read.
TensorFile openSafetensors(const std::filesystem::path& path, const std::string& fileLabel,
                           const TensorFileLimits& limits);

// A voice file's layers from its bytes; errors are labelled with the voice name. Throws LoadError.
PocketTtsVoiceCacheSnapshot parseVoiceSnapshot(std::span<const std::uint8_t> bytes, const std::string& voiceName);

// A headerless table of float32 values, its size judged before anything is read: exactly `count`
// values (bytes past the last whole value are ignored), or whole rows of `rowSize` values, at least
// one value. Throws LoadError fileNotFound(name), invalidSize(name, count or rowSize, the values it
// holds) and std::filesystem::filesystem_error as FloatTableFile does.
std::vector<float> loadFloatTable(const std::filesystem::path& path, const std::string& name, std::int64_t count,
                                  std::uintmax_t maxBytes);
std::vector<float> loadFloatRows(const std::filesystem::path& path, const std::string& name, std::int64_t rowSize,
                                 std::uintmax_t maxBytes);

// What `open()` gives for a file that is there; a missing one is fileNotFound under `name`, the name
// callers show. What else the file system reports passes as it is.
template <class Open>
auto openPresent(const std::string& name, Open open) -> decltype(open()) {
    try {
        return open();
    } catch (const std::filesystem::filesystem_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) throw LoadError::fileNotFound(name);
        throw;
    }
}

// Only letters, marks, numbers (Unicode) and "_" survive, in order: "../alba" becomes "alba".
std::string sanitizedVoiceName(const std::string& voiceName);

}  // namespace PocketTtsConstantsLoader

}  // namespace vocalith
