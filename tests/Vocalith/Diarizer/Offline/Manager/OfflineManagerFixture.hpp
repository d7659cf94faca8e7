#pragma once
// Rows on a manager of the offline diarizer initialised from the stand-in repository, written
// afresh for each row.
#include "Vocalith/Diarizer/Offline/Manager/OfflineDiarizerManager.hpp"
#include "tests/Vocalith/Diarizer/Offline/OfflineStandIns.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>
#include <utility>

namespace vocalith::offlinetest {

class OfflineManagerFixture : public ::testing::Test {
protected:
    void SetUp() override { writeOfflineRepository(folder_ / "repo"); }
    OfflineDiarizerManager manager(OfflineDiarizerConfig config = {}) {
        OfflineDiarizerManager m(std::move(config));
        m.initialize(loadOfflineModels(folder_ / "repo"));
        return m;
    }

    harness::TempFolder folder_{"offline-manager"};
};

}  // namespace vocalith::offlinetest
