#pragma once
// What the Chatterbox tests share: the log capture, and the message of an asset refused as malformed.
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "tests/support/LogCapture.hpp"

#include <exception>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace chatterbox_tests {

// The malformedAsset message of `body`, or what else happened.
inline std::string malformedMessage(const std::function<void()>& body) {
    try {
        body();
    } catch (const vocalith::ChatterboxError& error) {
        EXPECT_EQ(error.errorCase(), vocalith::ChatterboxError::Case::malformedAsset);
        return error.as<vocalith::ChatterboxError::MalformedAsset>()->message;
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "no error";
}

}  // namespace chatterbox_tests
