#pragma once
// Reads the stand-in's JSON (bundle descriptions and executor parameters). Every failure is an
// MLModelError (generic) whose message opens with the reader's context, so that a malformed
// bundle names the file or the executor at fault.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace coreml::standin {

class JsonReader {
public:
    // `context` opens each message: "invalid standin.json", "\"copy\" executor".
    explicit JsonReader(std::string context) : context_(std::move(context)) {}
    // The reader of an executor kind's parameters.
    static JsonReader forExecutor(const std::string& kind) { return JsonReader("\"" + kind + "\" executor"); }

    [[noreturn]] void fail(const std::string& detail) const;

    // A member that must be present.
    const nlohmann::json& member(const nlohmann::json& object, const std::string& key) const;
    // A member that must be present and an object.
    const nlohmann::json& objectMember(const nlohmann::json& object, const std::string& key) const;
    // `what` names the value in the message.
    std::string text(const nlohmann::json& value, const std::string& what) const;
    // An integer that int64 holds (JSON integers beyond it are refused, not wrapped).
    int64_t integer(const nlohmann::json& value, const std::string& what) const;
    double number(const nlohmann::json& value, const std::string& what) const;
    bool flag(const nlohmann::json& value, const std::string& what) const;

private:
    std::string context_;
};

}  // namespace coreml::standin
