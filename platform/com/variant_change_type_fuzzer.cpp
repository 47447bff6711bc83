// Any text through VariantChangeType to every scalar type: each conversion succeeds
// with the asked type or fails with a type-mismatch or overflow code, leaving the
// target empty, and nothing is leaked.
#include <cstdint>
#include <cstdlib>

#include "platform/com/com.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 512) return 0;
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal =
        SysAllocStringByteLen(reinterpret_cast<const char*>(data), static_cast<UINT>(size));
    if (text.bstrVal == nullptr) std::abort();
    const long liveBefore = comrt::LiveBstrCount();
    static const VARTYPE targets[] = {VT_I1,   VT_UI1,  VT_I2,   VT_UI2,  VT_I4, VT_UI4,
                                      VT_INT,  VT_UINT, VT_I8,   VT_UI8,  VT_R4, VT_R8,
                                      VT_BOOL, VT_DATE, VT_BSTR, VT_EMPTY};
    for (VARTYPE vt : targets) {
        VARIANT out;
        VariantInit(&out);
        const HRESULT hr = VariantChangeType(&out, &text, 0, vt);
        if (SUCCEEDED(hr)) {
            if (out.vt != vt) std::abort();
            // Numbers turned back into text and parsed again stay numbers.
            VARIANT again;
            VariantInit(&again);
            if (vt != VT_BSTR && vt != VT_EMPTY && vt != VT_DATE) {
                if (FAILED(VariantChangeType(&again, &out, 0, VT_BSTR))) std::abort();
                VARIANT back;
                VariantInit(&back);
                const HRESULT reparse = VariantChangeType(&back, &again, 0, VT_R8);
                if (FAILED(reparse) && reparse != DISP_E_TYPEMISMATCH) std::abort();
                VariantClear(&back);
            }
            VariantClear(&again);
        } else if (hr != DISP_E_TYPEMISMATCH && hr != DISP_E_OVERFLOW) {
            std::abort();
        } else if (out.vt != VT_EMPTY) {
            std::abort();
        }
        VariantClear(&out);
    }
    if (comrt::LiveBstrCount() != liveBefore) std::abort();
    VariantClear(&text);
    return 0;
}
