/*
 * Turns one line of JSON text into a Command, or none if its basic shape is wrong, and prepares
 * command text for logging. Whether the command word is a known one is not checked here.
 */
#include "sidecar/Sources/AudioTapCore/Command.hpp"

#include "Vocalith/Shared/TextUtils.hpp"

#include <nlohmann/json.hpp>

namespace tandu {

std::optional<Command> decodeCommand(std::string_view line) {
    if (!vocalith::isValidUTF8(line)) return std::nullopt;
    // With exceptions off, malformed text yields a discarded value, which is not an object, so the
    // next test rejects it too.
    const auto json = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return std::nullopt;
    const auto cmd = json.find("cmd");
    if (cmd == json.end() || !cmd->is_string()) return std::nullopt;
    Command command{cmd->get<std::string>(), std::nullopt, std::nullopt, std::nullopt};
    if (const auto it = json.find("asr_backend"); it != json.end() && it->is_string())
        command.asrBackend = it->get<std::string>();
    if (const auto it = json.find("aec_enabled"); it != json.end() && it->is_boolean())
        command.aecEnabled = it->get<bool>();
    if (const auto it = json.find("aec_mode"); it != json.end() && it->is_string())
        command.aecMode = it->get<std::string>();
    return command;
}

std::string loggedCommandText(std::string_view text) { return vocalith::escapedForLog(text, kLoggedCommandTextBytes); }

}  // namespace tandu
