#include "acquisition_server/eels_gms_acquisition.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "metadata/com/com_initializer.h"
#include "metadata/com/hresult.h"
#include "platform/gatan/simulator_settings.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Norwel::Omrik::GMS::CreateEelsGmsAcquisitionInterface;

// The wrapper over the simulated acquisition, configured per test.
class EelsGmsAcquisition : public ::testing::Test {
protected:
    void SetUp() override {
        settings_ =
            fs::temp_directory_path() / ("gms_wrapper_" + std::to_string(::getpid()) + ".txt");
    }
    void TearDown() override {
        ::unsetenv(GATAN::Simulator::kSettingsVariable);
        fs::remove(settings_);
    }
    void Configure(const std::string& text) {
        std::ofstream(settings_) << text;
        ::setenv(GATAN::Simulator::kSettingsVariable, settings_.c_str(), 1);
    }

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
    ASSERT_EQ(spectra.size(), 6144u);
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
    auto record = [&](std::vector<int>& into) {
        return [&](const GATAN::SI_STATUSEnum& status) {
            std::lock_guard lock(mutex);
            into.push_back(status);
            changed.notify_all();
        };
    };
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
    ASSERT_TRUE(
        changed.wait_for(lock, 10s, [&] { return second.size() >= 2 && notifications >= 1; }));
    EXPECT_EQ(first, (std::vector<int>{2, 0}));
    EXPECT_EQ(second, first);
}

TEST_F(EelsGmsAcquisition, FailuresAndMissingOptionalInterfaces) {
    Configure("interrupt_periodicity = 0\npixel_overscan = 0\nfail_method = Abort\nfail_hresult = "
              "0x80070057\n");
    auto acquisition = CreateEelsGmsAcquisitionInterface();
    EXPECT_EQ(acquisition->GetPixelOverscanSize(), 1u);
    EXPECT_FALSE(acquisition->GetInterruptPeriodicitySupported(true, 3));
    acquisition->SetInterruptPeriodicity(2, 5);  // nothing to call
    try {
        acquisition->Abort();
        ADD_FAILURE() << "Abort did not fail";
    } catch (const Norwel::HResultException& e) {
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

}  // namespace
