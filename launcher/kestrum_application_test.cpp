#include "launcher/kestrum_application.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "launcher/log_setup.h"
#include "launcher/testing/application_environment.h"
#include "launcher/testing/kestrum_application_test_access.h"
#include "platform/omrik_common/broadcasting.h"
#include "platform/omrik_common/ui_messages.h"
#include "platform/shell/main_window.h"

namespace {

using Norwel::Kestrum::KestrumApplication;
using Norwel::Kestrum::KestrumApplicationTestAccess;
using Norwel::Omrik::ShellLib::SharedSettings;

std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class KestrumApplicationTest : public testing::Test {
protected:
    std::unique_ptr<KestrumApplication> Make(std::vector<std::string> arguments = {})
    {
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

    std::filesystem::path LogFolder() const
    {
        return std::filesystem::path(environment_.Path("data").toStdString()) / "Norwel" /
               "launcher_test";
    }

    Norwel::Kestrum::Testing::ApplicationEnvironment environment_;
    std::vector<std::string> arguments_;
    std::vector<char*> argv_;
    int argc_ = 0;
};

TEST_F(KestrumApplicationTest, DestructorLetsEachWindowForgetItsServicesAndLogsEachFailure)
{
    {
        auto logs = std::make_unique<Norwel::Kestrum::LogSetup>();
        logs->Initialize();
        auto application = Make();
        auto& services = application->GetServiceContainer();
        auto* processing = new Norwel::Omrik::ShellLib::ProcessingWindow(services);
        auto* acquisition = new Norwel::Omrik::ShellLib::AcquisitionWindow(services);
        processing->RegisterServices();
        // The acquisition window's services were never registered: forgetting them fails.
        application->AddMainWindow(processing);
        application->AddMainWindow(acquisition);
        KestrumApplicationTestAccess::SetWindows(*application, processing, acquisition);
        application.reset();
    }
    const std::string main = ReadAll(LogFolder() / "launcher_test.log");
    const std::string dev = ReadAll(LogFolder() / "launcher_test_Dev.log");
    EXPECT_NE(std::string::npos,
              main.find("[2] Exception occurred in the desctructor of the KestrumApplication when "
                        "calling ForgetServices of main windows."));
    EXPECT_NE(std::string::npos, dev.find(" - Processing forgotten")) << dev;
    EXPECT_EQ(std::string::npos, dev.find(" - Acquisition forgotten"));
}

TEST_F(KestrumApplicationTest, ServerIdReplacedUnderTheLock)
{
    auto application = Make();
    application->SetUpSharedMemory();
    SharedSettings* settings = application->GetSharedSettings();
    settings->AddId(7);
    settings->AddId(8);
    application->OnServerIdReplaced(7, 9);
    EXPECT_EQ((std::vector<std::uint64_t>{9, 8}), application->GetSharedSettings()->GetIds());
}

TEST_F(KestrumApplicationTest, ReceivedFileNamesAreBroadcastAndAdded)
{
    auto application = Make();
    using Norwel::Omrik::UiMessages::RequestLoadExperiments;
    auto* transmitter = application->findChild<
        Norwel::Omrik::Broadcasting::Transmitter<RequestLoadExperiments>*>(
        QString::fromStdString(Norwel::Omrik::Broadcasting::TypeName<RequestLoadExperiments>()));
    ASSERT_NE(nullptr, transmitter);
    std::vector<QStringList> broadcast;
    auto connection = transmitter->Subscribe(
        [&](const RequestLoadExperiments& m) { broadcast.push_back(m.fileNames); });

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

TEST_F(KestrumApplicationTest, ServersThatDoNotAnswerAreForgotten)
{
    struct Case {
        const char* name;
        bool liveIsAcquisition;
        bool flagAfter;
    };
    for (const Case c : {Case{"DeadAcquisition", false, false}, Case{"LiveAcquisition", true, true}}) {
        auto application = Make();
        Norwel::Omrik::ShellLib::Server live;
        const std::uint64_t dead = live.GetId() + 1;
        application->SetUpSharedMemory();
        SharedSettings* settings = application->GetSharedSettings();
        std::memset(static_cast<void*>(settings), 0, sizeof *settings);
        settings->AddId(dead);
        settings->AddId(live.GetId());
        settings->acquisitionInstance = 1;
        settings->SetAcquisitionId(c.liveIsAcquisition ? live.GetId() : dead);

        // The live server accepts on this thread's event loop: probe from another.
        auto done = std::async(std::launch::async, [&] { application->ForgetUnansweredServers(); });
        QElapsedTimer timer;
        timer.start();
        while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
               timer.elapsed() < 10000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        done.get();
        EXPECT_EQ((std::vector<std::uint64_t>{live.GetId()}), settings->GetIds()) << c.name;
        EXPECT_EQ(c.flagAfter, settings->acquisitionInstance != 0) << c.name;
        application->ReleaseInstance();
    }
}

TEST_F(KestrumApplicationTest, ProcessingOnlyNeedsAParsedCommandLine)
{
    EXPECT_TRUE(Make({"--processing-only"})->IsProcessingOnly());
    EXPECT_FALSE(Make({"--processing-only", "--bogus"})->IsProcessingOnly());
    auto application = Make({"a.emd"});
    EXPECT_FALSE(application->IsProcessingOnly());
    EXPECT_FALSE(application->PrefersOwnInstance());
    application->ForceProcessingOnly();
    EXPECT_TRUE(application->IsProcessingOnly());
    application.reset();
    EXPECT_TRUE(Make({"--new-instance", "a.emd"})->PrefersOwnInstance());
}

}  // namespace
