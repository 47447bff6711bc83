/*
 * Declares the client-side COM contract of a spectrum-imaging acquisition server: its type library
 * id and version, its class id, its main interface, two optional interfaces and an outgoing
 * dispatch interface with two event ids. The order of the methods in each interface fixes its
 * vtable layout, so entries must not be reordered or removed. Destructors are protected, so
 * clients end an object's life through Release rather than delete.
 */
#pragma once
// Gatan's spectrum-imaging acquisition server as its clients see it: the type
// library, the acquisition class, its main interface, the two optional
// interfaces and the dispatch event interface.  Flags are passed as the
// integers 0 and 1; VARIANT_BOOL is -1 for true.

#include "platform/com/com.h"
#include "platform/com/connection_point.h"
#include "platform/gatan/si_status.h"

namespace GATAN {

// The type library (its LIBID; version 1.0).
struct __SIAcquisitionLib {
    // The library id; the simulator pairs it with kSIAcquisitionLibMajor and
    // kSIAcquisitionLibMinor when it describes the library.
    NORWEL_INTERFACE_ID(__SIAcquisitionLib, "4CB7BF53-C4B0-482A-9065-41E6383ED771");
};
inline constexpr WORD kSIAcquisitionLibMajor = 1;
inline constexpr WORD kSIAcquisitionLibMinor = 0;

// The class id a client creates; the simulator registers its factory under this same id.
inline constexpr CLSID CLSID_SpectrumImagingAcquisition =
    MakeGuid("4673390F-E8E4-4D86-90C4-96657F048B1E");
// The status enumeration's entry in the type library.
inline constexpr GUID GUID_SI_STATUSEnum = MakeGuid("9C0D3A47-6B1E-4F52-A8D3-2E7C5B90F164");

// The trailing numbers count vtable positions after IDispatch's own methods. Method4, Method7 to
// Method10 and Method16 are declared without parameters so that every later method keeps its slot.
struct ISpectrumImagingAcquisition : IDispatch {
    NORWEL_INTERFACE_ID(ISpectrumImagingAcquisition, "DE0F42E1-0DA5-4A4A-A6D5-465D841C3E78");

    // hardwareSync is passed as 0 or 1. The simulator takes sizeX * sizeY * dwellTime as the
    // length of the scan in seconds.
    virtual HRESULT SetUp(LONG hardwareSync, double dwellTime, LONG sizeX, LONG sizeY,
                          LONG frameCycle) = 0;                                          // 1
    virtual HRESULT Start(SHORT* spectrumImageCount) = 0;                                // 2
    virtual HRESULT Abort() = 0;                                                         // 3
    virtual HRESULT Method4() = 0;                                                       // 4
    virtual HRESULT GetStatus(LONG* status) = 0;                                         // 5
    virtual HRESULT Resume() = 0;                                                        // 6
    virtual HRESULT Method7() = 0;                                                       // 7
    virtual HRESULT Method8() = 0;                                                       // 8
    virtual HRESULT Method9() = 0;                                                       // 9
    virtual HRESULT Method10() = 0;                                                      // 10
    // The simulator answers for signals 0 and 1 and reports false for any other.
    virtual HRESULT IsSignalSupported(LONG signal, VARIANT_BOOL* supported) = 0;         // 11
    virtual HRESULT IsSignalEnabled(LONG signal, VARIANT_BOOL* enabled) = 0;             // 12
    virtual HRESULT EnableSignal(LONG signal, VARIANT_BOOL enable) = 0;                  // 13
    virtual HRESULT SetShowLiveData(VARIANT_BOOL show) = 0;                              // 14
    virtual HRESULT SetDisplayOutputSIImages(VARIANT_BOOL show) = 0;                     // 15
    virtual HRESULT Method16() = 0;                                                      // 16
    virtual HRESULT DeInitialize() = 0;                                                  // 17
    // On success the caller owns the returned array and must destroy it.
    virtual HRESULT GetSpectra(ULONG a, ULONG b, ULONG count, SAFEARRAY** spectra) = 0;  // 18
    virtual HRESULT GetString(ULONG a, ULONG b, ULONG c, ULONG d, BSTR* text) = 0;       // 19

protected:
    ~ISpectrumImagingAcquisition() = default;
};

// Optional: QueryInterface may answer E_NOINTERFACE, as the simulator does when its settings turn
// this interface off.
struct IInterruptPeriodicity : IDispatch {
    NORWEL_INTERFACE_ID(IInterruptPeriodicity, "CCBF1199-CC81-48A5-A2F4-485B6840437D");

    virtual HRESULT GetInterruptPeriodicitySupported(LONG hardwareSync, LONG interruptMode,
                                                     VARIANT_BOOL* supported) = 0;
    virtual HRESULT SetInterruptPeriodicity(LONG interruptMode, LONG value) = 0;

protected:
    ~IInterruptPeriodicity() = default;
};

struct IPixelOverscan : IDispatch {
    NORWEL_INTERFACE_ID(IPixelOverscan, "7B097AC7-CF4A-42F3-8EC5-95C61E5131EC");

    virtual HRESULT GetPixelOverscanSize(ULONG* overscan) = 0;

protected:
    ~IPixelOverscan() = default;
};

// Events, fired through IDispatch::Invoke:
//   DISPID 0  Notification(BSTR message)
//   DISPID 1  StatusChanged(SI_STATUSEnum status)
struct ISpectrumImagingObserver : IDispatch {
    // Adds no vtable methods; sinks receive both events through IDispatch::Invoke, with the
    // DISPIDs below and one argument each.
    NORWEL_INTERFACE_ID(ISpectrumImagingObserver, "23F71B1F-E103-498B-AB54-60B3844E15EA");

protected:
    ~ISpectrumImagingObserver() = default;
};

inline constexpr DISPID DISPID_Notification = 0;
inline constexpr DISPID DISPID_StatusChanged = 1;

}  // namespace GATAN
