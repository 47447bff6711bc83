/*
 * Runs the wrapper against a simulated acquisition whose behaviour comes from a settings file
 * named by an environment variable. Each test writes its settings, creates a fresh wrapper, and
 * checks value conversions, event delivery, failure reporting, or the validation of arrays
 * returned by GetSpectra.
 */
#include "acquisition_server/eels_gms_acquisition.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "com_helpers/com_initializer.h"
#include "com_helpers/hresult.h"
#include "platform/com/atl.h"
#include "platform/com/safearray.h"
#include "platform/gatan/simulator_settings.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Norwel::Omrik::GMS::CreateEelsGmsAcquisitionInterface;

// The wrapper over the simulated acquisition, configured per test.
class EelsGmsAcquisition : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes running in parallel from sharing one
        // settings file.
        settings_ =
            fs::temp_directory_path() / ("gms_wrapper_" + std::to_string(::getpid()) + ".txt");
    }
    // The variable is cleared before the file is removed, so nothing later is pointed at a missing
    // file.
    void TearDown() override {
        ::unsetenv(GATAN::Simulator::kSettingsVariable);
        fs::remove(settings_);
    }
    void Configure(const std::string& text) {
        // The temporary stream is flushed and closed before the variable is set, so a wrapper
        // created next reads the complete text.
        std::ofstream(settings_) << text;
        ::setenv(GATAN::Simulator::kSettingsVariable, settings_.c_str(), 1);
    }

    // COM is initialized multithreaded for the fixture's lifetime, before any wrapper exists.
    Norwel::ComInitializer apartment_{COINIT_MULTITHREADED};
    fs::path settings_;
};

TEST_F(EelsGmsAcquisition, CallsAndConversions) {
    Configure("start_count = 40000\n");
    auto acquisition = CreateEelsGmsAcquisitionInterface();
    EXPECT_TRUE(acquisition->IsAvailable());
    acquisition->SetUp(true, 1000, 1000, 1.0f, 1);
    EXPECT_EQ(acquisition->Start(), -25536);
    EXPECT_EQ(acquisition->GetStatus(), GATAN::SI_STATUS_ACQUIRING);
    const std::vector<float> spectra = acquisition->GetSpectra(1, 2, 3);
    // 3 spectra × 2048 channels = 6144 values.
    ASSERT_EQ(spectra.size(), 6144u);
    // The values follow (a + b + index) % 1000, so index 0 gives 1 + 2 + 0 = 3.
    EXPECT_EQ(spectra[0], 3.0f);
    EXPECT_EQ(spectra[6143], static_cast<float>((1 + 2 + 6143) % 1000));
    std::u16string text;
    acquisition->GetString(1, 2, 3, 4, text);
    EXPECT_EQ(text, u"Simulated Gatan spectrum imaging");
    EXPECT_EQ(acquisition->GetPixelOverscanSize(), 2u);
    EXPECT_TRUE(acquisition->GetInterruptPeriodicitySupported(true, 3));
}

TEST_F(EelsGmsAcquisition, StatusEventsReachEveryConnectedHandler) {
    Configure("");
    auto acquisition = CreateEelsGmsAcquisitionInterface();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> first, second;
    int notifications = 0;
    // Returns a handler that appends to the given vector; the waiting thread reads the vectors
    // under the same mutex.
    auto record = [&](std::vector<int>& into) {
        return [&](const GATAN::SI_STATUSEnum& status) {
            std::lock_guard lock(mutex);
            into.push_back(status);
            changed.notify_all();
        };
    };
    // Two status handlers show that each connected handler gets every status. The connections last
    // until the test ends.
    auto a = acquisition->ConnectStatusSignal(record(first));
    auto b = acquisition->ConnectStatusSignal(record(second));
    auto n = acquisition->ConnectNotificationSignal([&] {
        std::lock_guard lock(mutex);
        ++notifications;
        changed.notify_all();
    });
    acquisition->SetUp(false, 2, 2, 0.01f, 1);  // stops by itself after 40 ms
    acquisition->Start();
    std::unique_lock lock(mutex);
    // Waits at most 10 s, rechecking under the lock, for two statuses in second and one
    // notification.
    ASSERT_TRUE(
        changed.wait_for(lock, 10s, [&] { return second.size() >= 2 && notifications >= 1; }));
    EXPECT_EQ(first, (std::vector<int>{2, 0}));
    EXPECT_EQ(second, first);
}

TEST_F(EelsGmsAcquisition, FailuresAndMissingOptionalInterfaces) {
    Configure("interrupt_periodicity = 0\npixel_overscan = 0\nfail_method = Abort\nfail_hresult = "
              "0x80070057\n");
    auto acquisition = CreateEelsGmsAcquisitionInterface();
    // With both optional interfaces switched off, the fallbacks are 1 and false, and
    // SetInterruptPeriodicity does nothing.
    EXPECT_EQ(acquisition->GetPixelOverscanSize(), 1u);
    EXPECT_FALSE(acquisition->GetInterruptPeriodicitySupported(true, 3));
    acquisition->SetInterruptPeriodicity(2, 5);  // nothing to call
    try {
        acquisition->Abort();
        ADD_FAILURE() << "Abort did not fail";
    } catch (const Norwel::HResultException& e) {
        // The exception text carries both the failing HRESULT and the error description from the
        // thread's error information.
        EXPECT_NE(std::string(e.what()).find("HRESULT 80070057"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("Simulated failure"), std::string::npos) << e.what();
    }
    // A bad settings file makes the creation fail, naming the class and the server.
    Configure("colour = blue\n");
    try {
        CreateEelsGmsAcquisitionInterface();
        ADD_FAILURE() << "created despite bad settings";
    } catch (const Norwel::HResultException& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("CoCreateInstance({4673390F-E8E4-4D86-90C4-96657F048B1E})"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("\nSource: GatanSimulator"), std::string::npos) << text;
    }
}

// The array GetSpectra hands back is checked before a value is read: the
// wrong element type, bounds that do not hold index 0 and fewer values than
// asked for are refused with E_INVALIDARG; the array is freed either way.
TEST_F(EelsGmsAcquisition, GetSpectraRefusesArraysItCannotRead) {
    // Each outcome matches one catch clause: CAtlException from AtlThrow for a refusal,
    // HResultException from Check for a server failure.
    enum class Outcome { Read, Refused, ServerFailed };
    // With lower bound −5, a length of 6149 leaves 6144 values from index 0, exactly 3 × 2048,
    // while 6148 leaves 6143, one short.
    const struct {
        const char* name;
        std::string settings;
        unsigned count;
        Outcome outcome;
    } cases[] = {
        {"as asked", "", 3, Outcome::Read},
        {"longer than asked: the first count x 2048", "spectra_length = 7000\n", 3, Outcome::Read},
        {"lower bound below 0: from index 0 on",
         "spectra_lower_bound = -5\nspectra_length = 6149\n", 3, Outcome::Read},
        {"doubles", "spectra_type = 5\n", 3, Outcome::Refused},
        {"32-bit integers", "spectra_type = 3\n", 3, Outcome::Refused},
        {"lower bound above 0", "spectra_lower_bound = 1\n", 3, Outcome::Refused},
        {"no element", "spectra_length = 0\n", 3, Outcome::Refused},
        {"none asked for, none given", "", 0, Outcome::Refused},
        {"one value short", "spectra_length = 6143\n", 3, Outcome::Refused},
        {"short from index 0 on", "spectra_lower_bound = -5\nspectra_length = 6148\n", 3,
         Outcome::Refused},
        {"two dimensions", "spectra_dimensions = 2\n", 3, Outcome::Refused},
        {"more spectra than the server gives", "", 257, Outcome::ServerFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Configure(c.settings);
        // Each case gets its own settings and a fresh wrapper.
        auto acquisition = CreateEelsGmsAcquisitionInterface();
        // Counted after creation, so only arrays from GetSpectra are measured.
        const long arraysBefore = comrt::LiveSafeArrayCount();
        try {
            const std::vector<float> spectra = acquisition->GetSpectra(4, 5, c.count);
            EXPECT_EQ(c.outcome, Outcome::Read) << "read, not refused";
            ASSERT_EQ(spectra.size(), c.count * 2048u);
            EXPECT_EQ(spectra.front(), 9.0f);  // the element of index 0
            // For a count of 3 the last value is (9 + 6143) % 1000 = 152, and the first is 4 + 5 +
            // 0 = 9.
            EXPECT_EQ(spectra.back(), static_cast<float>((9 + c.count * 2048 - 1) % 1000));
        } catch (const ATL::CAtlException& e) {
            EXPECT_EQ(c.outcome, Outcome::Refused);
            EXPECT_EQ(static_cast<HRESULT>(e), E_INVALIDARG);
        } catch (const Norwel::HResultException& e) {
            EXPECT_EQ(c.outcome, Outcome::ServerFailed) << e.what();
        }
        // The live array count must return to its start value on every path: read, refused, or
        // failed.
        EXPECT_EQ(comrt::LiveSafeArrayCount(), arraysBefore) << "the array was not freed";
    }
}

}  // namespace
