/*
 * Builds a KestrumApplication from an invented command line for each test and drives its start-up
 * steps one by one, without Run. Instance-record tests attach the shared settings, change them
 * directly and check what ForgetUnansweredServers or OnServerIdReplaced leave behind. The graphics
 * and WMI checks are steered through a system settings file, and their results are read back from
 * the log files that LogSetup writes under the environment's data folder. Window-creation tests
 * first write QSettings values, then call CreateWindows and LoadProductModules and check windows,
 * modules, pages, services and the consent dialog.
 */
#include "launcher/kestrum_application.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QSettings>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "launcher/log_setup.h"
#include "launcher/testing/application_environment.h"
#include "launcher/testing/kestrum_application_test_access.h"
#include "platform/omrik_common/broadcasting.h"
#include "platform/omrik_common/gl.h"
#include "platform/omrik_common/system_info.h"
#include "platform/omrik_common/ui_messages.h"
#include "platform/shell/about_dialog_base.h"
#include "platform/shell/data_analytics_policy_widget.h"
#include "platform/shell/main_window.h"

namespace {

using Norwel::Kestrum::KestrumApplication;
using Norwel::Kestrum::KestrumApplicationTestAccess;
using Norwel::Omrik::ShellLib::SharedSettings;

// Reads the whole file as text. A file that cannot be opened gives an empty string, so the later
// find calls report npos instead of throwing.
std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class KestrumApplicationTest : public testing::Test {
protected:
    // The argv entries point into the strings held in arguments_, and argc_ is a member because
    // the constructor takes it by reference. So the application returned must be destroyed before
    // the next Make rebuilds both vectors (ProcessingOnlyNeedsAParsedCommandLine resets it for
    // that reason). "kestrum" is always argv[0], and the list ends with a null pointer.
    std::unique_ptr<KestrumApplication> Make(std::vector<std::string> arguments = {}) {
        arguments_ = {"kestrum"};
        arguments_.insert(arguments_.end(), arguments.begin(), arguments.end());
        argv_.clear();
        for (std::string& argument : arguments_) {
            argv_.push_back(argument.data());
        }
        argv_.push_back(nullptr);
        argc_ = static_cast<int>(arguments_.size());
        return std::make_unique<KestrumApplication>(argc_, argv_.data());
    }

    // The folder where the tests expect LogSetup to write launcher_test.log (main) and
    // launcher_test_Dev.log (dev).
    std::filesystem::path LogFolder() const {
        return std::filesystem::path(environment_.Path("data").toStdString()) / "Norwel" /
               "launcher_test";
    }

    Norwel::Kestrum::Testing::ApplicationEnvironment environment_;
    std::vector<std::string> arguments_;
    std::vector<char*> argv_;
    int argc_ = 0;
};

TEST_F(KestrumApplicationTest, DestructorLetsEachWindowForgetItsServicesAndLogsEachFailure) {
    {
        // As in the program's main: the log set-up is declared first and made
        // after the application, and the scope's end destroys the application first.
        std::unique_ptr<Norwel::Kestrum::LogSetup> logs;
        auto application = Make();
        logs = std::make_unique<Norwel::Kestrum::LogSetup>();
        logs->Initialize();
        auto& services = application->GetServiceContainer();
        auto* processing = new Norwel::Omrik::ShellLib::ProcessingWindow(services);
        auto* acquisition = new Norwel::Omrik::ShellLib::AcquisitionWindow(services);
        // Only the processing window's services are registered, so the destructor's ForgetServices
        // succeeds for it and fails for the acquisition window.
        processing->RegisterServices();
        // The acquisition window's services were never registered: forgetting them fails.
        application->AddMainWindow(processing);
        application->AddMainWindow(acquisition);
        // Hands both windows to the application, so its destructor visits each of them when the
        // scope ends.
        KestrumApplicationTestAccess::SetWindows(*application, processing, acquisition);
    }
    // The scope has closed, so the application is gone while the log set-up was still alive to
    // record its messages. The failure appears at severity 2 in the main log, and only the
    // processing window's success appears in the dev log.
    const std::string main = ReadAll(LogFolder() / "launcher_test.log");
    const std::string dev = ReadAll(LogFolder() / "launcher_test_Dev.log");
    EXPECT_NE(std::string::npos,
              main.find("[2] Exception occurred in the desctructor of the KestrumApplication when "
                        "calling ForgetServices of main windows."));
    EXPECT_NE(std::string::npos, dev.find(" - Processing forgotten")) << dev;
    EXPECT_EQ(std::string::npos, dev.find(" - Acquisition forgotten"));
}

TEST_F(KestrumApplicationTest, ServerIdReplacedUnderTheLock) {
    auto application = Make();
    application->SetUpSharedMemory();
    SharedSettings* settings = application->GetSharedSettings();
    settings->AddId(7);
    settings->AddId(8);
    // The replacement keeps the old id's position: {7, 8} becomes {9, 8}, not {8, 9}.
    application->OnServerIdReplaced(7, 9);
    EXPECT_EQ((std::vector<std::uint64_t>{9, 8}), application->GetSharedSettings()->GetIds());
}

TEST_F(KestrumApplicationTest, ReceivedFileNamesAreBroadcastAndAdded) {
    auto application = Make();
    using Norwel::Omrik::UiMessages::RequestLoadExperiments;
    // The transmitter is found as a child of the application whose object name is the message's
    // type name. Without it the subscription below could not be made.
    auto* transmitter =
        application->findChild<Norwel::Omrik::Broadcasting::Transmitter<RequestLoadExperiments>*>(
            QString::fromStdString(
                Norwel::Omrik::Broadcasting::TypeName<RequestLoadExperiments>()));
    ASSERT_NE(nullptr, transmitter);
    std::vector<QStringList> broadcast;
    auto connection = transmitter->Subscribe(
        [&](const RequestLoadExperiments& m) { broadcast.push_back(m.fileNames); });

    // An empty list is neither broadcast nor added.
    application->OnFileNamesReceived({});
    EXPECT_TRUE(broadcast.empty());
    application->OnFileNamesReceived({"a.emd", "b.emd"});
    ASSERT_EQ(1u, broadcast.size());
    EXPECT_EQ(QStringList({"a.emd", "b.emd"}), broadcast[0]);
    EXPECT_EQ(QStringList({"a.emd", "b.emd"}), application->GetDocuments().GetFileNames());

    // Without the transmitter the names are still added.
    delete transmitter;
    application->OnFileNamesReceived({"c.emd"});
    EXPECT_EQ(3, application->GetDocuments().GetFileNames().size());
}

TEST_F(KestrumApplicationTest, ServersThatDoNotAnswerAreForgotten) {
    struct Case {
        const char* name;
        bool liveIsAcquisition;
        bool flagAfter;
    };
    for (const Case c :
         {Case{"DeadAcquisition", false, false}, Case{"LiveAcquisition", true, true}}) {
        auto application = Make();
        Norwel::Omrik::ShellLib::Server live;
        // The live server's id plus one, an id no server in this test listens on.
        const std::uint64_t dead = live.GetId() + 1;
        application->SetUpSharedMemory();
        SharedSettings* settings = application->GetSharedSettings();
        // Zeroes the whole record so each case starts with no ids and no flags left by the
        // environment or an earlier case.
        std::memset(static_cast<void*>(settings), 0, sizeof *settings);
        settings->AddId(dead);
        settings->AddId(live.GetId());
        settings->acquisitionInstance = 1;
        // DeadAcquisition points the acquisition id at the unanswering server, so the flag must be
        // cleared. LiveAcquisition points it at the live one, so the flag stays set.
        settings->SetAcquisitionId(c.liveIsAcquisition ? live.GetId() : dead);

        // The live server accepts on this thread's event loop: probe from another.
        auto done = std::async(std::launch::async, [&] { application->ForgetUnansweredServers(); });
        QElapsedTimer timer;
        timer.start();
        // Pumps this thread's events so the live server can accept. The loop gives up after 10 s
        // so a hung probe fails the test instead of blocking it.
        while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
               timer.elapsed() < 10000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        // get rethrows any exception thrown by ForgetUnansweredServers on the worker thread.
        done.get();
        EXPECT_EQ((std::vector<std::uint64_t>{live.GetId()}), settings->GetIds()) << c.name;
        EXPECT_EQ(c.flagAfter, settings->acquisitionInstance != 0) << c.name;
        // Releases the record before the next case makes a new application.
        application->ReleaseInstance();
    }
}

TEST_F(KestrumApplicationTest, ProcessingOnlyNeedsAParsedCommandLine) {
    EXPECT_TRUE(Make({"--processing-only"})->IsProcessingOnly());
    // An unknown option makes parsing fail, and then --processing-only is not honoured either.
    EXPECT_FALSE(Make({"--processing-only", "--bogus"})->IsProcessingOnly());
    auto application = Make({"a.emd"});
    EXPECT_FALSE(application->IsProcessingOnly());
    EXPECT_FALSE(application->PrefersOwnInstance());
    // Forcing processing-only overrides a command line that did not ask for it.
    application->ForceProcessingOnly();
    EXPECT_TRUE(application->IsProcessingOnly());
    application.reset();
    EXPECT_TRUE(Make({"--new-instance", "a.emd"})->PrefersOwnInstance());
}

// Writes the text to the file and points the SystemInfo settings variable at it for the object's
// lifetime. The destructor removes the variable, so later checks see the default settings again.
class SystemSettings {
public:
    explicit SystemSettings(const QString& path, const char* text) {
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(text);
        ::setenv(Norwel::Omrik::SystemInfo::kSettingsVariable, path.toUtf8().constData(), 1);
    }
    ~SystemSettings() { ::unsetenv(Norwel::Omrik::SystemInfo::kSettingsVariable); }
};

TEST_F(KestrumApplicationTest, GraphicsCheckIgnoresCodeFourSilentlyAndReportsOthers) {
    Norwel::Kestrum::LogSetup logs;
    logs.Initialize();
    auto application = Make();
    // Under the default settings the check must not log an error.
    application->CheckGraphics();
    std::string main = ReadAll(LogFolder() / "launcher_test.log");
    EXPECT_EQ(std::string::npos, main.find("Graphics configuration error"));
    // Mesa's llvmpipe is a software renderer (code 4): then not even the description is logged.
    const bool software = main.find("Graphics Configuration: ") == std::string::npos;
    if (!software) {
        EXPECT_NE(std::string::npos, main.find("[2] Graphics Configuration: Vendor: "));
    }

    // A minimum OpenGL version of 99.0 cannot be met, so CheckGraphics throws with error code 3
    // and logs the error at severity 4.
    SystemSettings settings(environment_.Path("system.txt"), "gl.minimum_version = 99.0\n");
    try {
        application->CheckGraphics();
        FAIL() << "no exception";
    } catch (const Norwel::Omrik::GL::InvalidConfigurationException& e) {
        EXPECT_EQ(3, e.GetErrorCode());
    }
    main = ReadAll(LogFolder() / "launcher_test.log");
    EXPECT_NE(std::string::npos, main.find("[4] Graphics configuration error: OpenGL "));
}

TEST_F(KestrumApplicationTest, StoppedServiceEndsTheStartWithThePartsTexts) {
    Norwel::Kestrum::LogSetup logs;
    logs.Initialize();
    auto application = Make();
    // Under the default settings the service counts as running.
    EXPECT_NO_THROW(application->CheckWmiService());
    SystemSettings settings(environment_.Path("system.txt"), "service.winmgmt = stopped\n");
    try {
        // The exception carries the two-line text meant for the user, while the log gets a
        // one-line variant ending in "Exiting application."
        application->CheckWmiService();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(
            "The Windows Management Instrumentation Service is not running and is required "
            "to start Kestrum.\nPlease contact your local IT department to enable this "
            "service.",
            e.what());
    }
    EXPECT_NE(std::string::npos,
              ReadAll(LogFolder() / "launcher_test.log")
                  .find("[4] The Windows Management Instrumentation Service is not running and is "
                        "required to start Kestrum. Exiting application.\n"));
}

// One start: the command line, the Installation/Type and DataAnalytics/analyticsPolicyShow values
// written before it, and the expected counts of main windows and loaded modules, and whether a
// consent dialog exists.
struct WindowsCase {
    const char* name;
    std::vector<std::string> arguments;
    int installationType;
    bool policyShow;
    std::size_t windows;
    int modules;
    bool consent;
};

// Lets gtest print a failing case by its name.
void PrintTo(const WindowsCase& c, std::ostream* os) { *os << c.name; }

class Windows : public KestrumApplicationTest, public testing::WithParamInterface<WindowsCase> {};

TEST_P(Windows, WindowsModulesAndConsentDialog) {
    const WindowsCase& c = GetParam();
    auto application = Make(c.arguments);
    QSettings settings;
    settings.setValue("Installation/Type", c.installationType);
    settings.setValue("DataAnalytics/analyticsPolicyShow", c.policyShow);
    // The probe reaches nothing: loopback addresses without listeners.
    settings.setValue("Network/ProbeHosts", QStringList{"127.0.0.1", "127.0.0.2", "127.0.0.3"});
    settings.setValue("Network/ProbeDomains", QStringList{"a.invalid", "b.invalid", "c.invalid"});
    settings.setValue("Network/ProbePort", 1);
    settings.sync();
    int signals_ = 0;
    auto connection = application->ApplicationSignal().connect([&] { ++signals_; });

    application->CreateWindows();
    application->LoadProductModules();

    // The application signal fires exactly once across both calls.
    EXPECT_EQ(1, signals_);
    EXPECT_EQ(c.windows, application->GetMainWindows().size());
    EXPECT_EQ(c.windows == 2, application->GetAcquisitionWindow() != nullptr);
    ASSERT_NE(nullptr, application->GetProcessingWindow());
    EXPECT_EQ(application->GetAboutDialog(), application->GetProcessingWindow()->GetAboutDialog());
    EXPECT_EQ(c.modules, application->GetLoadedModules().size());
    // Seven modules means the acquisition module was loaded. Processing-only starts load the other
    // six.
    EXPECT_EQ(c.modules == 7, application->GetLoadedModules().contains("KestrumAcquisition"));
    // The acquisition module's page is in the acquisition window only.
    const QStringList pages = application->GetProcessingWindow()->GetPageTitles();
    // The processing window always shows the six processing pages, with or without the acquisition
    // module.
    EXPECT_EQ(6, pages.size());
    EXPECT_TRUE(pages.contains("Elemental Maps"));
    EXPECT_FALSE(pages.contains("Acquisition"));
    if (application->GetAcquisitionWindow() != nullptr) {
        EXPECT_EQ(7, application->GetAcquisitionWindow()->GetPageTitles().size());
        EXPECT_EQ("Acquisition", application->GetAcquisitionWindow()->GetPageTitles().front());
    }
    // The dialog, when made, belongs to the processing window.
    EXPECT_EQ(c.consent, application->GetConsentDialog() != nullptr);
    if (c.consent) {
        EXPECT_EQ(application->GetProcessingWindow(),
                  application->GetConsentDialog()->parentWidget());
    }
    EXPECT_TRUE(
        application->GetServiceContainer().Contains("Norwel.Kestrum.ShellLib.ProcessingUIService"));
    EXPECT_EQ(c.windows == 2, application->GetServiceContainer().Contains(
                                  "Norwel.Kestrum.ShellLib.AcquisitionUIService"));
}

// The consent dialog appears only for installation type 1 with analyticsPolicyShow true. Type 2 or
// an already-shown policy suppresses it, and "--processing-only" drops the acquisition window and
// module.
INSTANTIATE_TEST_SUITE_P(
    Starts, Windows,
    testing::Values(WindowsCase{"Acquisition", {}, 1, true, 2, 7, true},
                    WindowsCase{"ProcessingOnly", {"--processing-only"}, 1, true, 1, 6, true},
                    WindowsCase{"ServiceInstallation", {}, 2, true, 2, 7, false},
                    WindowsCase{"PolicyShownBefore", {}, 1, false, 2, 7, false}),
    [](const testing::TestParamInfo<WindowsCase>& info) { return std::string(info.param.name); });

TEST(AbsoluteFileNames, RelativeNamesJoinTheFolderAbsoluteOnesAndUrlsStay) {
    const QDir folder("/work/w2");
    struct Case {
        const char* name;
        const char* sent;  // null: left out
    };
    // For example, "../up.emd" against /work/w2 resolves to /work/up.emd, and
    // "/abs//x/./y/../x.emd" is normalised to /abs/x/x.emd. "C:x.emd" has no "://", so it is
    // joined to the folder like any relative name, and the empty name yields an empty list.
    for (const Case& c :
         {Case{"rel.emd", "/work/w2/rel.emd"}, Case{"sub/b c.emd", "/work/w2/sub/b c.emd"},
          Case{"../up.emd", "/work/up.emd"}, Case{"./a.emd", "/work/w2/a.emd"},
          Case{"/abs//x/./y/../x.emd", "/abs/x/x.emd"}, Case{"/abs/x.emd", "/abs/x.emd"},
          Case{"file:///abs/y.emd", "file:///abs/y.emd"},
          Case{"https://host/z.emd", "https://host/z.emd"}, Case{"C:x.emd", "/work/w2/C:x.emd"},
          Case{"", nullptr}}) {
        const QStringList sent = c.sent != nullptr ? QStringList{c.sent} : QStringList{};
        EXPECT_EQ(sent, KestrumApplication::AbsoluteFileNames({c.name}, folder)) << c.name;
    }
}

TEST_F(KestrumApplicationTest, ALaterInstancesWindowsAreOffsetFromTheFirstOnes) {
    // The windows of the first instance, and of a processing-only one started
    // while another instance is registered.
    const auto positions = [&](std::vector<std::string> arguments, bool another) {
        auto application = Make(std::move(arguments));
        if (another) {
            application->GetSharedSettings()->AddId(12345);
        }
        application->SetUpServer();
        application->CreateWindows();
        std::vector<QPoint> at;
        for (auto* window : application->GetMainWindows()) {
            at.push_back(window->pos());
        }
        application->ReleaseInstance();
        return at;
    };
    const std::vector<QPoint> first = positions({}, false);
    const std::vector<QPoint> second = positions({"--processing-only"}, true);
    ASSERT_EQ(2u, first.size());
    ASSERT_EQ(1u, second.size());
    // The first instance's two windows must not overlap in position, and the later processing-only
    // window must avoid both.
    EXPECT_NE(first[0], first[1]);
    for (const QPoint& taken : first) {
        EXPECT_NE(taken, second[0]);
    }
}

TEST_F(KestrumApplicationTest, TheConsentDialogsAnswerShowsInTheOpenAboutBox) {
    auto application = Make();
    QSettings settings;
    // Loopback hosts without listeners and .invalid domains, so the network probe reaches nothing.
    settings.setValue("Network/ProbeHosts", QStringList{"127.0.0.1", "127.0.0.2", "127.0.0.3"});
    settings.setValue("Network/ProbeDomains", QStringList{"a.invalid", "b.invalid", "c.invalid"});
    settings.setValue("Network/ProbePort", 1);
    settings.sync();
    application->CreateWindows();
    ASSERT_NE(nullptr, application->GetConsentDialog());
    auto about = application->GetAboutDialog();
    about->show();
    // The box starts unchecked, so the check after the click can only pass if the dialog's answer
    // reached it.
    ASSERT_FALSE(about->GetDataAnalyticsCheckbox()->isChecked());

    application->GetConsentDialog()->findChild<QPushButton*>("agreeButton")->click();
    EXPECT_TRUE(about->GetDataAnalyticsCheckbox()->isChecked());
    // The default false makes a missing key fail this check. The later read uses true for the same
    // reason.
    EXPECT_TRUE(QSettings().value("DataAnalytics/userLogAuthorization", false).toBool());

    // The About box's own click still decides.
    about->GetDataAnalyticsCheckbox()->click();
    EXPECT_FALSE(about->GetDataAnalyticsCheckbox()->isChecked());
    EXPECT_FALSE(QSettings().value("DataAnalytics/userLogAuthorization", true).toBool());
}

}  // namespace
