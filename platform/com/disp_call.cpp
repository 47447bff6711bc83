#include "platform/com/disp_call.h"

namespace comrt {
namespace disp_detail {

HRESULT PrepareArgument(VARTYPE wanted, VARIANTARG* given, VARIANT& temporary,
                        VARIANTARG*& use) noexcept {
    if (given == nullptr) return E_POINTER;
    if (wanted == VT_VARIANT || given->vt == wanted) {
        use = given;
        return S_OK;
    }
    // By-reference and array arguments must come as described: there is nothing
    // to write back to, and arrays do not convert.
    if ((wanted & (VT_BYREF | VT_ARRAY)) != 0 || (given->vt & (VT_BYREF | VT_ARRAY)) != 0)
        return DISP_E_TYPEMISMATCH;
    const HRESULT hr = VariantChangeType(&temporary, given, 0, wanted);
    if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
    use = &temporary;
    return S_OK;
}

}  // namespace disp_detail

HRESULT DispCallFunction(DispCallable& callable, CALLCONV cc, VARTYPE vtReturn, UINT count,
                         const VARTYPE* types, VARIANTARG** args, VARIANT* result) {
    // One calling convention on this platform; the others cannot be honoured.
    if (cc != CC_STDCALL && cc != CC_CDECL) return DISP_E_BADCALLEE;
    if (count > 0 && (types == nullptr || args == nullptr)) return E_INVALIDARG;
    for (UINT i = 0; i < count; ++i)
        if (args[i] == nullptr) return E_INVALIDARG;
    if (result != nullptr) VariantInit(result);
    return callable.Call(vtReturn, count, types, args, result);
}

}  // namespace comrt
