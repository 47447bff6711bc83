#pragma once
// SAFEARRAY: arrays of any rank with per-dimension bounds.  As on the original
// platform, rgsabound holds the dimensions in the reverse order of SafeArrayCreate's
// bounds (for one dimension there is no difference); the functions taking a
// dimension number count from 1 for the first (leftmost) dimension, and elements are
// laid out with the first index varying fastest.  Element types: integers, floats, VT_BOOL,
// VT_DATE, VT_ERROR, VT_BSTR, VT_VARIANT, VT_UNKNOWN, VT_DISPATCH; owned elements are
// freed when the array is destroyed.  Live arrays are counted (comrt::LiveSafeArrayCount).

#include "platform/com/types.h"

struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    void* pvData;
    SAFEARRAYBOUND rgsabound[1];
};

inline constexpr USHORT FADF_AUTO = 0x0001;
inline constexpr USHORT FADF_STATIC = 0x0002;
inline constexpr USHORT FADF_EMBEDDED = 0x0004;
inline constexpr USHORT FADF_FIXEDSIZE = 0x0010;
inline constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
inline constexpr USHORT FADF_BSTR = 0x0100;
inline constexpr USHORT FADF_UNKNOWN = 0x0200;
inline constexpr USHORT FADF_DISPATCH = 0x0400;
inline constexpr USHORT FADF_VARIANT = 0x0800;

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims,
                           const SAFEARRAYBOUND* bounds) noexcept;  // bounds leftmost first
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG count) noexcept;
HRESULT
SafeArrayDestroy(SAFEARRAY* array) noexcept;  // DISP_E_ARRAYISLOCKED while locked; null is S_OK
HRESULT SafeArrayCopy(SAFEARRAY* source, SAFEARRAY** copy) noexcept;
HRESULT SafeArrayLock(SAFEARRAY* array) noexcept;
HRESULT SafeArrayUnlock(SAFEARRAY* array) noexcept;  // E_UNEXPECTED when not locked
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) noexcept;  // lock + data pointer
HRESULT SafeArrayUnaccessData(SAFEARRAY* array) noexcept;
UINT SafeArrayGetDim(SAFEARRAY* array) noexcept;
UINT SafeArrayGetElemsize(SAFEARRAY* array) noexcept;
HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* lowerBound) noexcept;
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* upperBound) noexcept;
HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt) noexcept;
// indices: one per dimension, leftmost first.  `value` points to the element, except
// for VT_BSTR, VT_UNKNOWN and VT_DISPATCH, where it is the BSTR or interface itself.
// Put stores a copy (BSTR copied, VARIANT deep-copied, interface AddRef'ed); Get
// hands out a copy the caller owns (for a VARIANT, `value` must be initialised).
HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* indices, const void* value) noexcept;
HRESULT SafeArrayGetElement(SAFEARRAY* array, const LONG* indices, void* value) noexcept;
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* array, const LONG* indices, void** element) noexcept;

namespace comrt {
long LiveSafeArrayCount() noexcept;
}
