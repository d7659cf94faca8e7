#pragma once
// Embeddings with known cosine distances, and the log lines of one category.
#include "Vocalith/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Vocalith/Speaker/SpeakerTypes.hpp"
#include "Vocalith/Speaker/SpeakerUtilities.hpp"
#include "tests/support/LogCapture.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace vocalith::speakertest {

// The moment the records of the tests were made.
inline const Date t0 = Date(std::chrono::seconds(1'700'000'000));

// A well-formed speaker UUID numbered n.
inline std::string uuid(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// The unit vector along axis k.
inline std::vector<float> axis(std::size_t k, std::size_t size = 256) {
    std::vector<float> v(size, 0.0f);
    v[k] = 1.0f;
    return v;
}

// A normalised vector at cosine distance `distance` (0 < distance < 1) from axis(from), leaning
// towards axis(towards), which l2Normalize leaves as it is, so the distance survives storage. Exact
// for distances of 0.5 and more, where 1 − distance is a float; within 1e-6 below.
inline std::vector<float> atDistance(float distance, std::size_t from = 0, std::size_t towards = 1,
                                     std::size_t size = 256) {
    float c = 1.0f - distance;
    std::vector<float> best;
    float bestError = 1;
    for (int step = 0; step < 200; ++step) {
        std::vector<float> v(size, 0.0f);
        v[from] = c;
        v[towards] = std::sqrt(1.0f - c * c);
        v = VDSPOperations::l2Normalize(v);
        const float got = SpeakerUtilities::cosineDistance(v, axis(from, size));
        if (VDSPOperations::l2Normalize(v) == v && std::fabs(got - distance) < bestError) {
            best = v;
            bestError = std::fabs(got - distance);
            if (got == distance) return v;
        }
        c = std::nextafter(c, got < distance ? 0.0f : 2.0f);
    }
    if (distance >= 0.5f || bestError > 1e-6f) ADD_FAILURE() << "no vector at distance " << distance;
    return best.empty() ? axis(from, size) : best;
}

}  // namespace vocalith::speakertest
