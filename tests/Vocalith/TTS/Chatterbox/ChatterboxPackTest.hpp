#pragma once
// What the Chatterbox and Nano tests of loading share: a pack published on a loopback hub and a cache
// folder to load it into, and a loader for the managers whose loads are counted.
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "tests/Vocalith/TTS/Chatterbox/ChatterboxTestLog.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tools/harness/TempFolder.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace chatterbox_tests {

// The hub serves the published repository `repo`; the cache is `folder` below a fresh root.
class PackTest : public ::testing::Test {
protected:
    PackTest(std::string repo, std::string folder, const char* root)
        : repo_(std::move(repo)), folder_(std::move(folder)), base_(root) {}

    std::filesystem::path repoDir() const { return base_.path() / folder_; }
    // The complete cache: a copy of the published folder.
    void cacheAll(const std::filesystem::path& published) const {
        std::filesystem::copy(published, repoDir(), std::filesystem::copy_options::recursive);
    }
    std::string auxPath(const std::string& file) const {
        return testsupport::LoopbackHub::resolvePath(repo_, "main", file);
    }
    vocalith::DownloadProgressHandler countProgress() {
        return [this](const vocalith::DownloadProgress&) { ++progressCalls_; };
    }

    std::string repo_;
    std::string folder_;
    testsupport::LoopbackHubSession session_;
    testsupport::LoopbackHub& hub_ = session_.hub();
    harness::TempFolder base_;
    testsupport::LogCapture log_;
    int progressCalls_ = 0;
};

// The loads a manager asked for: each counted, held while `duringLoad` runs, reporting half its
// progress, then failing with `failure` while failures are left.
struct CountedLoads {
    std::atomic<int> loads{0};
    int failuresLeft = 0;
    std::function<void()> duringLoad;

    void begin(const vocalith::DownloadProgressHandler& handler, const char* failure) {
        ++loads;
        if (duringLoad) duringLoad();
        if (handler) handler({0.5, {}});
        if (failuresLeft > 0) {
            --failuresLeft;
            throw vocalith::ChatterboxError::malformedAsset(failure);
        }
    }
};

// Two first calls at once: the second reaches the lock while the first is loading, and waits for it.
template <class Manager>
void expectTwoFirstCallsLoadOnce(CountedLoads& counted, Manager& manager) {
    std::atomic<bool> secondStarted{false};
    counted.duringLoad = [&] {
        while (!secondStarted) std::this_thread::yield();
    };
    std::thread first([&] { manager.initialize(); });
    while (counted.loads == 0) std::this_thread::yield();
    std::thread second([&] {
        secondStarted = true;
        manager.synthesize("hi");
    });
    first.join();
    second.join();
    EXPECT_EQ(counted.loads, 1);
}

}  // namespace chatterbox_tests
