#include "tevrin/agc2/InterpolatedGainCurve.hpp"

#include <algorithm>
#include <iterator>

namespace tevrin {
namespace {

constexpr std::array<float, InterpolatedGainCurve::kNumKnots> kKnots = {
    30057.2969f, 30148.9863f, 30240.6758f, 30424.0527f, 30607.4297f, 30790.8066f, 30974.1836f, 31157.5605f,
    31340.9395f, 31524.3164f, 31707.6934f, 31891.0703f, 32074.4473f, 32257.8242f, 32441.2012f, 32624.5801f,
    32807.957f,  32991.332f,  33174.7109f, 33358.0898f, 33541.4648f, 33724.8438f, 33819.5352f, 34009.5391f,
    34200.0586f, 34389.8164f, 34674.4883f, 35054.375f,  35434.8633f, 35814.8164f, 36195.168f,  36575.0312f,
};

constexpr std::array<float, InterpolatedGainCurve::kNumKnots> kSlopes = {
    -3.51523568e-07f, -1.05025163e-06f, -2.08521374e-06f, -3.44300474e-06f, -4.77384947e-06f, -6.07737593e-06f,
    -7.35325784e-06f, -8.60121963e-06f, -9.82101301e-06f, -1.10124338e-05f, -1.21753264e-05f, -1.33095691e-05f,
    -1.44150754e-05f, -1.54917925e-05f, -1.65397068e-05f, -1.75588284e-05f, -1.85491845e-05f, -1.95108678e-05f,
    -2.04439802e-05f, -2.13486273e-05f, -2.22249691e-05f, -2.26537468e-05f, -2.24257092e-05f, -2.22012204e-05f,
    -2.19802096e-05f, -2.1762602e-05f,  -2.13373169e-05f, -2.09248192e-05f, -2.0524596e-05f,  -2.01361545e-05f,
    -1.97590307e-05f, -1.9392779e-05f,
};

constexpr std::array<float, InterpolatedGainCurve::kNumKnots> kOffsets = {
    1.01056588f, 1.03163183f, 1.06292975f, 1.10423923f, 1.14497304f, 1.18510962f, 1.22462904f, 1.26351249f,
    1.30174196f, 1.33930063f, 1.37617326f, 1.41234553f, 1.44780397f, 1.48253655f, 1.51653218f, 1.54978061f,
    1.58227217f, 1.61399937f, 1.64495504f, 1.67513239f, 1.70452619f, 1.71898663f, 1.7112745f,  1.70363975f,
    1.69608116f, 1.68859768f, 1.67385113f, 1.65939128f, 1.64520943f, 1.63129747f, 1.61764741f, 1.60425174f,
};

}  // namespace

const std::array<float, InterpolatedGainCurve::kNumKnots>& InterpolatedGainCurve::knots() { return kKnots; }

float InterpolatedGainCurve::lookUpGainToApply(float inputLevel) const {
    if (!(inputLevel > kKnots[0])) return 1.0f;  // also NaN
    if (inputLevel >= kMaxInputLevelLinear) return 32768.0f / inputLevel;
    // A level on a knot belongs to the segment that ends there.
    const auto first = std::lower_bound(kKnots.begin(), kKnots.end(), inputLevel);
    const auto i = static_cast<std::size_t>(std::distance(kKnots.begin(), first) - 1);
    return kSlopes[i] * inputLevel + kOffsets[i];
}

}  // namespace tevrin
