#pragma once
// Implemented by errors that tell model loading whether to keep the model cache after a failed
// load (true: keep the files instead of deleting and downloading them again). Every implementer
// states its answer; there is no default.
namespace vocalith {

class ModelCachePreservingError {
public:
    virtual ~ModelCachePreservingError() = default;
    virtual bool preservesModelCache() const = 0;
};

}  // namespace vocalith
