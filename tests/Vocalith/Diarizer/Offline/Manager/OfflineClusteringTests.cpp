#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Diarizer/Offline/Manager/OfflineDiarizerManager.hpp"
#include "tests/Vocalith/Diarizer/Offline/OfflineStandIns.hpp"
#include "tests/Vocalith/Diarizer/Offline/OfflineTestSupport.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {
}  // namespace
}  // namespace vocalith
#include "tests/support/ThreeVoiceKit.hpp"
#include <iostream>
namespace vocalith {
TEST(Scratch, Debug) {
    testsupport::TempFolder folder("scratch");
    offlinetest::writeOfflineRepository(folder / "repo");
    OfflineDiarizerManager m;
    auto models = offlinetest::loadOfflineModels(folder / "repo");
    models.pldaPsi = std::vector<double>(128, std::atof(std::getenv("PSI")));
    m.initialize(models);
    const std::vector<testsupport::VoiceTurn> script = {{0, 0, 12}, {1, 12, 24}, {2, 24, 33}, {0, 33, 42}, {1, 42, 50}, {2, 50, 60}};
    offlinetest::LogLines logs;
    const auto prepared = m.prepare(testsupport::renderModulatedVoices(script, 60, std::atof(std::getenv("AMP"))));
    for (const auto& e : prepared.timedEmbeddings)
        if (0) std::cerr << e.chunkIndex << "/" << e.speakerIndex << " " << e.startTime << "-" << e.endTime << " emb " << e.embedding256[0] << "," << e.embedding256[1] << "," << e.embedding256[2] << " rho " << e.rho128[0] << "," << e.rho128[1] << "," << e.rho128[2] << "\n";
    m.cluster(prepared);
    for (const auto& l : logs.of("OfflineDiarizer")) std::cerr << l << "\n";
    for (const auto& l : logs.of("OfflineVBx")) std::cerr << l << "\n";
    for (const auto& l : logs.of("OfflineAHC")) std::cerr << l << "\n";
}
}
