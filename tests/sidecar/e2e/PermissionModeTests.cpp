/*
 * Runs the sidecar's permission check in a child process under three audio set-ups and compares
 * the reported grants, their order, the exit status and a piece of the error log. Scenario text is
 * written to a file whose path reaches the child through an environment variable. A refused
 * permission is an ordinary result, so each case expects status 0.
 */
#include "tests/sidecar/e2e/SidecarProcess.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

using sidecartest::SidecarProcess;
using harness::TempFolder;
using Strings = std::vector<std::string>;

// "permission:granted" of each permission_result, in order.
Strings results(const SidecarProcess& process) {
    // Missing members fall back to an empty name or false, so a malformed event shows up as a
    // mismatch in the comparison instead of throwing on the absent key.
    Strings out;
    for (const auto& event : process.events())
        if (event.value("event", "") == "permission_result")
            out.push_back(event.value("permission", "") + ":" + (event.value("granted", false) ? "true" : "false"));
    return out;
}

TEST(PermissionMode, ReportsTheMicrophoneThenSystemAudioAndExitsNormally) {
    TempFolder home("permission-mode");
    struct Case {
        std::optional<std::string> scenario;  // none: no scenario and no sound server
        Strings expected;
        std::string stderrPart;
    };
    const std::vector<Case> cases = {
        {"{}", {"microphone:true", "system_audio:true"}, "system-audio peak=0.0009999998"},
        {R"({"tap_status": 1852797029, "authorisation": "denied"})",
         {"microphone:false", "system_audio:false"},
         "[sidecar] permission check: tap creation refused"},
        {std::nullopt, {"microphone:false", "system_audio:false"}, "No audio backend"},
    };
    for (const auto& c : cases) {
        // Built afresh for each case, so the scenario path set for one row can't carry over into
        // the row that must run without any.
        std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                                  {"XDG_DATA_HOME", (home / "data").string()},
                                                  {"TMPDIR", home.path().string()},
                                                  // No sound server: the private socket folder is empty.
                                                  {"PULSE_SERVER", "unix:" + (home / "no-server").string()}};
        for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env[name] = value;
        // An empty optional leaves the variable out altogether, which differs from the "{}"
        // scenario, where both permissions are granted.
        if (c.scenario) env["PLATFORM_AUDIO_SCENARIO"] = home.write("scenario.json", *c.scenario).string();
        SidecarProcess process({{"--check-permissions"}, env, false, sidecartest::kShippedSidecar});
        // The wait comes first because the events and the error text are complete only once the
        // child has ended.
        EXPECT_EQ(process.wait(), 0);
        EXPECT_EQ(results(process), c.expected) << c.scenario.value_or("none");
        EXPECT_NE(process.stderrText().find(c.stderrPart), std::string::npos) << process.stderrText();
    }
}

}  // namespace
