// Stand-in for the maker's raw-image server: a format object, a factory, and
// images that hold `count` zeroed pixel buffers.

#include <limits>
#include <vector>

#include "platform/norwel_spectrum/raw_image.h"
#include "platform/norwel_spectrum/server_object.h"

namespace {

using ATL::CComMultiThreadModel;
using ATL::CComObject;
using ATL::CComObjectRootEx;
using ATL::CComPtr;
using ATL::IDispatchImpl;
using ATL::InterfaceList;
using NorwelSpectrumServer::GetObject;
using NorwelSpectrumServer::GetValue;
using NorwelSpectrumServer::MakeObject;

// Upper bound on the bytes of a single buffer (2^34, i.e. 16 GiB). CreateImage returns
// E_OUTOFMEMORY above it before it allocates anything; the limit applies to each of the `count`
// buffers, not to their sum.
constexpr std::uint64_t kMaxBufferBytes = std::uint64_t(1) << 34;

// Plain copy of the five format values. CreateImage fills one from the caller's format object and
// stores it in a new format object, so later changes to the caller's object do not reach the
// image.
struct Format {
    ULONG width = 0, height = 0, encoding = 0, bitsPerPixel = 0, property05 = 0;
};

// Holds format values with no checks of its own; any ULONG can be put. The ranges are enforced
// only when CreateImage reads the values.
class CRawImageFormat : public CComObjectRootEx<CComMultiThreadModel>,
                        public IDispatchImpl<IRawImageFormat> {
public:
    using ComInterfaces = InterfaceList<IRawImageFormat, IDispatch>;

// Expands to a getter and a setter per field: the getter returns E_POINTER for a null out pointer,
// and the setter stores the value as given and returns S_OK.
#define NORWEL_FORMAT_PROPERTY(Name, field)                                                        \
    HRESULT get_##Name(ULONG* v) override { return GetValue(v, format.field); }                    \
    HRESULT put_##Name(ULONG v) override {                                                         \
        format.field = v;                                                                          \
        return S_OK;                                                                               \
    }
    NORWEL_FORMAT_PROPERTY(Width, width)
    NORWEL_FORMAT_PROPERTY(Height, height)
    NORWEL_FORMAT_PROPERTY(Encoding, encoding)
    NORWEL_FORMAT_PROPERTY(BitsPerPixel, bitsPerPixel)
    NORWEL_FORMAT_PROPERTY(Property05, property05)
#undef NORWEL_FORMAT_PROPERTY

    Format format;
};

// Owns the pixel buffers of one image, all of the same size. The addresses handed out by GetBuffer
// point into memory owned here, so they stay usable only while this object is alive.
class CRawImageData : public CComObjectRootEx<CComMultiThreadModel>,
                      public IDispatchImpl<IRawImageData> {
public:
    using ComInterfaces = InterfaceList<IRawImageData, IDispatch>;

    // The count always lies between 1 and 64 for images from CreateImage, so the narrowing to LONG
    // cannot lose bits.
    HRESULT get_BufferCount(LONG* v) override { return GetValue(v, LONG(buffers.size())); }
    HRESULT get_BufferSize(LONGLONG* v) override { return GetValue(v, LONGLONG(bufferBytes)); }
    // Clears *address before the index check, so a caller that ignores the HRESULT sees null
    // rather than a stale pointer.
    HRESULT GetBuffer(LONG index, BYTE** address) override {
        if (address == nullptr) return E_POINTER;
        *address = nullptr;
        // Rejects negative indexes first, so the cast to size_t can never turn -1 into a huge
        // valid-looking index.
        if (index < 0 || size_t(index) >= buffers.size()) return E_INVALIDARG;
        *address = buffers[size_t(index)].get();
        return S_OK;
    }

    // Each entry is a zero-filled allocation from AllocateZeroed. At or above the map threshold it
    // is mapped memory, so untouched pages cost nothing until written.
    std::vector<NorwelSpectrumServer::ZeroedBytes> buffers;
    size_t bufferBytes = 0;
};

// Ties one format copy to one data object. Both are set by CreateImage before the image is handed
// out and are not replaced afterwards.
class CRawImage : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IRawImage2> {
public:
    using ComInterfaces = InterfaceList<IRawImage2, IDispatch>;

    // Returns the image's own format copy with an added reference. Putting values through it
    // changes what the getters report, but the buffers already allocated stay the same.
    HRESULT get_Format(IRawImageFormat** v) override {
        return GetObject<IRawImageFormat>(v, format);
    }
    HRESULT get_Data(IRawImageData** v) override { return GetObject<IRawImageData>(v, data); }

    // Kept as the concrete class so that CreateImage can assign its fields directly; GetObject
    // converts these to the interface pointers on the way out.
    CComPtr<CComObject<CRawImageFormat>> format;
    CComPtr<CComObject<CRawImageData>> data;
};

class CRawImageFactory : public CComObjectRootEx<CComMultiThreadModel>,
                         public IDispatchImpl<IRawImageFactory> {
public:
    using ComInterfaces = InterfaceList<IRawImageFactory, IDispatch>;

    // Reads and checks the format, sizes one buffer, then makes the three objects and allocates
    // `count` zeroed buffers. *image is set only on full success. On any failure the smart
    // pointers release whatever was built, and *image stays null.
    HRESULT CreateImage(IRawImageFormat* format, LONG count, IRawImage2** image) override {
        if (image == nullptr) return E_POINTER;
        *image = nullptr;
        if (format == nullptr) return E_POINTER;
        Format f;
        HRESULT hr;
        // Stops at the first getter that fails and returns its HRESULT unchanged; fields not yet
        // read keep their zero defaults, but they are never used.
        if (FAILED(hr = format->get_Width(&f.width)) ||
            FAILED(hr = format->get_Height(&f.height)) ||
            FAILED(hr = format->get_Encoding(&f.encoding)) ||
            FAILED(hr = format->get_BitsPerPixel(&f.bitsPerPixel)) ||
            FAILED(hr = format->get_Property05(&f.property05)))
            return hr;
        const bool bitsOk = f.bitsPerPixel == 8 || f.bitsPerPixel == 16 || f.bitsPerPixel == 32 ||
                            f.bitsPerPixel == 64;
        // Requires a non-empty size, whole-byte pixels, an encoding of 0 to 2 and 1 to 64 buffers;
        // anything else is E_INVALIDARG.
        if (f.width == 0 || f.height == 0 || !bitsOk || f.encoding > 2 || count < 1 || count > 64)
            return E_INVALIDARG;
        // Computed in 64 bits. For example, 2048 x 2048 at 16 bits per pixel is 2048*2048*2 =
        // 8,388,608 bytes per buffer.
        const std::uint64_t bytes = std::uint64_t(f.width) * f.height * (f.bitsPerPixel / 8);
        if (bytes > kMaxBufferBytes) return E_OUTOFMEMORY;

        CComPtr<CComObject<CRawImage>> created;
        CComPtr<CComObject<CRawImageFormat>> copy;
        CComPtr<CComObject<CRawImageData>> data;
        // The image, the format copy and the data object are each made with one reference held by
        // the local smart pointer.
        if (FAILED(hr = MakeObject(created)) || FAILED(hr = MakeObject(copy)) ||
            FAILED(hr = MakeObject(data)))
            return hr;
        copy->format = f;
        try {
            // Allocates one buffer at a time. A null result (mapping or calloc failure) and a
            // std::bad_alloc from growing the vector both end as E_OUTOFMEMORY; buffers already
            // allocated are freed with the data object.
            for (LONG i = 0; i < count; ++i) {
                data->buffers.push_back(NorwelSpectrumServer::AllocateZeroed(size_t(bytes)));
                if (!data->buffers.back()) return E_OUTOFMEMORY;
            }
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        // Set only after every buffer exists, so get_BufferSize and the buffers always agree.
        data->bufferBytes = size_t(bytes);
        created->format = copy;
        created->data = data;
        *image = created.Detach();
        return S_OK;
    }
};

// Namespace-scope constants pairing each class id with the creator of its object, built during
// static initialization; images themselves have no class id here and come only from CreateImage.
const ComClassRegistration kFormat{CLSID_RawImageFormat, &ATL::CreateComObject<CRawImageFormat>};
const ComClassRegistration kFactory{CLSID_RawImageFactory, &ATL::CreateComObject<CRawImageFactory>};

}  // namespace
