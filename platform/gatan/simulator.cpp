// A simulated Gatan spectrum-imaging acquisition, registered under the real
// class id, so that Dorvane and its clients run and can be tested without the
// instrument.  What it offers is set by its settings file (simulator_settings.h).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/com/atl.h"
#include "platform/com/type_info.h"
#include "platform/gatan/si_acquisition_lib.h"
#include "platform/gatan/simulator_settings.h"
#include "platform/win32/code_page.h"

namespace GATAN::Simulator {
namespace {

// Builds the type-library description that the simulator registers: the status enumeration, plus
// the observer dispinterface with its two events, each taking one parameter.
comrt::TypeLibDescription DescribeLibrary() {
    comrt::TypeLibDescription lib;
    lib.libid = uuidof<__SIAcquisitionLib>();
    lib.major = kSIAcquisitionLibMajor;
    lib.minor = kSIAcquisitionLibMinor;
    lib.name = u"SIAcquisitionLib";
    comrt::TypeInfoDescription status;
    status.guid = GUID_SI_STATUSEnum;
    status.name = u"SI_STATUSEnum";
    status.kind = TKIND_ENUM;
    comrt::TypeInfoDescription observer;
    observer.guid = uuidof<ISpectrumImagingObserver>();
    observer.name = u"ISpectrumImagingObserver";
    observer.kind = TKIND_DISPATCH;
    observer.functions.push_back(
        {DISPID_Notification, u"Notification", {{u"message", comrt::Type(VT_BSTR)}}});
    observer.functions.push_back({DISPID_StatusChanged,
                                  u"StatusChanged",
                                  {{u"status", comrt::UserType(GUID_SI_STATUSEnum)}}});
    lib.types = {status, observer};
    return lib;
}

// Registers DescribeLibrary with comrt when this file's statics are initialized.
const comrt::TypeLibRegistration libraryRegistration{&DescribeLibrary};

// A pending event. Fire reads status only for DISPID_StatusChanged and reads message for every
// other id.
struct Event {
    DISPID id;
    LONG status;             // DISPID_StatusChanged
    std::u16string message;  // DISPID_Notification
};

// One COM object serving the main interface, the two optional ones and a connection-point
// container. Commands change state under mutex_. A private thread (Run) delivers queued events,
// fires simulated pauses and ends a timed scan when its deadline passes. When synchronousEvents is
// set, commands fire their own status events inside the call instead of queuing them.
class Acquisition final : public ATL::IDispatchImpl<ISpectrumImagingAcquisition>,
                          public ATL::IDispatchImpl<IInterruptPeriodicity>,
                          public ATL::IDispatchImpl<IPixelOverscan>,
                          public IConnectionPointContainer {
public:
    // Locks the module so the server stays loaded while the object lives; the destructor unlocks
    // it. The connection point is made before the thread starts, because Run can fire through
    // point_ as soon as it runs.
    explicit Acquisition(Settings settings) : settings_(std::move(settings)) {
        ATL::AtlModule().Lock();
        point_ = comrt::ConnectionPoint::Create(uuidof<ISpectrumImagingObserver>(), this);
        thread_ = std::thread([this] { Run(); });
    }

    // IUnknown
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        // IUnknown and IDispatch both answer with the ISpectrumImagingAcquisition base, so the
        // object has one identity. The optional interfaces are offered only when the settings
        // enable them.
        if (iid == IID_IUnknown || iid == IID_IDispatch ||
            iid == uuidof<ISpectrumImagingAcquisition>())
            *object = static_cast<ISpectrumImagingAcquisition*>(this);
        else if (iid == uuidof<IInterruptPeriodicity>() && settings_.interruptPeriodicity)
            *object = static_cast<IInterruptPeriodicity*>(this);
        else if (iid == uuidof<IPixelOverscan>() && settings_.pixelOverscan)
            *object = static_cast<IPixelOverscan*>(this);
        else if (iid == IID_IConnectionPointContainer)
            *object = static_cast<IConnectionPointContainer*>(this);
        // Every successful answer adds a reference that the caller must release.
        if (*object == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++references_; }
    // References start at 0, and the Release that brings the count to 0 deletes the object. This
    // can happen on the event thread if a sink holds the last reference; the destructor handles
    // that case.
    ULONG Release() override {
        const ULONG count = --references_;
        if (count == 0) delete this;
        return count;
    }

    // ISpectrumImagingAcquisition
    HRESULT SetUp(LONG hardwareSync, double dwellTime, LONG sizeX, LONG sizeY,
                  LONG frameCycle) override {
        std::ostringstream call;
        call << "SetUp(" << hardwareSync << "," << dwellTime << "," << sizeX << "," << sizeY << ","
             << frameCycle << ")";
        // Enter runs first, so the call is journalled and may stall or fail even when its
        // arguments are bad.
        if (const HRESULT hr = Enter("SetUp", call.str()); FAILED(hr)) return hr;
        // !(dwellTime >= 0) also rejects NaN.
        if (sizeX < 0 || sizeY < 0 || !(dwellTime >= 0) || dwellTime > 3600)
            return comrt::ReportError(E_INVALIDARG, u"Scan size or dwell time out of range",
                                      u"GatanSimulator");
        {
            std::lock_guard lock(mutex_);
            // Capped well inside the clock's range (the largest scan lasts ~10^22 s).
            constexpr double kLongestSeconds = 1e9;
            // Example: 512 × 512 pixels at 0.01 s give 2621.44 s. The largest inputs, 2147483647²
            // × 3600, would give about 1.7e22 s, so the product is capped at 1e9 s before Start
            // converts it to a clock duration.
            duration_ = std::chrono::duration<double>(
                std::min(static_cast<double>(sizeX) * static_cast<double>(sizeY) * dwellTime,
                         kLongestSeconds));
        }
        // Notification is queued even in synchronous mode, so the event thread delivers it.
        Queue({DISPID_Notification, 0, u"SetUp"});
        return S_OK;
    }
    HRESULT Start(SHORT* count) override {
        if (const HRESULT hr = Enter("Start", "Start"); FAILED(hr)) return hr;
        if (count == nullptr) return E_POINTER;
        // change is held until return so that, in synchronous mode, the Fire below comes before
        // any other status change.
        auto change = BeginChange();
        {
            std::lock_guard lock(mutex_);
            status_ = SI_STATUS_ACQUIRING;
            // Calling Start while already acquiring moves the deadline; the event thread waits on
            // wake_ and picks up the new value.
            deadline_ = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration_);
            QueueChange(SI_STATUS_ACQUIRING);
        }
        wake_.notify_all();
        *count = static_cast<SHORT>(settings_.startCount);
        if (settings_.synchronousEvents) Fire({DISPID_StatusChanged, SI_STATUS_ACQUIRING, {}});
        return S_OK;
    }
    HRESULT Abort() override { return Stop("Abort"); }
    HRESULT Method4() override { return Enter("Method4", "Method4"); }
    HRESULT GetStatus(LONG* status) override {
        if (const HRESULT hr = Enter("GetStatus", "GetStatus"); FAILED(hr)) return hr;
        if (status == nullptr) return E_POINTER;
        std::lock_guard lock(mutex_);
        *status = status_;
        return S_OK;
    }
    HRESULT Resume() override {
        if (const HRESULT hr = Enter("Resume", "Resume"); FAILED(hr)) return hr;
        return S_OK;
    }
    HRESULT Method7() override { return Enter("Method7", "Method7"); }
    HRESULT Method8() override { return Enter("Method8", "Method8"); }
    HRESULT Method9() override { return Enter("Method9", "Method9"); }
    HRESULT Method10() override { return Enter("Method10", "Method10"); }
    HRESULT IsSignalSupported(LONG signal, VARIANT_BOOL* supported) override {
        if (const HRESULT hr =
                Enter("IsSignalSupported", "IsSignalSupported(" + std::to_string(signal) + ")");
            FAILED(hr))
            return hr;
        if (supported == nullptr) return E_POINTER;
        *supported =
            ToBool(signal == 0 ? settings_.eelsSupported : signal == 1 && settings_.edsSupported);
        return S_OK;
    }
    HRESULT IsSignalEnabled(LONG signal, VARIANT_BOOL* enabled) override {
        if (const HRESULT hr =
                Enter("IsSignalEnabled", "IsSignalEnabled(" + std::to_string(signal) + ")");
            FAILED(hr))
            return hr;
        if (enabled == nullptr) return E_POINTER;
        // Under mutex_ because EnableSignal changes the enabled flags.
        std::lock_guard lock(mutex_);
        *enabled =
            ToBool(signal == 0 ? settings_.eelsEnabled : signal == 1 && settings_.edsEnabled);
        return S_OK;
    }
    HRESULT EnableSignal(LONG signal, VARIANT_BOOL enable) override {
        if (const HRESULT hr = Enter("EnableSignal", "EnableSignal(" + std::to_string(signal) +
                                                         "," + std::to_string(enable) + ")");
            FAILED(hr))
            return hr;
        std::lock_guard lock(mutex_);
        // Signals other than 0 and 1 are accepted and ignored.
        if (signal == 0) settings_.eelsEnabled = enable != 0;
        if (signal == 1) settings_.edsEnabled = enable != 0;
        return S_OK;
    }
    HRESULT SetShowLiveData(VARIANT_BOOL show) override {
        return Enter("SetShowLiveData", "SetShowLiveData(" + std::to_string(show) + ")");
    }
    HRESULT SetDisplayOutputSIImages(VARIANT_BOOL show) override {
        return Enter("SetDisplayOutputSIImages",
                     "SetDisplayOutputSIImages(" + std::to_string(show) + ")");
    }
    HRESULT Method16() override { return Enter("Method16", "Method16"); }
    HRESULT DeInitialize() override { return Stop("DeInitialize"); }
    HRESULT GetSpectra(ULONG a, ULONG b, ULONG count, SAFEARRAY** spectra) override {
        if (const HRESULT hr =
                Enter("GetSpectra", "GetSpectra(" + std::to_string(a) + "," + std::to_string(b) +
                                        "," + std::to_string(count) + ")");
            FAILED(hr))
            return hr;
        if (spectra == nullptr) return E_POINTER;
        *spectra = nullptr;
        // Default length is count × 2048 channels, so at most 256 × 2048 = 524288 elements.
        constexpr ULONG kChannels = 2048;
        constexpr ULONG kMostSpectra = 256;
        if (count > kMostSpectra)
            return comrt::ReportError(E_INVALIDARG, u"Too many spectra asked for",
                                      u"GatanSimulator");
        // The shape comes from the settings, so that callers can be shown odd arrays.
        const ULONG length = settings_.spectraLength < 0
                                 ? count * kChannels
                                 : static_cast<ULONG>(settings_.spectraLength);
        // A negative spectraLength selects the default length. The first bound holds length
        // elements starting at lower. spectraDimensions tells SafeArrayCreate how many of the two
        // bounds to read.
        const LONG lower = settings_.spectraLowerBound;
        const SAFEARRAYBOUND bounds[2] = {{length, lower}, {1, 0}};
        SAFEARRAY* array = SafeArrayCreate(settings_.spectraType,
                                           static_cast<UINT>(settings_.spectraDimensions), bounds);
        if (array == nullptr) return E_OUTOFMEMORY;
        // Only VT_R4 arrays are filled; arrays of other types come back as SafeArrayCreate left
        // them.
        if (settings_.spectraType == VT_R4) {
            float* data = nullptr;
            SafeArrayAccessData(array, reinterpret_cast<void**>(&data));
            // Element i holds (a + b + i) % 1000; those below index 0 hold -1.
            for (ULONG i = 0; i < length; ++i) {
                const long long index = static_cast<long long>(lower) + i;
                // Example with a = 1, b = 2 and lower = -2: elements 0 and 1 hold -1, element 2
                // (index 0) holds 3, and element 999 (index 997) holds (3 + 997) % 1000 = 0.
                data[i] = index < 0 ? -1.0f : static_cast<float>((a + b + index) % 1000);
            }
            SafeArrayUnaccessData(array);
        }
        *spectra = array;
        return S_OK;
    }
    HRESULT GetString(ULONG a, ULONG b, ULONG c, ULONG d, BSTR* text) override {
        if (const HRESULT hr =
                Enter("GetString", "GetString(" + std::to_string(a) + "," + std::to_string(b) +
                                       "," + std::to_string(c) + "," + std::to_string(d) + ")");
            FAILED(hr))
            return hr;
        if (text == nullptr) return E_POINTER;
        *text = SysAllocString(u"Simulated Gatan spectrum imaging");
        // On success the caller owns the BSTR.
        return *text == nullptr ? E_OUTOFMEMORY : S_OK;
    }

    // IInterruptPeriodicity
    HRESULT GetInterruptPeriodicitySupported(LONG hardwareSync, LONG interruptMode,
                                             VARIANT_BOOL* supported) override {
        if (const HRESULT hr =
                Enter("GetInterruptPeriodicitySupported", "GetInterruptPeriodicitySupported(" +
                                                              std::to_string(hardwareSync) + "," +
                                                              std::to_string(interruptMode) + ")");
            FAILED(hr))
            return hr;
        if (supported == nullptr) return E_POINTER;
        *supported = ToBool(settings_.interruptSupported);
        return S_OK;
    }
    HRESULT SetInterruptPeriodicity(LONG interruptMode, LONG value) override {
        return Enter("SetInterruptPeriodicity", "SetInterruptPeriodicity(" +
                                                    std::to_string(interruptMode) + "," +
                                                    std::to_string(value) + ")");
    }

    // IPixelOverscan
    HRESULT GetPixelOverscanSize(ULONG* overscan) override {
        if (const HRESULT hr = Enter("GetPixelOverscanSize", "GetPixelOverscanSize"); FAILED(hr))
            return hr;
        if (overscan == nullptr) return E_POINTER;
        *overscan = settings_.overscan;
        return S_OK;
    }

    // IConnectionPointContainer
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
        if (point == nullptr) return E_POINTER;
        *point = nullptr;
        // Only the observer interface has a connection point. The caller gets its own reference to
        // point_.
        if (iid != uuidof<ISpectrumImagingObserver>()) return CONNECT_E_NOCONNECTION;
        point_->AddRef();
        *point = point_;
        return S_OK;
    }

private:
    // stopping_ is set under mutex_ so that Run sees it on its next check. If the last Release
    // came from a sink running on the event thread, that thread cannot join itself, so it is
    // detached instead.
    ~Acquisition() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
        // point_ is released only after the thread has been joined or detached.
        point_->Release();
        ATL::AtlModule().Unlock();
    }

    // VARIANT_TRUE is -1, not 1.
    static VARIANT_BOOL ToBool(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }

    // Journals the call and answers the configured failure for its method.
    HRESULT Enter(const char* method, const std::string& call) {
        // Each call appends its text as one line to the journal file, which is reopened every
        // time; journalMutex_ keeps lines from concurrent calls whole. The stall comes before the
        // failure check, so a method named in both settings first stalls and then fails.
        if (!settings_.journal.empty()) {
            std::lock_guard lock(journalMutex_);
            std::ofstream(settings_.journal, std::ios::app) << call << '\n';
        }
        if (settings_.stallMethod == method) Stall();
        if (settings_.failMethod == method)
            return comrt::ReportError(settings_.failHResult, u"Simulated failure",
                                      u"GatanSimulator");
        return S_OK;
    }

    // The stalled method: takes its time while the event thread fires the pauses.
    void Stall() {
        // Sets pausesLeft_ and wakes the event thread, then waits stallSeconds unless stopping_ is
        // set. After that it waits for the pauses to be fired. Example: stallPauses = 2 makes Run
        // fire PAUSED, the old status, PAUSED and the old status again, then notify.
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::seconds(settings_.stallSeconds);
        std::unique_lock lock(mutex_);
        pausesLeft_ = settings_.stallPauses;
        wake_.notify_all();
        wake_.wait_until(lock, until, [this] { return stopping_; });
        // Bounded, so that a sink that never returns cannot hold the caller for ever.
        wake_.wait_until(lock, until + std::chrono::minutes(1),
                         [this] { return pausesLeft_ == 0 || stopping_; });
    }

    HRESULT Stop(const char* method) {
        // Shared by Abort and DeInitialize. wasRunning is true for PAUSED as well as ACQUIRING. A
        // stop event is raised only when the scan was running or idleStopEvents is set.
        if (const HRESULT hr = Enter(method, method); FAILED(hr)) return hr;
        auto change = BeginChange();
        bool wasRunning = false;
        {
            std::lock_guard lock(mutex_);
            wasRunning = status_ != SI_STATUS_STOPPED;
            status_ = SI_STATUS_STOPPED;
            // Clearing deadline_ keeps Run from ending the scan a second time.
            deadline_.reset();
            if (wasRunning || settings_.idleStopEvents) QueueChange(SI_STATUS_STOPPED);
        }
        wake_.notify_all();
        if (settings_.synchronousEvents && (wasRunning || settings_.idleStopEvents))
            Fire({DISPID_StatusChanged, SI_STATUS_STOPPED, {}});
        return S_OK;
    }

    // A status change and the delivery of its event, when events are
    // synchronous, are one step: no other change comes between, so a sink that
    // reads the status back reads the change that raised the event (as a COM
    // connection point delivers inside the call that fires it).  Recursive: a
    // sink may call back into the acquisition.  Taken before mutex_.
    std::unique_lock<std::recursive_mutex> BeginChange() {
        // An empty unique_lock owns nothing, so asynchronous mode takes no lock here.
        if (!settings_.synchronousEvents) return {};
        // The lock order is changeMutex_ first, then mutex_; Run releases mutex_ before it takes
        // changeMutex_.
        return std::unique_lock(changeMutex_);
    }

    // Under mutex_, with the change itself: queued events keep the order of the
    // changes (the end of a scan that falls due meanwhile comes after it).
    void QueueChange(LONG status) {
        // In synchronous mode nothing is queued, because the caller fires the event itself.
        if (!settings_.synchronousEvents) events_.push_back({DISPID_StatusChanged, status, {}});
    }

    // For the event thread.
    void Queue(Event event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        wake_.notify_all();
    }

    // Never under mutex_: a sink may call back into the acquisition.
    void Fire(const Event& event) {
        // Builds one positional argument, either a VT_I4 status or a BSTR copy of the message, and
        // clears it after point_->Fire returns.
        VARIANT argument;
        VariantInit(&argument);
        if (event.id == DISPID_StatusChanged) {
            argument.vt = VT_I4;
            argument.lVal = event.status;
        } else {
            argument.vt = VT_BSTR;
            argument.bstrVal =
                SysAllocStringLen(event.message.data(), static_cast<UINT>(event.message.size()));
        }
        // DISPPARAMS holds the arguments, the named-argument ids, the argument count and the named
        // count: here one positional argument and none named.
        DISPPARAMS params{&argument, nullptr, 1, 0};
        point_->Fire(event.id, params);
        VariantClear(&argument);
    }

    // The simulator's own thread: delivers queued events in order and ends the
    // acquisition when its time is up.
    void Run() {
        // The thread joins the multithreaded apartment for the sinks it calls, and leaves it on
        // exit.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        std::unique_lock lock(mutex_);
        // Each pass handles the first case that applies: a queued event, a pending pause, or an
        // expired deadline. Otherwise it sleeps until the deadline or a notify. mutex_ is released
        // around each Fire so that sinks can call back into the object.
        while (!stopping_) {
            if (!events_.empty()) {
                Event event = std::move(events_.front());
                events_.pop_front();
                lock.unlock();
                Fire(event);
                lock.lock();
                continue;
            }
            if (pausesLeft_ > 0) {
                const LONG back = status_;
                // A pair is PAUSED followed by the status held before the pause. Each step takes
                // changeMutex_ before mutex_, keeping the lock order, so in synchronous mode no
                // command can change the status between the setting and the firing.
                for (const LONG status : {static_cast<LONG>(SI_STATUS_PAUSED), back}) {
                    lock.unlock();
                    auto change = BeginChange();
                    lock.lock();
                    status_ = status;
                    lock.unlock();
                    Fire({DISPID_StatusChanged, status, {}});
                    // Assigning an empty lock releases changeMutex_ before mutex_ is taken again.
                    change = {};
                    lock.lock();
                }
                // Wakes Stall's second wait once the last pair has been fired.
                if (--pausesLeft_ == 0) wake_.notify_all();
                continue;
            }
            if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
                // In asynchronous mode the stop event is queued behind earlier events, and the
                // next pass delivers it.
                if (!settings_.synchronousEvents) {
                    deadline_.reset();
                    status_ = SI_STATUS_STOPPED;
                    events_.push_back({DISPID_StatusChanged, SI_STATUS_STOPPED, {}});
                    continue;
                }
                // mutex_ is dropped so that changeMutex_ can be taken first; the deadline is then
                // checked again.
                lock.unlock();
                auto change = BeginChange();
                lock.lock();
                // A command may have stopped or restarted it meanwhile.
                if (!deadline_ || std::chrono::steady_clock::now() < *deadline_) continue;
                deadline_.reset();
                status_ = SI_STATUS_STOPPED;
                lock.unlock();
                Fire({DISPID_StatusChanged, SI_STATUS_STOPPED, {}});
                change = {};
                lock.lock();
                continue;
            }
            // Spurious wakes do no harm, because the loop checks every condition again.
            if (deadline_)
                wake_.wait_until(lock, *deadline_);
            else
                wake_.wait(lock);
        }
        lock.unlock();
        CoUninitialize();
    }

    Settings settings_;
    // Atomic because callers and sinks on different threads add and release references.
    std::atomic<ULONG> references_{0};
    // Owned by the object: created in the constructor and released in the destructor.
    comrt::ConnectionPoint* point_ = nullptr;
    std::mutex journalMutex_;
    // Recursive because a sink called inside a synchronous change may call a command that takes it
    // again on the same thread.
    std::recursive_mutex changeMutex_;
    // Guards status_, duration_, deadline_, events_, pausesLeft_ and stopping_, as well as the
    // enabled flags in settings_.
    std::mutex mutex_;
    std::condition_variable wake_;
    LONG status_ = SI_STATUS_STOPPED;
    std::chrono::duration<double> duration_{0};
    // Set while a timed scan runs; empty when stopped.
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::deque<Event> events_;
    int pausesLeft_ = 0;  // pause-and-return pairs the event thread still fires
    bool stopping_ = false;
    std::thread thread_;
};

// The settings' texts (a path, a key) are UTF-8; invalid bytes become U+FFFD.
std::u16string Widen(const std::string& text) {
    // Empty text, and text longer than 1 << 20 bytes, give a fixed message instead. Each UTF-8
    // byte yields at most one UTF-16 unit, so a buffer of text.size() units is enough. A failed
    // conversion yields empty text.
    if (text.empty() || text.size() > 1u << 20) return u"bad simulator settings";
    const int size = static_cast<int>(text.size());
    std::u16string wide(text.size(), u'\0');
    const int written = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), size);
    wide.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return wide;
}

HRESULT CreateAcquisition(IUnknown* outer, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // The class factory refuses aggregation.
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    Acquisition* created = nullptr;
    try {
        // LoadSettings may throw. bad_alloc becomes E_OUTOFMEMORY; any other exception becomes
        // E_FAIL, with its text written to stderr and reported as error info.
        created = new Acquisition(LoadSettings());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::exception& e) {
        // The creator's error text names only the class; the reason goes to the user here.
        const std::string text = e.what();
        std::fprintf(stderr, "GatanSimulator: %s\n", text.c_str());
        return comrt::ReportError(E_FAIL, Widen(text), u"GatanSimulator");
    }
    // The count goes from 0 to 1 here, to 2 on a successful QueryInterface, and back to 1 for the
    // caller. If QueryInterface fails, this Release brings it to 0 and deletes the object.
    created->AddRef();
    const HRESULT hr = created->QueryInterface(iid, object);
    created->Release();
    return hr;
}

// Registers CreateAcquisition under CLSID_SpectrumImagingAcquisition.
const ComClassRegistration classRegistration{CLSID_SpectrumImagingAcquisition, &CreateAcquisition};

}  // namespace
}  // namespace GATAN::Simulator
