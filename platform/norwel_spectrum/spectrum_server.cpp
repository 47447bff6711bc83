// Stand-in for the maker's spectrum server: spectrum images that hold their
// values compactly (only the runs of non-zero values), blocks read from and
// written back into them, spectrum information and the EDX and EELS
// acquisition information.  Every argument is checked; a rectangle, range or
// block that does not fit is E_INVALIDARG.

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include "platform/norwel_spectrum/compact_spectrum_store.h"
#include "platform/norwel_spectrum/server_object.h"
#include "platform/norwel_spectrum/spectrum_image_rows.h"
#include "platform/norwel_spectrum/spectrum_lib.h"

namespace SpectrumLib {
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

// Far beyond any real map; refusing it early keeps an absurd request from
// reaching the allocator.
constexpr std::uint64_t kMaxImageBytes = std::uint64_t(1) << 38;

// Bytes per value of an encoding. CreateSpectrumImage treats a result of 0 as an unknown encoding
// and rejects it; UInt32 and Float share 4 bytes.
size_t ElementSize(SpectrumEncoding e) {
    switch (e) {
    case SpectrumEncoding_UInt8:
        return 1;
    case SpectrumEncoding_UInt16:
        return 2;
    case SpectrumEncoding_UInt32:
    case SpectrumEncoding_Float:
        return 4;
    case SpectrumEncoding_Double:
        return 8;
    }
    // Reached for any int32 outside the five enumerators, since the enum's underlying type can
    // hold such values.
    return 0;
}

// Makes a new ISize2DInt on every call, so each caller owns an independent object. If a put fails,
// the smart pointer releases the partial object and *out stays null.
HRESULT MakeSize(int width, int height, ISize2DInt** out) noexcept {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    CComPtr<ISize2DInt> size;
    HRESULT hr = size.CoCreateInstance(CLSID_Size2DInt);
    if (SUCCEEDED(hr)) hr = size->put_Width(width);
    if (SUCCEEDED(hr)) hr = size->put_Height(height);
    if (SUCCEEDED(hr)) *out = size.Detach();
    return hr;
}

// ---------------------------------------------------------------- acquisition info

template <class I>
class AcquisitionInfoImpl : public IDispatchImpl<I> {
public:
    // The six base quantities live in q_ in order A to F; any double is accepted, and all start at
    // 0.
    HRESULT get_QuantityA(double* v) override { return GetValue(v, q_[0]); }
    HRESULT put_QuantityA(double v) override { return Put(0, v); }
    HRESULT get_QuantityB(double* v) override { return GetValue(v, q_[1]); }
    HRESULT put_QuantityB(double v) override { return Put(1, v); }
    HRESULT get_QuantityC(double* v) override { return GetValue(v, q_[2]); }
    HRESULT put_QuantityC(double v) override { return Put(2, v); }
    HRESULT get_QuantityD(double* v) override { return GetValue(v, q_[3]); }
    HRESULT put_QuantityD(double v) override { return Put(3, v); }
    HRESULT get_QuantityE(double* v) override { return GetValue(v, q_[4]); }
    HRESULT put_QuantityE(double v) override { return Put(4, v); }
    HRESULT get_QuantityF(double* v) override { return GetValue(v, q_[5]); }
    HRESULT put_QuantityF(double v) override { return Put(5, v); }
    HRESULT get_SampleHolder(SampleHolder* v) override { return GetValue(v, holder_); }
    HRESULT put_SampleHolder(SampleHolder v) override {
        // Compares against the first and last enumerator; this relies on SampleHolder having no
        // gaps. On rejection the stored holder is unchanged.
        if (v < SampleHolder_Default || v > SampleHolder_Brisca) return E_INVALIDARG;
        holder_ = v;
        return S_OK;
    }

protected:
    // Protected and non-virtual: objects are destroyed only as the most-derived COM class, never
    // through this base.
    ~AcquisitionInfoImpl() = default;

private:
    // k is always one of the fixed indexes 0 to 5 passed by the setters above; the index is not
    // checked here.
    HRESULT Put(int k, double v) {
        q_[k] = v;
        return S_OK;
    }
    double q_[6]{};
    SampleHolder holder_ = SampleHolder_Default;
};

// Builds a new zero-based VT_R8 vector that the caller owns. An empty list gives an array with
// zero elements, not a null pointer.
HRESULT ArrayFromValues(const std::vector<double>& values, SAFEARRAY** out) noexcept {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // SafeArrayCreateVector takes a ULONG count, so a longer list would be truncated; it is
    // refused instead.
    if (values.size() > std::numeric_limits<ULONG>::max()) return E_OUTOFMEMORY;
    SAFEARRAY* array = SafeArrayCreateVector(VT_R8, 0, ULONG(values.size()));
    if (array == nullptr) return E_OUTOFMEMORY;
    void* data = nullptr;
    // Destroys the new array before failing so it does not leak.
    if (FAILED(SafeArrayAccessData(array, &data))) {
        SafeArrayDestroy(array);
        return E_UNEXPECTED;
    }
    // Skips memcpy for an empty list, whose data() may be null.
    if (!values.empty()) std::memcpy(data, values.data(), values.size() * sizeof(double));
    SafeArrayUnaccessData(array);
    *out = array;
    return S_OK;
}

// A null array is an empty list; anything but one dimension of VT_R8 is refused.
HRESULT ValuesFromArray(SAFEARRAY* array, std::vector<double>& out) noexcept {
    // A null array clears the stored list and succeeds.
    if (array == nullptr) {
        out.clear();
        return S_OK;
    }
    VARTYPE vt = VT_EMPTY;
    // Only the dimension count and element type are checked; the lower bound is ignored.
    if (SafeArrayGetDim(array) != 1 || FAILED(SafeArrayGetVartype(array, &vt)) || vt != VT_R8)
        return E_INVALIDARG;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) return E_UNEXPECTED;
    // Copies cElements doubles starting at the data pointer, which is the first element whatever
    // the lower bound is.
    const ULONG n = array->rgsabound[0].cElements;
    // assign may throw std::bad_alloc. The function is noexcept, so the exception is caught here,
    // and the array is unlocked before returning so every SafeArrayAccessData is paired with an
    // unaccess.
    try {
        out.assign(static_cast<const double*>(data), static_cast<const double*>(data) + n);
    } catch (...) {
        SafeArrayUnaccessData(array);
        return E_OUTOFMEMORY;
    }
    SafeArrayUnaccessData(array);
    return S_OK;
}

// Answers through three interfaces. The base quantities and the sample holder come from
// AcquisitionInfoImpl; the EDX doubles, counts, arrays, detector size and preset are stored below.
class CEdxSpectrumAcquisitionInfo : public CComObjectRootEx<CComMultiThreadModel>,
                                    public AcquisitionInfoImpl<IEdxSpectrumAcquisitionInfo> {
public:
    using ComInterfaces =
        InterfaceList<IEdxSpectrumAcquisitionInfo, ISpectrumAcquisitionInfo, IDispatch>;

// Each expansion is a getter (E_POINTER on null) and a setter that stores any double.
#define NORWEL_EDX_DOUBLE(Name, field)                                                             \
    HRESULT get_##Name(double* v) override { return GetValue(v, field); }                          \
    HRESULT put_##Name(double v) override {                                                        \
        field = v;                                                                                 \
        return S_OK;                                                                               \
    }
    NORWEL_EDX_DOUBLE(AcquisitionTime, acquisitionTime_)
    NORWEL_EDX_DOUBLE(EdxQuantityA, quantityA_)
    NORWEL_EDX_DOUBLE(EdxQuantityB, quantityB_)
    NORWEL_EDX_DOUBLE(EdxQuantityC, quantityC_)
    NORWEL_EDX_DOUBLE(Property14, property14_)
    NORWEL_EDX_DOUBLE(Property16, property16_)
    NORWEL_EDX_DOUBLE(Property18, property18_)
    NORWEL_EDX_DOUBLE(FamilyConstantC, familyConstantC_)
    NORWEL_EDX_DOUBLE(DistanceToSample, distance_)
    NORWEL_EDX_DOUBLE(ResolutionSigma, sigma_)
#undef NORWEL_EDX_DOUBLE

#define NORWEL_EDX_ARRAY(Name, field)                                                              \
    HRESULT get_##Name(SAFEARRAY** v) override { return ArrayFromValues(field, v); }               \
    HRESULT put_##Name(SAFEARRAY* v) override { return ValuesFromArray(v, field); }
    NORWEL_EDX_ARRAY(Azimuths, azimuths_)
    NORWEL_EDX_ARRAY(Elevations, elevations_)
    NORWEL_EDX_ARRAY(IncidentAngles, incidentAngles_)
    NORWEL_EDX_ARRAY(DetectorQuantitiesC, quantitiesC_)
#undef NORWEL_EDX_ARRAY

    HRESULT get_InputCount(LONGLONG* v) override { return GetValue(v, inputCount_); }
    // Both counts are stored as given; negative values are not refused.
    HRESULT put_InputCount(LONGLONG v) override {
        inputCount_ = v;
        return S_OK;
    }
    HRESULT get_OutputCount(LONGLONG* v) override { return GetValue(v, outputCount_); }
    HRESULT put_OutputCount(LONGLONG v) override {
        outputCount_ = v;
        return S_OK;
    }
    // Until one is set, a size of 0 x 0.
    HRESULT get_DetectorSize(ISize2DFloat** v) override {
        if (v == nullptr) return E_POINTER;
        // With no size stored, each call makes a new Size2DFloat and does not keep it, so
        // successive calls return different objects that all read 0 x 0.
        if (size_ == nullptr) {
            *v = nullptr;
            return ::CoCreateInstance(CLSID_Size2DFloat, nullptr, CLSCTX_ALL,
                                      uuidof<ISize2DFloat>(), reinterpret_cast<void**>(v));
        }
        return GetObject(v, size_.p);
    }
    HRESULT put_DetectorSize(ISize2DFloat* v) override {
        // Holds the caller's object by reference. A null pointer brings back the default behaviour
        // of the getter.
        size_ = v;
        return S_OK;
    }
    HRESULT get_Preset(SpectrumEdxDetectorPreset* v) override { return GetValue(v, preset_); }
    HRESULT put_Preset(SpectrumEdxDetectorPreset v) override {
        // Relies on the preset enum being gapless from Unset to _6 (0 to 5).
        if (v < SpectrumEdxDetectorPreset_Unset || v > SpectrumEdxDetectorPreset_6)
            return E_INVALIDARG;
        preset_ = v;
        return S_OK;
    }

private:
    double acquisitionTime_ = 0, quantityA_ = 0, quantityB_ = 0, quantityC_ = 0;
    double property14_ = 0, property16_ = 0, property18_ = 0;
    double familyConstantC_ = 0, distance_ = 0, sigma_ = 0;
    LONGLONG inputCount_ = 0, outputCount_ = 0;
    std::vector<double> azimuths_, elevations_, incidentAngles_, quantitiesC_;
    CComPtr<ISize2DFloat> size_;
    SpectrumEdxDetectorPreset preset_ = SpectrumEdxDetectorPreset_Unset;
};

// Adds the EELS detector type and three doubles to the shared base quantities.
class CEelsSpectrumAcquisitionInfo : public CComObjectRootEx<CComMultiThreadModel>,
                                     public AcquisitionInfoImpl<IEelsSpectrumAcquisitionInfo> {
public:
    using ComInterfaces =
        InterfaceList<IEelsSpectrumAcquisitionInfo, ISpectrumAcquisitionInfo, IDispatch>;

    HRESULT get_DetectorType(SpectrumEELSDetectorType* v) override { return GetValue(v, type_); }
    HRESULT put_DetectorType(SpectrumEELSDetectorType v) override {
        if (v < SpectrumEELSDetectorType_0 || v > SpectrumEELSDetectorType_2) return E_INVALIDARG;
        type_ = v;
        return S_OK;
    }
    HRESULT get_EelsQuantityA(double* v) override { return GetValue(v, a_); }
    HRESULT put_EelsQuantityA(double v) override {
        a_ = v;
        return S_OK;
    }
    HRESULT get_EelsQuantityC(double* v) override { return GetValue(v, c_); }
    HRESULT put_EelsQuantityC(double v) override {
        c_ = v;
        return S_OK;
    }
    HRESULT get_EelsQuantityB(double* v) override { return GetValue(v, b_); }
    HRESULT put_EelsQuantityB(double v) override {
        b_ = v;
        return S_OK;
    }

private:
    SpectrumEELSDetectorType type_ = SpectrumEELSDetectorType_0;
    double a_ = 0, b_ = 0, c_ = 0;
};

// ---------------------------------------------------------------- spectrum information

class CSpectrumInfo : public CComObjectRootEx<CComMultiThreadModel>,
                      public IDispatchImpl<ISpectrumInfo> {
public:
    using ComInterfaces = InterfaceList<ISpectrumInfo, IDispatch>;

    // Fields are public because CreateSpectrumInfo writes them directly; after creation nothing
    // changes them.
    HRESULT get_Dispersion(double* v) override { return GetValue(v, dispersion); }
    HRESULT get_Offset(double* v) override { return GetValue(v, offset); }
    HRESULT get_EndEnergy(double* v) override { return GetValue(v, endEnergy); }
    HRESULT get_AcquisitionInfo(ISpectrumAcquisitionInfo** v) override {
        // Null with S_OK when the info was created without acquisition info.
        return GetObject(v, acquisition.p);
    }

    double dispersion = 0, offset = 0, endEnergy = 0;
    CComPtr<ISpectrumAcquisitionInfo> acquisition;
};

class CSpectrumInfoFactory : public CComObjectRootEx<CComMultiThreadModel>,
                             public IDispatchImpl<ISpectrumInfoFactory> {
public:
    using ComInterfaces = InterfaceList<ISpectrumInfoFactory, IDispatch>;

    // Any values are accepted. Acquisition info is held by reference, not copied, and the caller
    // receives the one reference made by MakeObject.
    HRESULT CreateSpectrumInfo(double dispersion, double offset, double endEnergy,
                               ISpectrumAcquisitionInfo* acquisition,
                               ISpectrumInfo** info) override {
        if (info == nullptr) return E_POINTER;
        *info = nullptr;
        CComPtr<CComObject<CSpectrumInfo>> created;
        const HRESULT hr = MakeObject(created);
        if (FAILED(hr)) return hr;
        created->dispersion = dispersion;
        created->offset = offset;
        created->endEnergy = endEnergy;
        created->acquisition = acquisition;
        *info = created.Detach();
        return S_OK;
    }
};

// ---------------------------------------------------------------- blocks

class CSpectrumData : public CComObjectRootEx<CComMultiThreadModel>,
                      public IDispatchImpl<ISpectrumData> {
public:
    using ComInterfaces = InterfaceList<ISpectrumData, IDispatch>;

    HRESULT get_Size(LONGLONG* v) override { return GetValue(v, LONGLONG(size)); }
    HRESULT GetBuffer(LONG index, BYTE** address) override {
        if (address == nullptr) return E_POINTER;
        *address = nullptr;
        // A data object holds exactly one buffer, so any index but 0 is E_INVALIDARG.
        if (index != 0) return E_INVALIDARG;
        *address = bytes.get();
        return S_OK;
    }

    // Memory from AllocateBlock; its deleter frees it by munmap or free according to how it was
    // obtained.
    NorwelSpectrumServer::ZeroedBytes bytes;
    // The requested byte count; a zero-byte block still gets a 1-byte allocation, so the address
    // is not null.
    size_t size = 0;
};

// Encoding, bin count and scan size of an image or block. For example, 100 x 50 pixels of 4096
// Float bins gives PixelBytes 16,384 and Bytes 5,000 * 16,384 = 81,920,000.
struct Shape {
    SpectrumEncoding encoding = SpectrumEncoding_UInt8;
    LONG bins = 0;
    int width = 0;
    int height = 0;

    size_t PixelBytes() const { return size_t(bins) * ElementSize(encoding); }
    // Images are limited to 2^38 bytes at creation and blocks are subsets of an image, so this
    // product stays within a 64-bit size_t.
    size_t Bytes() const { return size_t(width) * size_t(height) * PixelBytes(); }
};

// A block owns a copy of a region's values; it is not tied to the image it came from, and changes
// to its buffer affect the image only through WriteBlock.
class CSpectrumImageBlock : public CComObjectRootEx<CComMultiThreadModel>,
                            public IDispatchImpl<ISpectrumImageBlock> {
public:
    using ComInterfaces = InterfaceList<ISpectrumImageBlock, IDispatch>;

    HRESULT get_Encoding(SpectrumEncoding* v) override { return GetValue(v, shape.encoding); }
    HRESULT get_BinCount(LONG* v) override { return GetValue(v, shape.bins); }
    // A new size object per call, as with the image.
    HRESULT get_ScanSize(ISize2DInt** v) override { return MakeSize(shape.width, shape.height, v); }
    HRESULT get_SpectrumInfo(ISpectrumInfo** v) override { return GetObject(v, info.p); }
    HRESULT get_Data(ISpectrumData** v) override { return GetObject<ISpectrumData>(v, data); }

    Shape shape;
    CComPtr<ISpectrumInfo> info;
    CComPtr<CComObject<CSpectrumData>> data;
};

// ---------------------------------------------------------------- images

struct Region {
    // left, top and begin are inclusive; right, bottom and end are exclusive, so Width, Height and
    // Bins can be 0.
    int left = 0, top = 0, right = 0, bottom = 0, begin = 0, end = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    int Bins() const { return end - begin; }
    // Casts to unsigned; ReadRegion has already made every field non-negative and within the
    // image.
    NorwelSpectrumServer::ValueRegion Values() const {
        return {std::uint32_t(left),   std::uint32_t(top),   std::uint32_t(right),
                std::uint32_t(bottom), std::uint32_t(begin), std::uint32_t(end)};
    }
};

// Reads take the values lock shared, writes exclusive; the stream's position
// has a lock of its own, so any thread may use any operation.
class CSpectrumImage : public CComObjectRootEx<CComMultiThreadModel>,
                       public IDispatchImpl<ISpectrumImage>,
                       public ISequentialStream,
                       public ISpectrumImageRows {
public:
    using ComInterfaces =
        InterfaceList<ISpectrumImage, IDispatch, ISequentialStream, ISpectrumImageRows>;

    // Shape, info and store are set once by the factory before the image is handed out, so these
    // getters need no lock.
    HRESULT get_Encoding(SpectrumEncoding* v) override { return GetValue(v, shape.encoding); }
    HRESULT get_BinCount(LONG* v) override { return GetValue(v, shape.bins); }
    HRESULT get_ScanSize(ISize2DInt** v) override { return MakeSize(shape.width, shape.height, v); }
    HRESULT get_SpectrumInfo(ISpectrumInfo** v) override { return GetObject(v, info.p); }
    HRESULT get_DataSize(LONGLONG* v) override { return GetValue(v, LONGLONG(shape.Bytes())); }

    // Checks the region, then makes the block and allocates its buffer outside any lock. Only the
    // copy from the store holds the shared lock, so a slow allocation does not hold up writers.
    HRESULT ReadBlock(IRectangleInt* area, IRangeInt* bins, ISpectrumImageBlock** block) override {
        if (block == nullptr) return E_POINTER;
        *block = nullptr;
        Region r;
        HRESULT hr = ReadRegion(area, bins, r);
        if (FAILED(hr)) return hr;
        CComPtr<CComObject<CSpectrumImageBlock>> created;
        CComPtr<CComObject<CSpectrumData>> data;
        if (FAILED(hr = MakeObject(created)) || FAILED(hr = MakeObject(data))) return hr;
        // The block takes the image's encoding and the region's extent. For example, columns 10 to
        // 20, rows 0 to 5 and bins 100 to 200 give a 10 x 5 block of 100 bins.
        created->shape = Shape{shape.encoding, r.Bins(), r.Width(), r.Height()};
        created->info = info;
        data->size = created->shape.Bytes();
        bool zeroed = false;
        // AllocateBlock reports whether the memory already reads as zero; that flag is passed on
        // to the store's Read.
        data->bytes = NorwelSpectrumServer::AllocateBlock(data->size, zeroed);
        if (!data->bytes) return E_OUTOFMEMORY;
        created->data = data;
        {
            // Shared lock, so any number of block reads, stream reads and row reads run together;
            // only writes and row replacements exclude them.
            std::shared_lock lock(valuesLock_);
            store->Read(r.Values(), data->bytes.get(), zeroed);
        }
        *block = created.Detach();
        return S_OK;
    }

    // The block may come from any implementation, so every property is read through its interface
    // and checked against the region.
    HRESULT WriteBlock(IRectangleInt* area, IRangeInt* bins, ISpectrumImageBlock* block) override {
        if (block == nullptr) return E_POINTER;
        Region r;
        HRESULT hr = ReadRegion(area, bins, r);
        if (FAILED(hr)) return hr;
        SpectrumEncoding encoding;
        LONG blockBins = 0;
        CComPtr<ISize2DInt> size;
        CComPtr<ISpectrumData> data;
        int width = 0, height = 0;
        LONGLONG bytes = 0;
        BYTE* address = nullptr;
        // A getter that succeeds but yields a null size or data object leaves hr successful, so
        // the result is E_INVALIDARG instead.
        if (FAILED(hr = block->get_Encoding(&encoding)) ||
            FAILED(hr = block->get_BinCount(&blockBins)) ||
            FAILED(hr = block->get_ScanSize(&size)) || size == nullptr ||
            FAILED(hr = size->get_Width(&width)) || FAILED(hr = size->get_Height(&height)) ||
            FAILED(hr = block->get_Data(&data)) || data == nullptr ||
            FAILED(hr = data->get_Size(&bytes)) || FAILED(hr = data->GetBuffer(0, &address)))
            return FAILED(hr) ? hr : E_INVALIDARG;
        const Shape given{encoding, blockBins, width, height};
        // The block must match the region exactly. For example, a 10 x 5 region of 100 UInt16 bins
        // needs bytes == 10 * 5 * 100 * 2 = 10,000; a null address is allowed only for an empty
        // block.
        if (encoding != shape.encoding || blockBins != r.Bins() || width != r.Width() ||
            height != r.Height() || bytes < 0 || size_t(bytes) != given.Bytes() ||
            (address == nullptr && bytes != 0))
            return E_INVALIDARG;
        // The exclusive lock waits for all readers. If the store throws std::bad_alloc, the lock
        // is released during unwinding and the call returns E_OUTOFMEMORY.
        try {
            std::unique_lock lock(valuesLock_);
            store->Write(r.Values(), address);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    // ISequentialStream: the values, pixel after pixel, decoded straight into
    // the caller's buffer.
    HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
        // *read is zeroed first, so it is valid on every return path.
        if (read != nullptr) *read = 0;
        if (buffer == nullptr && size != 0) return E_POINTER;
        std::lock_guard position(streamLock_);
        // position_ never exceeds shape.Bytes(), so the difference cannot wrap. For example, with
        // 10,000 bytes in total, position 9,000 and size 4,096, n is 1,000.
        const size_t n = std::min<uint64_t>(size, shape.Bytes() - position_);
        if (n != 0) {
            // The stream lock is taken before the values lock; any code that takes both must keep
            // that order.
            std::shared_lock lock(valuesLock_);
            store->ReadBytes(position_, static_cast<std::uint8_t*>(buffer), n);
        }
        position_ += n;
        if (read != nullptr) *read = ULONG(n);
        // S_FALSE means fewer bytes than asked because the end was reached; after the end every
        // non-empty read returns 0 bytes with S_FALSE, and a zero-size read returns S_OK.
        return n == size ? S_OK : S_FALSE;
    }
    // The stream is read-only; values change only through WriteBlock and ReplaceRow.
    HRESULT Write(const void*, ULONG, ULONG* written) override {
        if (written != nullptr) *written = 0;
        return E_NOTIMPL;
    }

    // ISpectrumImageRows
    HRESULT CanReplaceRows() override { return store->RowsPerBand() == 1 ? S_OK : S_FALSE; }
    // Checks run in this order: null band, store layout, then row range; the band is handed to the
    // store only under the exclusive lock.
    HRESULT ReplaceRow(LONG row, NorwelSpectrumServer::CompactBand* values) override {
        if (values == nullptr) return E_POINTER;
        if (store->RowsPerBand() != 1) return E_NOTIMPL;
        if (row < 0 || row >= shape.height) return E_INVALIDARG;
        std::unique_lock lock(valuesLock_);
        return store->ReplaceBand(size_t(row), std::move(*values)) ? S_OK : E_INVALIDARG;
    }

    // Works from explicit offsets, not position_, and takes no stream lock, so reading rows
    // neither moves nor waits for the stream. For example, width 100 and 16,384 bytes per pixel
    // give 1,638,400 bytes per row, so rows 2 to 4 start at byte 3,276,800.
    HRESULT ReadRows(LONG top, LONG bottom, BYTE* buffer) override {
        if (top < 0 || top > bottom || bottom > shape.height) return E_INVALIDARG;
        const std::uint64_t rowBytes = std::uint64_t(shape.width) * shape.PixelBytes();
        const std::uint64_t bytes = std::uint64_t(bottom - top) * rowBytes;
        // An empty range succeeds without looking at buffer, which may then be null.
        if (bytes == 0) return S_OK;
        if (buffer == nullptr) return E_POINTER;
        std::shared_lock lock(valuesLock_);
        store->ReadBytes(std::uint64_t(top) * rowBytes, buffer, std::size_t(bytes));
        return S_OK;
    }

    // Public so the factory can fill them; after creation they are only read.
    Shape shape;
    CComPtr<ISpectrumInfo> info;
    // The image is the store's sole owner; the store lives exactly as long as the image.
    std::unique_ptr<NorwelSpectrumServer::CompactSpectrumStore> store;

private:
    // Reads all six bounds, then requires 0 <= left <= right <= width, the same for rows against
    // height and for bins against the bin count. For example, right 20 on an image 20 wide passes,
    // but 21 is E_INVALIDARG.
    HRESULT ReadRegion(IRectangleInt* area, IRangeInt* bins, Region& r) const {
        if (area == nullptr || bins == nullptr) return E_POINTER;
        HRESULT hr;
        if (FAILED(hr = area->get_Left(&r.left)) || FAILED(hr = area->get_Top(&r.top)) ||
            FAILED(hr = area->get_Right(&r.right)) || FAILED(hr = area->get_Bottom(&r.bottom)) ||
            FAILED(hr = bins->get_Begin(&r.begin)) || FAILED(hr = bins->get_End(&r.end)))
            return hr;
        const bool inside = 0 <= r.left && r.left <= r.right && r.right <= shape.width &&
                            0 <= r.top && r.top <= r.bottom && r.bottom <= shape.height &&
                            0 <= r.begin && r.begin <= r.end && r.end <= shape.bins;
        return inside ? S_OK : E_INVALIDARG;
    }

    // Guards the store's contents: shared for reads, exclusive for WriteBlock and ReplaceRow.
    mutable std::shared_mutex valuesLock_;
    std::mutex streamLock_;
    // Guarded by streamLock_. It only moves forward, from 0 up to shape.Bytes(); ISequentialStream
    // has no seek, so an image's stream can be read through once.
    uint64_t position_ = 0;
};

class CSpectrumImageFactory : public CComObjectRootEx<CComMultiThreadModel>,
                              public IDispatchImpl<ISpectrumImageFactory> {
public:
    using ComInterfaces = InterfaceList<ISpectrumImageFactory, IDispatch>;

    // Reads the scan size, checks every argument, bounds the total size, then builds the store.
    // *image is set only when all of that succeeds.
    HRESULT CreateSpectrumImage(SpectrumEncoding encoding, LONG binCount, ISize2DInt* size,
                                ISpectrumInfo* info, LONG flags, ISpectrumImage** image) override {
        if (image == nullptr) return E_POINTER;
        *image = nullptr;
        if (size == nullptr || info == nullptr) return E_POINTER;
        int width = 0, height = 0;
        HRESULT hr;
        if (FAILED(hr = size->get_Width(&width)) || FAILED(hr = size->get_Height(&height)))
            return hr;
        // Every argument is checked before any allocation: a known encoding, at least one bin, a
        // non-empty scan and flags 0.
        if (ElementSize(encoding) == 0 || binCount < 1 || width < 1 || height < 1 || flags != 0)
            return E_INVALIDARG;
        const Shape shape{encoding, binCount, width, height};
        // Computed in double so that even huge widths, heights and bin counts cannot overflow an
        // integer product; the limit is 2^38 bytes.
        if (double(width) * double(height) * double(shape.PixelBytes()) > double(kMaxImageBytes))
            return E_OUTOFMEMORY;
        CComPtr<CComObject<CSpectrumImage>> created;
        if (FAILED(hr = MakeObject(created))) return hr;
        try {
            // The store is sized by element width, bins, width and height, all positive here.
            // std::bad_alloc becomes E_OUTOFMEMORY, and the half-built image is released by its
            // smart pointer.
            created->store = std::make_unique<NorwelSpectrumServer::CompactSpectrumStore>(
                ElementSize(encoding), std::uint32_t(binCount), std::uint32_t(width),
                std::uint32_t(height));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        created->shape = shape;
        created->info = info;
        *image = created.Detach();
        return S_OK;
    }
};

// Each constant pairs a class id with the creator of its class and is constructed during static
// initialization; these four are the only classes here made by class id.
const ComClassRegistration kImageFactory{CLSID_SpectrumImageFactory,
                                         &ATL::CreateComObject<CSpectrumImageFactory>};
const ComClassRegistration kInfoFactory{CLSID_SpectrumInfoFactory,
                                        &ATL::CreateComObject<CSpectrumInfoFactory>};
const ComClassRegistration kEdx{CLSID_EdxSpectrumAcquisitionInfo,
                                &ATL::CreateComObject<CEdxSpectrumAcquisitionInfo>};
const ComClassRegistration kEels{CLSID_EelsSpectrumAcquisitionInfo,
                                 &ATL::CreateComObject<CEelsSpectrumAcquisitionInfo>};

}  // namespace
}  // namespace SpectrumLib
