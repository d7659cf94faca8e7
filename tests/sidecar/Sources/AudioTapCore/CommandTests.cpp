/*
 * Checks how one line of JSON text is turned into a command with a name and three optional
 * settings. A line that is not a complete JSON object with a string "cmd" gives no command at all,
 * while a setting of the wrong type is merely left out. The last test guards the decoder against
 * very deep nesting.
 */
#include "sidecar/Sources/AudioTapCore/Command.hpp"

#include <gtest/gtest.h>

namespace {

using tandu::Command;
using tandu::decodeCommand;

TEST(DecodeCommand, LinesThatAreNoCommandGiveNothing) {
    // Covers blank lines, JSON that is no object, a missing or mistyped "cmd", and text cut short
    // or continued after the object. The last two are invalid UTF-8: the byte FF cannot occur in
    // it, and C3 announces a second byte that does not follow.
    const std::string cases[] = {
        "",
        "   ",
        "[1]",
        "\"start\"",
        "42",
        "null",
        "{\"cmd\":1}",
        "{\"cmd\":true}",
        "{\"cmd\":null}",
        "{\"command\":\"start\"}",
        "{\"cmd\":\"start\"",
        "{\"cmd\":\"start\"} trailing",
        std::string("{\"cmd\":\"st\xff\"}"),
        std::string("{\"cmd\":\"start\"}\xc3"),
    };
    for (const auto& line : cases) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(decodeCommand(line).has_value());
    }
}

TEST(DecodeCommand, MembersOfTheWrongTypeCountAsAbsent) {
    // An empty optional stands for a setting that is absent or has the wrong type; the decoder
    // does not tell the two apart.
    struct Case {
        std::string line;
        std::string cmd;
        std::optional<std::string> asrBackend;
        std::optional<bool> aecEnabled;
        std::optional<std::string> aecMode;
    };
    // Names are matched by exact case, so "Cmd" and "AEC_ENABLED" are ignored, and the command's
    // value keeps its case, as "START" shows. Unknown members do no harm.
    const Case cases[] = {
        {"{\"cmd\":\"start\"}", "start", {}, {}, {}},
        {"{\"cmd\":\"START\"}", "START", {}, {}, {}},
        {"{\"cmd\":\"stop\",\"extra\":[1,2]}", "stop", {}, {}, {}},
        {"{\"cmd\":\"set_config\",\"aec_enabled\":\"true\",\"aec_mode\":\"gated\"}", "set_config", {}, {}, "gated"},
        {"{\"cmd\":\"set_config\",\"aec_enabled\":false,\"aec_mode\":\"gated\"}", "set_config", {}, false, "gated"},
        // A number is not a boolean.
        {"{\"cmd\":\"set_config\",\"aec_enabled\":1}", "set_config", {}, {}, {}},
        {"{\"cmd\":\"set_config\",\"aec_enabled\":0.0}", "set_config", {}, {}, {}},
        {"{\"cmd\":\"set_config\",\"aec_mode\":2,\"asr_backend\":\"cloud\"}", "set_config", "cloud", {}, {}},
        {"{\"cmd\":\"set_config\",\"asr_backend\":{\"a\":1}}", "set_config", {}, {}, {}},
        {"{\"Cmd\":\"x\",\"cmd\":\"set_config\",\"AEC_ENABLED\":true}", "set_config", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto command = decodeCommand(c.line);
        // Stops before the fields are read through an empty optional.
        ASSERT_TRUE(command.has_value());
        EXPECT_EQ(command->cmd, c.cmd);
        EXPECT_EQ(command->asrBackend, c.asrBackend);
        EXPECT_EQ(command->aecEnabled, c.aecEnabled);
        EXPECT_EQ(command->aecMode, c.aecMode);
    }
}

TEST(DecodeCommand, DeeplyNestedMembersDoNotExhaustTheStack) {
    // A parser that calls itself once per bracket would need 200000 nested calls here and overflow
    // the stack, even though the member is not used.
    const std::string nested = "{\"cmd\":\"stop\",\"x\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
    const auto command = decodeCommand(nested);
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(command->cmd, "stop");
}

}  // namespace
