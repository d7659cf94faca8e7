#pragma once
// The auxiliary CTC model set of keyword spotting: its two variants, where a variant lives on disk,
// its download through the model hub, its loading (through the hub or straight from a folder) and
// its "vocab.json" (CTC token id to text). Log lines go to the category "CtcModels".
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/RawValue.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

enum class CtcModelVariant { ctc110m, ctc06b };

std::string_view rawValue(CtcModelVariant variant);     // "ctc110m", "ctc06b"
std::string_view displayName(CtcModelVariant variant);  // "Parakeet CTC 110M (hybrid)", …
Repo repo(CtcModelVariant variant);

template <>
std::optional<CtcModelVariant> fromRawValue<CtcModelVariant>(std::string_view rawValue);
template <>
std::span<const CtcModelVariant> allCases<CtcModelVariant>();

struct CtcModels {
    std::shared_ptr<coreml::MLModel> melSpectrogram;  // loaded for the CPU only
    std::shared_ptr<coreml::MLModel> encoder;
    coreml::MLModelConfiguration configuration;  // the encoder's
    std::map<int64_t, std::string> vocabulary;   // CTC token id to text; its size is the blank id
    CtcModelVariant variant = CtcModelVariant::ctc110m;

    // Application Support/"Vocalith"/"Models"/<repository folder>; not created.
    static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
    // Both bundles, "vocab.json" and "tokenizer.json" exist in the folder (existence only): a set
    // without its tokenizer cannot give terms their tokens.
    static bool modelsExist(const std::filesystem::path& folder);

    // Brings the variant's files into its repository folder under the target's parent (the
    // target's own name matters only to the presence test) and returns the target, by default the
    // variant's default folder. With `force`, the repository folder under that parent is removed
    // first. Throws the hub's errors, std::filesystem::filesystem_error for a failed removal.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& target, CtcModelVariant variant,
                                          bool force = false);
    // Loads both models through the hub (fetching missing bundles unless offline) and the folder's
    // "vocab.json". Throws AsrModelsError (modelNotFound for a missing "vocab.json", loadingFailed),
    // the hub's errors, CocoaFileError (also beyond the hub reader's caps of a vocabulary) and
    // nlohmann::json::parse_error for the vocabulary.
    static CtcModels load(const std::filesystem::path& folder, CtcModelVariant variant);
    static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& target, CtcModelVariant variant);
    // Loads the folder's bundles directly, compiling when a direct load fails; never downloads.
    // Throws AsrModelsError::modelNotFound for a missing bundle or "vocab.json", MLModelError.
    static CtcModels loadDirect(const std::filesystem::path& folder, CtcModelVariant variant);

    // CPU and Neural Engine / CPU only; both allow low-precision accumulation on the GPU.
    static coreml::MLModelConfiguration defaultConfiguration();
    static coreml::MLModelConfiguration melSpectrogramConfiguration();

private:
    static std::map<int64_t, std::string> loadVocabulary(const std::filesystem::path& folder);
};

}  // namespace vocalith
