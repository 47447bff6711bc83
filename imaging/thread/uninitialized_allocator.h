#pragma once
// Vectors whose fresh elements are left as they are, for buffers that are
// sized and then filled whole: their pages are written once, by the filler,
// with no zeroing pass before it.

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace Norwel::Imaging::Thread {

// std::allocator whose value-initialisation leaves elements as they are.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

template <class T>
using UninitializedVector = std::vector<T, UninitializedAllocator<T>>;

}  // namespace Norwel::Imaging::Thread
