#pragma once
// A fixture whose Application Support folder is a fresh temporary one (so the models root lies in
// it), with a loopback hub serving the CTC repositories, captured log records and the stand-in CTC
// executors registered.
#include "Vocalith/Repo.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tools/harness/TempFolder.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace vocabularytest {

namespace fs = std::filesystem;

class VocabularyFixture : public ::testing::Test {
protected:
    void SetUp() override;

    // Messages of one category, in order.
    std::vector<std::string> messages(const std::string& category) const;
    // Serves the tiny CTC set as the repository of `repo` on the hub: the stand-in's bundles, or
    // with `programs` their ML-program twin (CtcPrograms.hpp).
    void serveTinySet(vocalith::Repo repo, bool programs = false);
    // Requests for files of the repository ("resolve" paths), as paths inside it.
    std::vector<std::string> fileRequests(vocalith::Repo repo) const;

    harness::TempFolder folder_{"vocalith-vocabulary"};
    harness::ScopedEnvironmentVariable dataHome_{"XDG_DATA_HOME", (folder_.path() / "data").string()};
    const fs::path models_ = folder_.path() / "data" / "Vocalith" / "Models";
    testsupport::LoopbackHubSession session_;
    testsupport::LoopbackHub& hub_ = session_.hub();
    std::shared_ptr<platform::MemoryLogSink> sink_;
};

}  // namespace vocabularytest
