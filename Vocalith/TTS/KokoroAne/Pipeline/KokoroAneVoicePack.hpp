#pragma once
// One voice: 510 style rows of 256 floats, one row per phoneme count. The first half of a row is
// the timbre style, the second the prosody style.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

struct KokoroAneStyle {
    std::vector<float> styleS;       // the row's last 128 values
    std::vector<float> styleTimbre;  // its first 128
};

class KokoroAneVoicePack {
public:
    // Throws KokoroAneError::invalidVoicePack unless `storage` holds exactly 510 × 256 values.
    explicit KokoroAneVoicePack(std::vector<float> storage);

    // The binary form, 522,240 bytes of little-endian float32. The size is checked before anything
    // is read, so a file of another size fails without being read. Throws KokoroAneError:
    // voicePackMissing when nothing is there, invalidVoicePack for another size; a folder, pipe or
    // device fails at once as std::filesystem::filesystem_error.
    static KokoroAneVoicePack load(const std::filesystem::path& file);
    // The JSON form: members "1" … "510", each an array of 256 numbers (row k − 1), read as
    // kokoroJsonVoiceRows reads it. Throws KokoroAneError::invalidVoicePack; text that is not JSON as
    // nlohmann::json::parse_error.
    static KokoroAneVoicePack loadJSON(std::string_view bytes);

    const std::vector<float>& storage() const { return storage_; }
    std::string binaryData() const;
    // The row of `phonemeCount` − 1, held to the rows there are.
    KokoroAneStyle slice(std::int64_t phonemeCount) const;

private:
    std::vector<float> storage_;
};

// The rows of a voice pack's JSON text: row k − 1 is the value of member "k" (null when there is
// none; of a member repeated, its last value), none when the text is no JSON object. The text is
// held to the caps of HubFileKinds::jsonVoicePack and taken member by member, each handed to
// `member` (which may throw) as it is read; a member that names no row is not kept. Throws
// KokoroAneError::invalidVoicePack for text beyond the caps, nlohmann::json::parse_error for text
// that is not JSON.
std::optional<std::vector<nlohmann::json>> kokoroJsonVoiceRows(
    std::string_view bytes,
    const std::function<void(const std::string& key, const nlohmann::json& value)>& member = {});

}  // namespace vocalith
