#pragma once
// Object creation: CoCreateInstance with the HRESULT check, naming the class in the
// failure's description.

#include <string>

#include "com_helpers/hresult.h"
#include "platform/com/atl.h"

namespace Norwel {

// "CoCreateInstance({105B0615-F011-41C2-8E1F-80F9C4AC392C})"
std::string CreateInstanceDescription(const CLSID& classId);

// Throws HResultException when the class is missing, the interface refused or the
// server answers success without an object (E_POINTER).
template <class I>
ATL::CComPtr<I> CreateInstance(const CLSID& classId, IUnknown* outer = nullptr,
                               DWORD context = CLSCTX_ALL) {
    ATL::CComPtr<I> result;
    const std::string description = CreateInstanceDescription(classId);
    HResult hr(
        ::CoCreateInstance(classId, outer, context, uuidof<I>(), reinterpret_cast<void**>(&result)),
        description);
    if (result == nullptr) throw HResultException(E_POINTER, description);
    return result;
}

}  // namespace Norwel
