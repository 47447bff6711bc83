/*
 * Implements SAFEARRAY storage. SafeArrayCreate puts a hidden Prefix, holding a marker and the
 * element VARTYPE, just before the descriptor and its bounds in one block; the zeroed elements go
 * in a separate block. Ours recognises such descriptors by the marker. Bounds are stored in
 * reverse of the order given, and every index or dimension lookup maps back through that reversal.
 * The BSTR, interface and VARIANT feature flags decide how elements are deep-copied and released.
 * A live-array counter weighs creates against destroys.
 */
#include "platform/com/safearray.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/com/unknown.h"
#include "platform/com/variant.h"

namespace {

// Raised by each successful create and lowered by each destroy; relaxed order suffices because
// only the count itself is read.
std::atomic<long> g_liveArrays{0};

constexpr std::uint32_t kMagic = 0x53414652;  // marks descriptors made here
// Caps an array's data block at 2^40 bytes.
constexpr std::size_t kMaxDataBytes = std::size_t{1} << 40;

// Kept in front of every descriptor made here.
struct alignas(std::max_align_t) Prefix {
    // Equals kMagic only while a descriptor made by SafeArrayCreate is alive; SafeArrayDestroy
    // clears it.
    std::uint32_t magic;
    // The element type given at creation, which SafeArrayGetVartype reports.
    VARTYPE vt;
};

// Valid only for descriptors made by SafeArrayCreate, where the Prefix sits directly before the
// descriptor; the alignas keeps that offset a multiple of the strictest alignment.
Prefix* PrefixOf(SAFEARRAY* array) noexcept {
    return reinterpret_cast<Prefix*>(reinterpret_cast<char*>(array) - sizeof(Prefix));
}

// Only descriptors that say they carry a type (and are not on the stack or inside
// another structure) have the prefix; others are not read before their start.
bool Ours(SAFEARRAY* array) noexcept {
    return (array->fFeatures & FADF_HAVEVARTYPE) != 0 &&
           (array->fFeatures & (FADF_AUTO | FADF_STATIC | FADF_EMBEDDED)) == 0 &&
           PrefixOf(array)->magic == kMagic;
}

// Zero marks a type that arrays cannot hold, which makes SafeArrayCreate refuse it.
ULONG ElementSize(VARTYPE vt) noexcept {
    switch (vt) {
    case VT_I1:
    case VT_UI1:
        return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
        return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE:
    case VT_CY:
        return 8;
    case VT_BSTR:
        return sizeof(BSTR);
    case VT_UNKNOWN:
    case VT_DISPATCH:
        return sizeof(IUnknown*);
    case VT_VARIANT:
        return sizeof(VARIANT);
    default:
        return 0;
    }
}

// Only element types that own a resource get a flag. The flag selects the release and copy path
// used by FreeElements, SafeArrayPutElement, SafeArrayGetElement and SafeArrayCopy.
USHORT FeaturesOf(VARTYPE vt) noexcept {
    switch (vt) {
    case VT_BSTR:
        return FADF_BSTR;
    case VT_UNKNOWN:
        return FADF_UNKNOWN;
    case VT_DISPATCH:
        return FADF_DISPATCH;
    case VT_VARIANT:
        return FADF_VARIANT;
    default:
        return 0;
    }
}

// Elements in all dimensions; false when the product does not fit.
bool CountElements(const SAFEARRAY* array, std::size_t& count) noexcept {
    // Example: dimensions of 3 and 4 give 12. A dimension of 0 gives 0, and the n != 0 test skips
    // the division in that case.
    count = 1;
    for (USHORT d = 0; d < array->cDims; ++d) {
        const std::size_t n = array->rgsabound[d].cElements;
        if (n != 0 && count > std::numeric_limits<std::size_t>::max() / n) return false;
        count *= n;
    }
    return true;
}

void FreeElements(SAFEARRAY* array) noexcept {
    if (array->pvData == nullptr) return;
    std::size_t count = 0;
    // An array made here passed this same count at creation, so the result is not checked again.
    CountElements(array, count);
    char* data = static_cast<char*>(array->pvData);
    for (std::size_t i = 0; i < count; ++i) {
        void* element = data + i * array->cbElements;
        // Plain element types need no release, so nothing is done for them.
        if (array->fFeatures & FADF_BSTR) {
            SysFreeString(*static_cast<BSTR*>(element));
        } else if (array->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
            if (IUnknown* p = *static_cast<IUnknown**>(element)) p->Release();
        } else if (array->fFeatures & FADF_VARIANT) {
            VariantClear(static_cast<VARIANT*>(element));
        }
    }
}

HRESULT Offset(SAFEARRAY* array, const LONG* indices, std::size_t& offset) noexcept {
    if (array == nullptr || indices == nullptr) return E_INVALIDARG;
    std::size_t index = 0;
    std::size_t stride = 1;
    for (USHORT d = 0; d < array->cDims; ++d) {
        // indices[d] pairs with bounds[d] as given to SafeArrayCreate, and the stride grows with
        // each dimension, so the first index varies fastest. Example: bounds {3, lower 0} and {4,
        // lower 1} with indices {2, 3} give 2 + (3 - 1) * 3 = 8 elements in.
        const SAFEARRAYBOUND& b = array->rgsabound[array->cDims - 1 - d];
        // 64-bit arithmetic keeps the difference exact for any LONG index and lower bound. A
        // dimension with no elements rejects every index.
        const std::int64_t i = std::int64_t{indices[d]} - b.lLbound;
        if (i < 0 || i >= std::int64_t{b.cElements}) return DISP_E_BADINDEX;
        index += static_cast<std::size_t>(i) * stride;
        stride *= b.cElements;
    }
    offset = index * array->cbElements;
    return S_OK;
}

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds) noexcept {
    const ULONG size = ElementSize(vt);
    // cDims is a USHORT, hence the 0xFFFF limit on dimensions.
    if (size == 0 || dims == 0 || dims > 0xFFFF || bounds == nullptr) return nullptr;
    const std::size_t descriptor =
        sizeof(Prefix) + sizeof(SAFEARRAY) + (dims - 1) * sizeof(SAFEARRAYBOUND);
    // calloc leaves cLocks at zero and pvData null.
    char* block = static_cast<char*>(std::calloc(1, descriptor));
    if (block == nullptr) return nullptr;
    auto* prefix = reinterpret_cast<Prefix*>(block);
    prefix->magic = kMagic;
    prefix->vt = vt;
    auto* array = reinterpret_cast<SAFEARRAY*>(block + sizeof(Prefix));
    array->cDims = static_cast<USHORT>(dims);
    array->fFeatures = static_cast<USHORT>(FADF_HAVEVARTYPE | FeaturesOf(vt));
    array->cbElements = size;
    // Bounds are stored last first, so rgsabound[0] holds the last dimension given.
    for (UINT d = 0; d < dims; ++d) array->rgsabound[dims - 1 - d] = bounds[d];
    std::size_t count = 0;
    // Keeps count * size at or below kMaxDataBytes, so the size of the element block cannot
    // overflow.
    if (!CountElements(array, count) || count > kMaxDataBytes / size) {
        std::free(block);
        return nullptr;
    }
    // An array with no elements keeps a null pvData.
    if (count != 0) {
        array->pvData = std::calloc(count, size);
        if (array->pvData == nullptr) {
            std::free(block);
            return nullptr;
        }
    }
    g_liveArrays.fetch_add(1, std::memory_order_relaxed);
    return array;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG count) noexcept {
    // SAFEARRAYBOUND lists the element count before the lower bound.
    const SAFEARRAYBOUND bound{count, lowerBound};
    return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) noexcept {
    if (array == nullptr) return S_OK;
    // Descriptors without the prefix are refused, since their memory was not allocated by
    // SafeArrayCreate.
    if (!Ours(array)) return E_INVALIDARG;
    // A locked array, including one whose data is being accessed, is not destroyed.
    if (array->cLocks != 0) return DISP_E_ARRAYISLOCKED;
    FreeElements(array);
    std::free(array->pvData);
    // The marker is cleared so the block no longer passes Ours.
    PrefixOf(array)->magic = 0;
    std::free(PrefixOf(array));
    g_liveArrays.fetch_sub(1, std::memory_order_relaxed);
    return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* array) noexcept {
    if (array == nullptr) return E_INVALIDARG;
    // The lock count stops at 0xFFFF, and each lock must be matched by an unlock.
    if (array->cLocks >= 0xFFFF) return E_UNEXPECTED;
    ++array->cLocks;
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* array) noexcept {
    if (array == nullptr) return E_INVALIDARG;
    if (array->cLocks == 0) return E_UNEXPECTED;
    --array->cLocks;
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) noexcept {
    if (array == nullptr || data == nullptr) return E_INVALIDARG;
    // Access holds a lock, so SafeArrayDestroy refuses the array until SafeArrayUnaccessData is
    // called. An empty array hands back null.
    const HRESULT hr = SafeArrayLock(array);
    if (FAILED(hr)) return hr;
    *data = array->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) noexcept { return SafeArrayUnlock(array); }

UINT SafeArrayGetDim(SAFEARRAY* array) noexcept { return array == nullptr ? 0 : array->cDims; }

UINT SafeArrayGetElemsize(SAFEARRAY* array) noexcept {
    return array == nullptr ? 0 : array->cbElements;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* lowerBound) noexcept {
    if (array == nullptr || lowerBound == nullptr) return E_INVALIDARG;
    // Dimensions are numbered from 1 in the order given to SafeArrayCreate; with two dimensions,
    // dim 1 reads rgsabound[1].
    if (dim < 1 || dim > array->cDims) return DISP_E_BADINDEX;
    *lowerBound = array->rgsabound[array->cDims - dim].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* upperBound) noexcept {
    if (array == nullptr || upperBound == nullptr) return E_INVALIDARG;
    if (dim < 1 || dim > array->cDims) return DISP_E_BADINDEX;
    const SAFEARRAYBOUND& b = array->rgsabound[array->cDims - dim];
    // Example: a lower bound of 1 with 4 elements gives 4, and an empty dimension with a lower
    // bound of 0 gives -1.
    const std::int64_t upper = std::int64_t{b.lLbound} + b.cElements - 1;
    if (upper > std::numeric_limits<LONG>::max()) return DISP_E_OVERFLOW;
    *upperBound = static_cast<LONG>(upper);
    return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt) noexcept {
    if (array == nullptr || vt == nullptr) return E_INVALIDARG;
    // Descriptors made here report their stored type. For other descriptors the type can only be
    // inferred from the resource flags, so a foreign array of plain values gives E_INVALIDARG.
    if (Ours(array))
        *vt = PrefixOf(array)->vt;
    else if (array->fFeatures & FADF_BSTR)
        *vt = VT_BSTR;
    else if (array->fFeatures & FADF_UNKNOWN)
        *vt = VT_UNKNOWN;
    else if (array->fFeatures & FADF_DISPATCH)
        *vt = VT_DISPATCH;
    else if (array->fFeatures & FADF_VARIANT)
        *vt = VT_VARIANT;
    else
        return E_INVALIDARG;
    return S_OK;
}

HRESULT SafeArrayPtrOfIndex(SAFEARRAY* array, const LONG* indices, void** element) noexcept {
    if (element == nullptr) return E_INVALIDARG;
    std::size_t offset = 0;
    const HRESULT hr = Offset(array, indices, offset);
    if (FAILED(hr)) return hr;
    *element = static_cast<char*>(array->pvData) + offset;
    return S_OK;
}

// For BSTR and interface arrays, `value` is the BSTR or interface pointer itself. For VARIANT and
// plain arrays it points to the value, and null is refused.
HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* indices, const void* value) noexcept {
    void* element = nullptr;
    HRESULT hr = SafeArrayPtrOfIndex(array, indices, &element);
    if (FAILED(hr)) return hr;
    if (array->fFeatures & FADF_BSTR) {
        const auto text = static_cast<BSTR>(const_cast<void*>(value));
        BSTR copy = nullptr;
        // The copy is made before the old string is freed, so an allocation failure leaves the
        // element unchanged. Copying by byte length keeps embedded NULs and odd lengths.
        if (text != nullptr) {
            copy =
                SysAllocStringByteLen(reinterpret_cast<const char*>(text), SysStringByteLen(text));
            if (copy == nullptr) return E_OUTOFMEMORY;
        }
        SysFreeString(*static_cast<BSTR*>(element));
        *static_cast<BSTR*>(element) = copy;
    } else if (array->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
        auto* object = static_cast<IUnknown*>(const_cast<void*>(value));
        // AddRef before Release keeps the object alive when it is stored over itself.
        if (object != nullptr) object->AddRef();
        if (IUnknown* old = *static_cast<IUnknown**>(element)) old->Release();
        *static_cast<IUnknown**>(element) = object;
    } else if (array->fFeatures & FADF_VARIANT) {
        if (value == nullptr) return E_INVALIDARG;
        hr = VariantCopy(static_cast<VARIANT*>(element), static_cast<const VARIANT*>(value));
        if (FAILED(hr)) return hr;
    } else {
        if (value == nullptr) return E_INVALIDARG;
        std::memcpy(element, value, array->cbElements);
    }
    return S_OK;
}

// `value` points to the destination. A BSTR or interface comes back as the caller's own copy or
// reference, which the caller must free or release.
HRESULT SafeArrayGetElement(SAFEARRAY* array, const LONG* indices, void* value) noexcept {
    if (value == nullptr) return E_INVALIDARG;
    void* element = nullptr;
    HRESULT hr = SafeArrayPtrOfIndex(array, indices, &element);
    if (FAILED(hr)) return hr;
    if (array->fFeatures & FADF_BSTR) {
        const BSTR text = *static_cast<BSTR*>(element);
        BSTR copy = nullptr;
        if (text != nullptr) {
            copy =
                SysAllocStringByteLen(reinterpret_cast<const char*>(text), SysStringByteLen(text));
            if (copy == nullptr) return E_OUTOFMEMORY;
        }
        *static_cast<BSTR*>(value) = copy;
    } else if (array->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
        IUnknown* object = *static_cast<IUnknown**>(element);
        if (object != nullptr) object->AddRef();
        *static_cast<IUnknown**>(value) = object;
    } else if (array->fFeatures & FADF_VARIANT) {
        hr = VariantCopy(static_cast<VARIANT*>(value), static_cast<const VARIANT*>(element));
        if (FAILED(hr)) return hr;
    } else {
        std::memcpy(value, element, array->cbElements);
    }
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* source, SAFEARRAY** copy) noexcept {
    if (copy == nullptr) return E_INVALIDARG;
    *copy = nullptr;
    if (source == nullptr) return S_OK;
    VARTYPE vt = VT_EMPTY;
    HRESULT hr = SafeArrayGetVartype(source, &vt);
    if (FAILED(hr)) return hr;
    // Up to eight bounds fit on the stack; deeper arrays use a heap buffer.
    SAFEARRAYBOUND stackBounds[8];
    SAFEARRAYBOUND* bounds =
        source->cDims <= 8
            ? stackBounds
            : static_cast<SAFEARRAYBOUND*>(std::malloc(source->cDims * sizeof(SAFEARRAYBOUND)));
    if (bounds == nullptr) return E_OUTOFMEMORY;
    // Bounds are put back in creation order because SafeArrayCreate reverses them again.
    for (USHORT d = 0; d < source->cDims; ++d) bounds[d] = source->rgsabound[source->cDims - 1 - d];
    SAFEARRAY* result = SafeArrayCreate(vt, source->cDims, bounds);
    if (bounds != stackBounds) std::free(bounds);
    if (result == nullptr) return E_OUTOFMEMORY;
    std::size_t count = 0;
    CountElements(source, count);
    const char* from = static_cast<const char*>(source->pvData);
    char* to = static_cast<char*>(result->pvData);
    // The loop stops at the first failure. Elements not yet reached are still zero from calloc, so
    // destroying the partial copy has nothing to release for them.
    for (std::size_t i = 0; i < count && SUCCEEDED(hr); ++i) {
        const void* s = from + i * source->cbElements;
        void* t = to + i * result->cbElements;
        if (result->fFeatures & FADF_BSTR) {
            const BSTR text = *static_cast<const BSTR*>(s);
            if (text != nullptr) {
                *static_cast<BSTR*>(t) = SysAllocStringByteLen(reinterpret_cast<const char*>(text),
                                                               SysStringByteLen(text));
                if (*static_cast<BSTR*>(t) == nullptr) hr = E_OUTOFMEMORY;
            }
        } else if (result->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
            IUnknown* object = *static_cast<IUnknown* const*>(s);
            if (object != nullptr) object->AddRef();
            *static_cast<IUnknown**>(t) = object;
        } else if (result->fFeatures & FADF_VARIANT) {
            hr = VariantCopy(static_cast<VARIANT*>(t), static_cast<const VARIANT*>(s));
        } else {
            std::memcpy(t, s, result->cbElements);
        }
    }
    if (FAILED(hr)) {
        SafeArrayDestroy(result);
        return hr;
    }
    *copy = result;
    return S_OK;
}

namespace comrt {
// Reads g_liveArrays: the number of arrays created and not yet destroyed.
long LiveSafeArrayCount() noexcept { return g_liveArrays.load(std::memory_order_relaxed); }
}  // namespace comrt
