/*
 * Checks the simulator at three levels: the settings parser alone, the registered type library's
 * description of the observer events, and the COM object created through CoCreateInstance. The
 * object is tried both with default settings and with a settings file it rejects. The COM tests
 * set or clear the environment variable before creation, because creation is what reads the
 * settings. Each test scopes its smart pointers in a block so they are released before
 * CoUninitialize.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/com/atl.h"
#include "platform/com/type_info.h"
#include "platform/gatan/si_acquisition_lib.h"
#include "platform/gatan/simulator_settings.h"

namespace {

using GATAN::Simulator::ParseSettings;

TEST(SimulatorSettings, ReadsKeysAndRefusesWhatItDoesNotKnow) {
    // The good input mixes a comment, a blank line, a leading space and missing spaces around '=',
    // exercising trimming and skipping. start_count 40000 parses even though it exceeds 16 bits,
    // because the parser keeps the full int.
    std::istringstream good(
        "# scenario\n\ninterrupt_periodicity = 0\n overscan=7 \nstart_count = 40000\n"
        "fail_method = SetUp\nfail_hresult = 0x80070057\nsynchronous_events = 0\njournal = "
        "/tmp/j.txt\n"
        "stall_method = Abort\nstall_seconds = 7\nstall_pauses = 5000\nidle_stop_events = 0\n"
        "spectra_type = 5\nspectra_lower_bound = -3\nspectra_length = 10\nspectra_dimensions = "
        "2\n");
    const auto settings = ParseSettings(good);
    EXPECT_FALSE(settings.interruptPeriodicity);
    // pixel_overscan is not in the text, so it shows that unset keys keep their defaults.
    EXPECT_TRUE(settings.pixelOverscan);
    EXPECT_EQ(settings.overscan, 7u);
    EXPECT_EQ(settings.startCount, 40000);
    EXPECT_EQ(settings.failMethod, "SetUp");
    // A hexadecimal HRESULT above INT32_MAX comes back as the negative int32 with the same bits.
    EXPECT_EQ(settings.failHResult, static_cast<std::int32_t>(0x80070057u));
    EXPECT_FALSE(settings.synchronousEvents);
    EXPECT_EQ(settings.journal, "/tmp/j.txt");
    EXPECT_EQ(settings.stallMethod, "Abort");
    EXPECT_EQ(settings.stallSeconds, 7);
    EXPECT_EQ(settings.stallPauses, 5000);
    EXPECT_FALSE(settings.idleStopEvents);
    EXPECT_EQ(settings.spectraType, 5);
    EXPECT_EQ(settings.spectraLowerBound, -3);
    EXPECT_EQ(settings.spectraLength, 10);
    EXPECT_EQ(settings.spectraDimensions, 2);

    const struct {
        const char* text;
        const char* message;
    } bad[] = {
        {"colour = blue\n", "line 1: unknown key \"colour\""},
        {"\noverscan\n", "line 2: expected key = value"},
        {"pixel_overscan = 2\n", "line 1: bad number \"2\""},
        {"overscan = -1\n", "line 1: bad number \"-1\""},
        {"start_count = 12abc\n", "line 1: bad number \"12abc\""},
        {"start_count = 99999999999\n", "line 1: bad number \"99999999999\""},
        {"stall_seconds = 3601\n", "line 1: bad number \"3601\""},
        {"stall_pauses = -1\n", "line 1: bad number \"-1\""},
        {"spectra_length = -2\n", "line 1: bad number \"-2\""},
        {"spectra_dimensions = 3\n", "line 1: bad number \"3\""},
    };
    for (const auto& b : bad) {
        std::istringstream in(b.text);
        try {
            ParseSettings(in);
            // This is reached only if no exception was thrown, and it records a failure showing
            // the input.
            ADD_FAILURE() << b.text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
}

// Looks up the observer interface's functions by dispatch id in type library version 1.0. An
// unknown id reports DISP_E_MEMBERNOTFOUND, and version 1.1 reports not registered.
TEST(SimulatorTypeLibrary, DescribesTheEventsForTheFunctionInfoLookup) {
    ITypeLib* library = nullptr;
    ASSERT_EQ(LoadRegTypeLib(uuidof<GATAN::__SIAcquisitionLib>(), 1, 0, 0, &library), S_OK);
    ITypeInfo* events = nullptr;
    ASSERT_EQ(library->GetTypeInfoOfGuid(uuidof<GATAN::ISpectrumImagingObserver>(), &events), S_OK);
    comrt::FuncInfo status;
    ASSERT_EQ(comrt::GetFuncInfoFromId(events, GATAN::DISPID_StatusChanged, status), S_OK);
    EXPECT_EQ(status.nParams, 1);
    EXPECT_EQ(status.pVarTypes[0], VT_I4);  // the enumeration stands for a 32-bit integer
    comrt::FuncInfo notification;
    ASSERT_EQ(comrt::GetFuncInfoFromId(events, GATAN::DISPID_Notification, notification), S_OK);
    EXPECT_EQ(notification.pVarTypes[0], VT_BSTR);
    comrt::FuncInfo none;
    EXPECT_EQ(comrt::GetFuncInfoFromId(events, 2, none), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(LoadRegTypeLib(uuidof<GATAN::__SIAcquisitionLib>(), 1, 1, 0, &library),
              TYPE_E_LIBNOTREGISTERED);
    events->Release();
}

TEST(Simulator, OffersTheOptionalInterfacesItsSettingsName) {
    ::unsetenv(GATAN::Simulator::kSettingsVariable);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    {
        ATL::CComPtr<GATAN::ISpectrumImagingAcquisition> acquisition;
        ASSERT_EQ(acquisition.CoCreateInstance(GATAN::CLSID_SpectrumImagingAcquisition), S_OK);
        ATL::CComPtr<GATAN::IPixelOverscan> overscan;
        ASSERT_EQ(acquisition.QueryInterface(&overscan), S_OK);
        ULONG size = 0;
        EXPECT_EQ(overscan->GetPixelOverscanSize(&size), S_OK);
        // The default overscan size is 2, and the default start_count makes Start report 1.
        EXPECT_EQ(size, 2u);
        SHORT count = 0;
        EXPECT_EQ(acquisition->Start(&count), S_OK);
        EXPECT_EQ(count, 1);
        SAFEARRAY* spectra = nullptr;
        EXPECT_EQ(acquisition->GetSpectra(0, 0, 3, &spectra), S_OK);
        LONG upper = 0;
        EXPECT_EQ(SafeArrayGetUBound(spectra, 1, &upper), S_OK);
        // The default spectra_length of -1 means count x 2048 elements; with a count of 3 and
        // lower bound 0, the upper bound is 3 * 2048 - 1 = 6143.
        EXPECT_EQ(upper, 3 * 2048 - 1);
        SafeArrayDestroy(spectra);
    }
    CoUninitialize();
}

// A settings file that cannot be used fails the creation; the reason, UTF-8
// in the file, reaches the error information as the same text.
TEST(Simulator, BadSettingsFailTheCreationWithTheReason) {
    // The process id in the file name keeps concurrent test runs from sharing the file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("gatan_bad_" + std::to_string(::getpid()) + ".txt");
    // A non-ASCII key checks that the UTF-8 reason survives into the BSTR description.
    std::ofstream(path) << "colour_\u00fc = blue\n";
    ::setenv(GATAN::Simulator::kSettingsVariable, path.c_str(), 1);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    {
        ATL::CComPtr<GATAN::ISpectrumImagingAcquisition> acquisition;
        EXPECT_EQ(acquisition.CoCreateInstance(GATAN::CLSID_SpectrumImagingAcquisition), E_FAIL);
        IErrorInfo* info = nullptr;
        ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
        ASSERT_NE(info, nullptr);
        BSTR description = nullptr;
        EXPECT_EQ(info->GetDescription(&description), S_OK);
        // The BSTR is read as UTF-16 over its stored length.
        const std::u16string text(description, SysStringLen(description));
        EXPECT_NE(text.find(u"unknown key \"colour_\u00fc\""), std::u16string::npos);
        SysFreeString(description);
        info->Release();
    }
    CoUninitialize();
    ::unsetenv(GATAN::Simulator::kSettingsVariable);
    std::filesystem::remove(path);
}

}  // namespace
