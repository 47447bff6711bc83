/*
 * Wraps a COM spectrum-imaging acquisition object behind IEelsGmsAcquisitionInterface, and
 * CreateEelsGmsAcquisitionInterface is the only way to build one. Each method forwards to one
 * acquisition call and passes its HRESULT through Check, so a failure reaches the caller as an
 * exception. Two optional interfaces are queried per call and give fixed fallbacks when absent.
 * Acquisition events come in through the connection-point sink and go out through two fastsignals
 * signals. Unadvise stops the events and must run before destruction, either directly or through
 * the destructor.
 */
#include "acquisition_server/eels_gms_acquisition.h"

#include "acquisition_server/decoupled_connection_point_event_sink.h"
#include "com_helpers/create_instance.h"
#include "com_helpers/hresult.h"
#include "platform/gatan/si_acquisition_lib.h"

namespace Norwel::Omrik::GMS {
namespace {

// The acquisition takes booleans in two forms: VARIANT_BOOL for signal and display switches, and a
// LONG of 1 or 0 for the hardware-sync flag.
VARIANT_BOOL ToVariantBool(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }
LONG ToFlag(bool value) { return value ? 1 : 0; }
// A failed call becomes Norwel::HResultException, with the thread's error information.
void Check(HRESULT hr) { Norwel::HResult{hr}; }

// GetSpectra reads this many floats per spectrum, so a count of 3 asks for 6144 values.
constexpr ULONG kChannelsPerSpectrum = 2048;

class EelsGmsAcquisitionInterface final : public IEelsGmsAcquisitionInterface {
public:
    // sink_ is built from acquisition_, which works only because acquisition_ is declared before
    // sink_ and so is initialized first.
    EelsGmsAcquisitionInterface()
        : acquisition_(Norwel::CreateInstance<GATAN::ISpectrumImagingAcquisition>(
              GATAN::CLSID_SpectrumImagingAcquisition, nullptr, CLSCTX_ALL)),
          sink_(acquisition_) {
        // Handlers first, so no event meets a table that is being written.
        sink_.RegisterHandler(GATAN::DISPID_Notification, this, &OnNotification);
        sink_.RegisterHandler(GATAN::DISPID_StatusChanged, this, &OnStatusChanged);
        sink_.Advise();
    }
    // sink_ is declared last, so it is destroyed before the signals its handlers fire.
    ~EelsGmsAcquisitionInterface() override { sink_.Unadvise(); }
    EelsGmsAcquisitionInterface(const EelsGmsAcquisitionInterface&) = delete;
    EelsGmsAcquisitionInterface& operator=(const EelsGmsAcquisitionInterface&) = delete;

    // Queries the interface it already holds as a probe, drops that extra reference, and answers
    // false instead of throwing.
    bool IsAvailable() override {
        if (!acquisition_) return false;
        GATAN::ISpectrumImagingAcquisition* again = nullptr;
        if (FAILED(acquisition_->QueryInterface(&again)) || again == nullptr) return false;
        again->Release();
        return true;
    }
    bool IsSignalSupported(int signal) override {
        VARIANT_BOOL answer = VARIANT_FALSE;
        Check(acquisition_->IsSignalSupported(signal, &answer));
        return answer != 0;
    }
    bool IsSignalEnabled(int signal) override {
        VARIANT_BOOL answer = VARIANT_FALSE;
        Check(acquisition_->IsSignalEnabled(signal, &answer));
        return answer != 0;
    }
    void EnableSignal(int signal, bool enable) override {
        Check(acquisition_->EnableSignal(signal, ToVariantBool(enable)));
    }
    // The arguments are reordered for the acquisition call: flag, dwell time widened to double,
    // sizeX, sizeY, frameCycle.
    void SetUp(bool hardwareSync, const int& sizeX, const int& sizeY, const float& dwellTime,
               const int& frameCycle) override {
        Check(acquisition_->SetUp(ToFlag(hardwareSync), static_cast<double>(dwellTime), sizeX,
                                  sizeY, frameCycle));
    }
    void SetShowLiveData(bool show) override {
        Check(acquisition_->SetShowLiveData(ToVariantBool(show)));
    }
    void SetDisplayOutputSIImages(bool show) override {
        Check(acquisition_->SetDisplayOutputSIImages(ToVariantBool(show)));
    }
    void DeInitialize() override { Check(acquisition_->DeInitialize()); }
    // The count is a 16-bit SHORT, so a count of 40000 arrives as 40000 − 65536 = −25536.
    std::int16_t Start() override {
        SHORT count = 0;
        Check(acquisition_->Start(&count));
        return count;
    }
    void InvokeMethod4() override { Check(acquisition_->Method4()); }
    void Resume() override { Check(acquisition_->Resume()); }
    void Abort() override { Check(acquisition_->Abort()); }
    // A missing IInterruptPeriodicity gives false, while a present one whose call fails throws.
    bool GetInterruptPeriodicitySupported(bool hardwareSync, int interruptMode) override {
        ATL::CComPtr<GATAN::IInterruptPeriodicity> periodicity;
        if (FAILED(acquisition_->QueryInterface(&periodicity)) || !periodicity) return false;
        VARIANT_BOOL supported = VARIANT_FALSE;
        Check(periodicity->GetInterruptPeriodicitySupported(ToFlag(hardwareSync), interruptMode,
                                                            &supported));
        return supported != 0;
    }
    void SetInterruptPeriodicity(int interruptMode, const int& value) override {
        ATL::CComPtr<GATAN::IInterruptPeriodicity> periodicity;
        // A missing interface makes the call a silent no-op.
        if (FAILED(acquisition_->QueryInterface(&periodicity)) || !periodicity) return;
        Check(periodicity->SetInterruptPeriodicity(interruptMode, value));
    }
    unsigned GetPixelOverscanSize() override {
        ATL::CComPtr<GATAN::IPixelOverscan> overscan;
        // Without IPixelOverscan the size reported is 1.
        if (FAILED(acquisition_->QueryInterface(&overscan)) || !overscan) return 1;
        ULONG value = 0;
        Check(overscan->GetPixelOverscanSize(&value));
        return value;
    }
    void InvokeMethod9() override { Check(acquisition_->Method9()); }
    void InvokeMethod16() override { Check(acquisition_->Method16()); }
    void GetString(const unsigned& a, const unsigned& b, unsigned c, unsigned d,
                   std::u16string& out) override {
        ATL::CComBSTR text;
        Check(acquisition_->GetString(a, b, c, d, &text));
        // The BSTR's text is copied into out, and CComBSTR frees the BSTR when text leaves scope.
        out.assign(text.View());
    }
    std::vector<float> GetSpectra(const unsigned& a, const unsigned& b,
                                  const unsigned& count) override {
        SAFEARRAY* raw = nullptr;
        Check(acquisition_->GetSpectra(a, b, count, &raw));
        // From here on the guard frees the array on every exit, including each throw below.
        struct Destroy {
            SAFEARRAY* array;
            ~Destroy() { SafeArrayDestroy(array); }
        } destroy{raw};
        if (raw == nullptr) ATL::AtlThrow(E_INVALIDARG);
        VARTYPE vt = VT_EMPTY;
        if (FAILED(SafeArrayGetVartype(raw, &vt)) || vt != VT_R4) ATL::AtlThrow(E_INVALIDARG);
        // Only arrays whose lower bound is at most 0 and upper bound at least 0 pass, so index 0
        // exists. An empty array, with upper −1, is refused even for a count of 0.
        LONG lower = 0, upper = -1;
        if (FAILED(SafeArrayGetLBound(raw, 1, &lower)) ||
            FAILED(SafeArrayGetUBound(raw, 1, &upper)) || lower > 0 || upper < 0)
            ATL::AtlThrow(E_INVALIDARG);
        // Elements from index 0 on; an array holding fewer than asked for is refused
        // rather than read past its end.
        const unsigned long long wanted =
            static_cast<unsigned long long>(count) * kChannelsPerSpectrum;
        // Counts the elements from index 0 to upper. Lower −5 with upper 6143 gives 6144, exactly
        // 3 spectra.
        const unsigned long long available = static_cast<unsigned long long>(upper) + 1;
        if (SafeArrayGetDim(raw) != 1 || wanted > available) ATL::AtlThrow(E_INVALIDARG);
        float* data = nullptr;
        if (FAILED(SafeArrayAccessData(raw, reinterpret_cast<void**>(&data))))
            ATL::AtlThrow(E_INVALIDARG);
        // Skips the elements below index 0: with lower −5, reading starts at data + 5.
        const float* first = data + (0 - lower);
        std::vector<float> values(first, first + wanted);
        // Access is released before the guard destroys the array.
        SafeArrayUnaccessData(raw);
        return values;
    }
    GATAN::SI_STATUSEnum GetStatus() override {
        LONG status = 0;
        Check(acquisition_->GetStatus(&status));
        return static_cast<GATAN::SI_STATUSEnum>(status);
    }
    fastsignals::scoped_connection ConnectStatusSignal(StatusHandler handler) override {
        // The handler stays connected until the returned scoped_connection is destroyed.
        return statusSignal_.connect(std::move(handler));
    }
    fastsignals::scoped_connection ConnectNotificationSignal(NotificationHandler handler) override {
        return notificationSignal_.connect(std::move(handler));
    }
    void Unadvise() override { sink_.Unadvise(); }

private:
    // The notification text is ignored; handlers take no arguments.
    static void OnNotification(EelsGmsAcquisitionInterface* self, BSTR) {
        self->notificationSignal_();
    }
    // The status carried by the event is ignored and read again with GetStatus, so a failing read
    // throws inside the event handler.
    static void OnStatusChanged(EelsGmsAcquisitionInterface* self, GATAN::SI_STATUSEnum) {
        self->statusSignal_(self->GetStatus());
    }

    // Both signals are declared before sink_, so they outlive the sink that fires them.
    fastsignals::signal<void(const GATAN::SI_STATUSEnum&)> statusSignal_;
    fastsignals::signal<void()> notificationSignal_;
    ATL::CComPtr<GATAN::ISpectrumImagingAcquisition> acquisition_;
    Norwel::Omrik::Threading::DecoupledConnectionPointEventSink<
        EelsGmsAcquisitionInterface, GATAN::__SIAcquisitionLib, GATAN::ISpectrumImagingObserver>
        sink_;
};

}  // namespace

std::unique_ptr<IEelsGmsAcquisitionInterface> CreateEelsGmsAcquisitionInterface() {
    return std::make_unique<EelsGmsAcquisitionInterface>();
}

}  // namespace Norwel::Omrik::GMS
