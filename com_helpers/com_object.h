#pragma once
// The system's object template for its own in-process COM objects, and the empty
// base that keeps them from being copied.

#include "platform/com/atl.h"

namespace Norwel {

class NonCopyable {
protected:
    NonCopyable() = default;
    ~NonCopyable() = default;

public:
    NonCopyable(const NonCopyable&) = delete;
    NonCopyable& operator=(const NonCopyable&) = delete;
};

// Reference counting, QueryInterface over Base::ComInterfaces, the deleting
// destructor and one module lock for as long as the object lives.
template <class Base>
using CComObjectEx = ATL::CComObject<Base>;

}  // namespace Norwel
