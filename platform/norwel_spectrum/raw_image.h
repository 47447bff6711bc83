#pragma once
// Interfaces and class ids of the maker's raw-image server.

#include "platform/com/com.h"

struct IRawImageFormat : IDispatch {
    NORWEL_INTERFACE_ID(IRawImageFormat, "54AC22AF-27CC-4BE3-AA92-3CF5E1D27EE4");
    virtual HRESULT get_Width(ULONG* value) = 0;
    virtual HRESULT put_Width(ULONG value) = 0;
    virtual HRESULT get_Height(ULONG* value) = 0;
    virtual HRESULT put_Height(ULONG value) = 0;
    virtual HRESULT get_Encoding(ULONG* value) = 0;  // 0 unsigned integer, 1 signed, 2 floating
    virtual HRESULT put_Encoding(ULONG value) = 0;
    virtual HRESULT get_BitsPerPixel(ULONG* value) = 0;
    virtual HRESULT put_BitsPerPixel(ULONG value) = 0;
    virtual HRESULT get_Property05(ULONG* value) = 0;
    virtual HRESULT put_Property05(ULONG value) = 0;

protected:
    ~IRawImageFormat() = default;
};

// The pixels of a raw image: `count` buffers of width x height pixels.
struct IRawImageData : IDispatch {
    NORWEL_INTERFACE_ID(IRawImageData, "260AD05C-8267-47E5-AB0B-899A858E51E3");
    virtual HRESULT get_BufferCount(LONG* value) = 0;
    virtual HRESULT get_BufferSize(LONGLONG* bytes) = 0;
    virtual HRESULT GetBuffer(LONG index, BYTE** address) = 0;

protected:
    ~IRawImageData() = default;
};

struct IRawImage2 : IDispatch {
    NORWEL_INTERFACE_ID(IRawImage2, "7D39F21D-CB79-41C2-8493-B234E6E1DE15");
    virtual HRESULT get_Format(IRawImageFormat** value) = 0;
    virtual HRESULT get_Data(IRawImageData** value) = 0;

protected:
    ~IRawImage2() = default;
};

struct IRawImageFactory : IDispatch {
    NORWEL_INTERFACE_ID(IRawImageFactory, "B7BC66C3-FBB3-456D-AFA1-D185994211D0");
    // E_INVALIDARG for a zero or oversized format, bits other than 8, 16,
    // 32 or 64, or a count below 1.
    virtual HRESULT CreateImage(IRawImageFormat* format, LONG count, IRawImage2** image) = 0;

protected:
    ~IRawImageFactory() = default;
};

inline constexpr CLSID CLSID_RawImageFormat = MakeGuid("C2BD2814-53E6-4F41-9624-60E6722C55CD");
inline constexpr CLSID CLSID_RawImageFactory = MakeGuid("7320FCC9-89F2-4086-AAA3-71D047541C23");
