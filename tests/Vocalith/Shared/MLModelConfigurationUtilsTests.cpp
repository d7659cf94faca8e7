/*
 * Checks where models are stored by default and what a default model configuration contains.
 */
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

using namespace vocalith;

// XDG_DATA_HOME wins when set; without it the folder falls back to .local/share under HOME. The
// environment is read again on later calls, which lets one test see both results.
TEST(MLModelConfigurationUtilsDefaults, ModelsFolderFollowsApplicationSupport) {
    ::setenv("XDG_DATA_HOME", "/tmp/app-support", 1);
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), "/tmp/app-support/Vocalith/Models");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetV3),
              std::filesystem::path("/tmp/app-support/Vocalith/Models") / std::string(folderName(Repo::parakeetV3)));
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", "/tmp/home-x", 1);
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), "/tmp/home-x/.local/share/Vocalith/Models");
    EXPECT_FALSE(std::filesystem::exists("/tmp/home-x"));  // nothing is created
}

TEST(MLModelConfigurationUtilsDefaults, ConfigurationAllowsLowPrecisionWithTheChosenUnits) {
    for (auto units : {coreml::MLComputeUnits::cpuOnly, coreml::MLComputeUnits::cpuAndGPU, coreml::MLComputeUnits::all,
                       coreml::MLComputeUnits::cpuAndNeuralEngine}) {
        const auto configuration = MLModelConfigurationUtils::defaultConfiguration(units);
        EXPECT_EQ(configuration.computeUnits, units);
        EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
        // The function name is left unset, so a caller that needs a particular function has to
        // fill it in.
        EXPECT_FALSE(configuration.functionName);
    }
}

}  // namespace
