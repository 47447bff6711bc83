#pragma once
// Common base of everything that owns storage shared through
// std::shared_ptr<BaseObject>.

#include <cstddef>

namespace Norwel::Imaging {

class BaseObject {
public:
    virtual ~BaseObject() = default;
};

namespace Spectrum {

// Owns one array allocated with new[].
template <typename T>
class UniqueArrayRef : public BaseObject {
public:
    explicit UniqueArrayRef(std::size_t count) : data(new T[count]) {}
    ~UniqueArrayRef() override { delete[] data; }
    UniqueArrayRef(const UniqueArrayRef&) = delete;
    UniqueArrayRef& operator=(const UniqueArrayRef&) = delete;

    T* data;
};

}  // namespace Spectrum
}  // namespace Norwel::Imaging
