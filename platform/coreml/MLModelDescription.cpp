/*
 * Decides whether a candidate shape fits an array constraint, by the single rule its type selects.
 */
#include "platform/coreml/MLModelDescription.hpp"

namespace coreml {

bool MLMultiArrayConstraint::allows(const std::vector<int64_t>& candidate) const {
    switch (shapeConstraint.type) {
        case MLMultiArrayShapeConstraintType::unspecified: return candidate == shape;
        case MLMultiArrayShapeConstraintType::enumerated:
            // An empty list admits no shape.
            for (const auto& allowed : shapeConstraint.enumeratedShapes)
                if (candidate == allowed) return true;
            return false;
        case MLMultiArrayShapeConstraintType::range: {
            const auto& ranges = shapeConstraint.sizeRangeForDimension;
            // Ranks must match before the loop, which indexes both lists with one i. A range of 1
            // to 4 admits 4 but not 5.
            if (candidate.size() != ranges.size()) return false;
            for (size_t i = 0; i < ranges.size(); ++i)
                if (candidate[i] < ranges[i].minimum || candidate[i] > ranges[i].maximum) return false;
            return true;
        }
    }
    return false;
}

}  // namespace coreml
