/*
 * Checks that each AsrModelsError factory sets its own case and builds the exact text that what()
 * returns.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.hpp"

#include <gtest/gtest.h>

namespace {

using vocalith::AsrModelsError;

TEST(AsrModelsError, FourCasesDescribeThemselves) {
    struct Case {
        AsrModelsError error;
        AsrModelsError::Case errorCase;
        const char* description;
    };
    // Rows must stand in the order of the enum, because the loop compares each case's numeric
    // value with the row index.
    const std::vector<Case> cases{
        {AsrModelsError::modelNotFound("vocab.json", "/m/v3/vocab.json"), AsrModelsError::Case::modelNotFound,
         "ASR model 'vocab.json' not found at: /m/v3/vocab.json"},
        {AsrModelsError::downloadFailed("x"), AsrModelsError::Case::downloadFailed, "Failed to download ASR models: x"},
        {AsrModelsError::loadingFailed("x"), AsrModelsError::Case::loadingFailed, "Failed to load ASR models: x"},
        {AsrModelsError::modelCompilationFailed("x"), AsrModelsError::Case::modelCompilationFailed,
         "Failed to compile ASR models: x. Try deleting the models and re-downloading."},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].error.errorCase(), cases[i].errorCase);
        // Pins the values 0 to 3, so reordering the enum or inserting a case in the middle fails
        // here even if the messages stay right.
        EXPECT_EQ(static_cast<std::size_t>(cases[i].error.errorCase()), i);
        EXPECT_STREQ(cases[i].error.what(), cases[i].description);
    }
}

}  // namespace
