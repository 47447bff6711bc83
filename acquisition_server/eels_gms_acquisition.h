#pragma once
// The command worker's view of Gatan's spectrum-imaging acquisition: one
// operation per acquisition call (a failed call throws), plus a status signal
// and a notification signal fed by the acquisition's events.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/fastsignals/signal.h"
#include "platform/gatan/si_status.h"

namespace Norwel::Omrik::GMS {

class IEelsGmsAcquisitionInterface {
public:
    using StatusHandler = std::function<void(const GATAN::SI_STATUSEnum&)>;
    using NotificationHandler = std::function<void()>;

    virtual ~IEelsGmsAcquisitionInterface() = default;
    virtual bool IsAvailable() = 0;
    virtual bool IsSignalSupported(int signal) = 0;
    virtual bool IsSignalEnabled(int signal) = 0;
    virtual void EnableSignal(int signal, bool enable) = 0;
    virtual void SetUp(bool hardwareSync, const int& sizeX, const int& sizeY,
                       const float& dwellTime, const int& frameCycle) = 0;
    virtual void SetShowLiveData(bool show) = 0;
    virtual void SetDisplayOutputSIImages(bool show) = 0;
    virtual void DeInitialize() = 0;
    virtual std::int16_t Start() = 0;
    virtual void InvokeMethod4() = 0;
    virtual void Resume() = 0;
    virtual void Abort() = 0;
    virtual bool GetInterruptPeriodicitySupported(bool hardwareSync, int interruptMode) = 0;
    virtual void SetInterruptPeriodicity(int interruptMode, const int& value) = 0;
    virtual unsigned GetPixelOverscanSize() = 0;
    virtual void InvokeMethod9() = 0;
    virtual void InvokeMethod16() = 0;
    virtual void GetString(const unsigned& a, const unsigned& b, unsigned c, unsigned d,
                           std::u16string& out) = 0;
    virtual std::vector<float> GetSpectra(const unsigned& a, const unsigned& b,
                                          const unsigned& count) = 0;
    virtual GATAN::SI_STATUSEnum GetStatus() = 0;
    virtual fastsignals::scoped_connection ConnectStatusSignal(StatusHandler handler) = 0;
    virtual fastsignals::scoped_connection
    ConnectNotificationSignal(NotificationHandler handler) = 0;
    // The shut-down step before destruction: stops the events.  Once it has
    // returned, no handler is called by an event and none is still running, so
    // no handler can reach an acquisition that is being destroyed.  Harmless twice.
    virtual void Unadvise() = 0;
};

// Creates the wrapper around a new instance of Gatan's acquisition object.
std::unique_ptr<IEelsGmsAcquisitionInterface> CreateEelsGmsAcquisitionInterface();

}  // namespace Norwel::Omrik::GMS
