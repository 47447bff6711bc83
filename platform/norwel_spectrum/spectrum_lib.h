/*
 * Declares the COM interfaces of the spectrum server and the class ids that create its objects. A
 * factory makes an ISpectrumInfo around an acquisition-info object, and the image factory then
 * builds an ISpectrumImage from that info. The image reads and writes rectangular regions as
 * ISpectrumImageBlock objects, whose values sit in one ISpectrumData buffer. Each interface's
 * methods are declared in vtable order, so reordering or inserting a method changes the binary
 * layout every caller depends on. The destructors are protected, so objects are released through
 * IUnknown rather than deleted through these pointers.
 */
#pragma once
// Interfaces and class ids of the maker's spectrum server: spectrum images
// with their blocks and data objects, spectrum information, and the EDX and
// EELS acquisition information.  Properties are a getter then a setter, in
// interface order; getters hand out objects and arrays the caller owns,
// setters copy what they are given (objects are held by reference).

#include "platform/com/com.h"
#include "platform/norwel_metadata/norwel_com_types_lib.h"
#include "platform/norwel_spectrum/spectrum_enums.h"

namespace SpectrumLib {

// Shared base of the EDX and EELS acquisition info. In the spectrum server, the six quantities
// accept any double. put_SampleHolder returns E_INVALIDARG outside Default to Brisca and keeps the
// old value.
struct ISpectrumAcquisitionInfo : IDispatch {
    NORWEL_INTERFACE_ID(ISpectrumAcquisitionInfo, "4BBE288A-DB25-4EA7-9F21-966330D6351F");
    virtual HRESULT get_QuantityA(double* value) = 0;
    virtual HRESULT put_QuantityA(double value) = 0;
    virtual HRESULT get_QuantityB(double* value) = 0;
    virtual HRESULT put_QuantityB(double value) = 0;
    virtual HRESULT get_QuantityC(double* value) = 0;
    virtual HRESULT put_QuantityC(double value) = 0;
    virtual HRESULT get_QuantityD(double* value) = 0;
    virtual HRESULT put_QuantityD(double value) = 0;
    virtual HRESULT get_QuantityE(double* value) = 0;
    virtual HRESULT put_QuantityE(double value) = 0;
    virtual HRESULT get_QuantityF(double* value) = 0;
    virtual HRESULT put_QuantityF(double value) = 0;
    virtual HRESULT get_SampleHolder(SampleHolder* value) = 0;
    virtual HRESULT put_SampleHolder(SampleHolder value) = 0;

protected:
    ~ISpectrumAcquisitionInfo() = default;
};

// Arrays are one-dimensional VT_R8 SAFEARRAYs with one element per detector.
struct IEdxSpectrumAcquisitionInfo : ISpectrumAcquisitionInfo {
    // The trailing numbers label each property's position after the seven of the base interface.
    // They show order only; nothing reads them.
    NORWEL_INTERFACE_ID(IEdxSpectrumAcquisitionInfo, "09CCA81E-0E2E-4281-8C37-B290874D9C48");
    virtual HRESULT get_AcquisitionTime(double* value) = 0;  // 8
    virtual HRESULT put_AcquisitionTime(double value) = 0;
    virtual HRESULT get_EdxQuantityA(double* value) = 0;  // 9
    virtual HRESULT put_EdxQuantityA(double value) = 0;
    virtual HRESULT get_EdxQuantityB(double* value) = 0;  // 10
    virtual HRESULT put_EdxQuantityB(double value) = 0;
    virtual HRESULT get_EdxQuantityC(double* value) = 0;  // 11
    virtual HRESULT put_EdxQuantityC(double value) = 0;
    virtual HRESULT get_InputCount(LONGLONG* value) = 0;  // 12
    virtual HRESULT put_InputCount(LONGLONG value) = 0;
    virtual HRESULT get_OutputCount(LONGLONG* value) = 0;  // 13
    virtual HRESULT put_OutputCount(LONGLONG value) = 0;
    virtual HRESULT get_Property14(double* value) = 0;  // 14
    virtual HRESULT put_Property14(double value) = 0;
    // The getter returns a new array the caller must destroy. The server's setter copies the
    // elements, treats a null array as an empty list and refuses anything but one VT_R8 dimension
    // with E_INVALIDARG.
    virtual HRESULT get_Azimuths(SAFEARRAY** values) = 0;  // 15
    virtual HRESULT put_Azimuths(SAFEARRAY* values) = 0;
    virtual HRESULT get_Property16(double* value) = 0;  // 16
    virtual HRESULT put_Property16(double value) = 0;
    virtual HRESULT get_Elevations(SAFEARRAY** values) = 0;  // 17
    virtual HRESULT put_Elevations(SAFEARRAY* values) = 0;
    virtual HRESULT get_Property18(double* value) = 0;  // 18
    virtual HRESULT put_Property18(double value) = 0;
    virtual HRESULT get_IncidentAngles(SAFEARRAY** values) = 0;  // 19
    virtual HRESULT put_IncidentAngles(SAFEARRAY* values) = 0;
    // In the server, the getter creates a new 0 x 0 size on each call until one is set. After a
    // put, it returns that same object, which is held by reference, so later edits to it show
    // through.
    virtual HRESULT get_DetectorSize(ISize2DFloat** value) = 0;  // 20
    virtual HRESULT put_DetectorSize(ISize2DFloat* value) = 0;
    virtual HRESULT get_FamilyConstantC(double* value) = 0;  // 21
    virtual HRESULT put_FamilyConstantC(double value) = 0;
    virtual HRESULT get_DistanceToSample(double* value) = 0;  // 22
    virtual HRESULT put_DistanceToSample(double value) = 0;
    virtual HRESULT get_ResolutionSigma(double* value) = 0;  // 23
    virtual HRESULT put_ResolutionSigma(double value) = 0;
    // Accepted range is SpectrumEdxDetectorPreset_Unset to SpectrumEdxDetectorPreset_6; other
    // values give E_INVALIDARG.
    virtual HRESULT get_Preset(SpectrumEdxDetectorPreset* value) = 0;  // 24
    virtual HRESULT put_Preset(SpectrumEdxDetectorPreset value) = 0;
    virtual HRESULT get_DetectorQuantitiesC(SAFEARRAY** values) = 0;  // 25
    virtual HRESULT put_DetectorQuantitiesC(SAFEARRAY* values) = 0;

protected:
    ~IEdxSpectrumAcquisitionInfo() = default;
};

struct IEelsSpectrumAcquisitionInfo : ISpectrumAcquisitionInfo {
    NORWEL_INTERFACE_ID(IEelsSpectrumAcquisitionInfo, "02C718EA-98FE-4C79-AF1B-DC25790DED44");
    // Accepted range is SpectrumEELSDetectorType_0 to _2; outside it the server returns
    // E_INVALIDARG and keeps the old type.
    virtual HRESULT get_DetectorType(SpectrumEELSDetectorType* value) = 0;  // 8
    virtual HRESULT put_DetectorType(SpectrumEELSDetectorType value) = 0;
    virtual HRESULT get_EelsQuantityA(double* value) = 0;  // 9
    virtual HRESULT put_EelsQuantityA(double value) = 0;
    // EelsQuantityC comes before EelsQuantityB in the vtable; the order must stay as declared,
    // whatever the names suggest.
    virtual HRESULT get_EelsQuantityC(double* value) = 0;  // 10
    virtual HRESULT put_EelsQuantityC(double value) = 0;
    virtual HRESULT get_EelsQuantityB(double* value) = 0;  // 11
    virtual HRESULT put_EelsQuantityB(double value) = 0;

protected:
    ~IEelsSpectrumAcquisitionInfo() = default;
};

// Read-only: its values are fixed when CreateSpectrumInfo makes it, and there are no setters.
struct ISpectrumInfo : IDispatch {
    NORWEL_INTERFACE_ID(ISpectrumInfo, "1FF5D4F7-6952-4D7B-B2C6-808CF303992B");
    virtual HRESULT get_Dispersion(double* value) = 0;  // eV per bin
    virtual HRESULT get_Offset(double* value) = 0;      // eV
    virtual HRESULT get_EndEnergy(double* value) = 0;   // eV
    // Hands out the acquisition object given at creation with an added reference, or null with
    // S_OK when none was given.
    virtual HRESULT get_AcquisitionInfo(ISpectrumAcquisitionInfo** value) = 0;

protected:
    ~ISpectrumInfo() = default;
};

struct ISpectrumInfoFactory : IDispatch {
    NORWEL_INTERFACE_ID(ISpectrumInfoFactory, "26C38FC0-65F4-4D4E-8E91-E9901223D8CC");
    // The server takes the three numbers unchecked and holds `acquisition` by reference; it may be
    // null.
    virtual HRESULT CreateSpectrumInfo(double dispersion, double offset, double endEnergy,
                                       ISpectrumAcquisitionInfo* acquisition,
                                       ISpectrumInfo** info) = 0;

protected:
    ~ISpectrumInfoFactory() = default;
};

// The values of a block: one buffer (index 0).
struct ISpectrumData : IDispatch {
    NORWEL_INTERFACE_ID(ISpectrumData, "68DF25E4-2DD4-452A-9D1A-D86EFC569717");
    // Byte count of the buffer. For a block read from an image, it is width * height * bins *
    // element size of the block.
    virtual HRESULT get_Size(LONGLONG* bytes) = 0;
    // Only index 0 exists. The address points into memory owned by the data object and is valid
    // only while that object lives.
    virtual HRESULT GetBuffer(LONG index, BYTE** address) = 0;

protected:
    ~ISpectrumData() = default;
};

// A region read from a spectrum image, pixel after pixel with each pixel's
// bins together; its scan size is the region's.
struct ISpectrumImageBlock : IDispatch {
    NORWEL_INTERFACE_ID(ISpectrumImageBlock, "DDF56F7A-38B3-40DC-A238-AD76437BBEB2");
    virtual HRESULT get_Encoding(SpectrumEncoding* value) = 0;
    // The block's bin count is that of the requested bin range, not necessarily the image's.
    virtual HRESULT get_BinCount(LONG* value) = 0;
    virtual HRESULT get_ScanSize(ISize2DInt** value) = 0;
    virtual HRESULT get_SpectrumInfo(ISpectrumInfo** value) = 0;
    virtual HRESULT get_Data(ISpectrumData** value) = 0;

protected:
    ~ISpectrumImageBlock() = default;
};

// Also answers ISequentialStream: the image's values, pixel after pixel.
struct ISpectrumImage : IDispatch {
    // The image also serves ISequentialStream (read-only, forward-only) and, in this server,
    // ISpectrumImageRows.
    NORWEL_INTERFACE_ID(ISpectrumImage, "086154AF-8768-4299-B21A-69F9342FFD9B");
    virtual HRESULT get_Encoding(SpectrumEncoding* value) = 0;
    virtual HRESULT get_BinCount(LONG* value) = 0;
    virtual HRESULT get_ScanSize(ISize2DInt** value) = 0;
    virtual HRESULT get_SpectrumInfo(ISpectrumInfo** value) = 0;
    // Rectangle right and bottom, range end exclusive; E_INVALIDARG outside the image.
    virtual HRESULT ReadBlock(IRectangleInt* area, IRangeInt* bins,
                              ISpectrumImageBlock** block) = 0;
    // The server accepts a block only if its encoding, bin count and scan size equal the region's
    // and its data size matches them exactly; otherwise it returns E_INVALIDARG.
    virtual HRESULT WriteBlock(IRectangleInt* area, IRangeInt* bins,
                               ISpectrumImageBlock* block) = 0;
    // width * height * bins * element size; for example, 256 x 256 pixels of 2048 UInt16 bins is
    // 65,536 * 4,096 = 268,435,456 bytes.
    virtual HRESULT get_DataSize(LONGLONG* bytes) = 0;

protected:
    ~ISpectrumImage() = default;
};

struct ISpectrumImageFactory : IDispatch {
    NORWEL_INTERFACE_ID(ISpectrumImageFactory, "D475FC5F-D88B-48AA-9A5D-4990EFE46C4A");
    // `flags` must be 0.  E_INVALIDARG for an encoding, bin count or size
    // out of range; E_OUTOFMEMORY when the values do not fit in memory.
    virtual HRESULT CreateSpectrumImage(SpectrumEncoding encoding, LONG binCount, ISize2DInt* size,
                                        ISpectrumInfo* info, LONG flags,
                                        ISpectrumImage** image) = 0;

protected:
    ~ISpectrumImageFactory() = default;
};

// Only these four classes can be created by class id; images, blocks, data and spectrum info come
// only from the factories.
inline constexpr CLSID CLSID_SpectrumImageFactory =
    MakeGuid("2B6E1B4C-B1D1-435E-B7CB-C1760069684E");
inline constexpr CLSID CLSID_SpectrumInfoFactory = MakeGuid("F023E7A3-DD51-4B89-A45A-17BD0D78A54A");
inline constexpr CLSID CLSID_EdxSpectrumAcquisitionInfo =
    MakeGuid("A785635E-8AEF-4D3D-BC8C-2E4F43D72420");
inline constexpr CLSID CLSID_EelsSpectrumAcquisitionInfo =
    MakeGuid("0D60927D-3D8B-4B16-AB9C-48B36BBF4A8B");

}  // namespace SpectrumLib
