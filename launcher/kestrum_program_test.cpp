// Kestrum as a process: instance decision, hand-off, shutdown, start-up
// failures and log files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>

#include "launcher/testing/kestrum_process.h"

namespace {

using Norwel::Kestrum::Testing::KestrumSandbox;
using Norwel::Omrik::ShellLib::SharedSettings;

class KestrumProgram : public testing::Test {
protected:
    // Waits until the segment holds this many server ids.
    bool WaitForIds(std::size_t count) {
        return KestrumSandbox::WaitFor([&] {
            const auto segment = sandbox_.ReadSegment();
            return segment && segment->GetIds().size() == count;
        });
    }

    SharedSettings Segment() {
        const auto segment = sandbox_.ReadSegment();
        EXPECT_TRUE(segment.has_value());
        return segment.value_or(SharedSettings{});
    }

    std::unique_ptr<QProcess> StartFirst(const QStringList& arguments = {}) {
        auto first = sandbox_.Start(arguments);
        EXPECT_TRUE(WaitForIds(1)) << sandbox_.MainLog().toStdString();
        return first;
    }

    KestrumSandbox sandbox_;
};

TEST_F(KestrumProgram, FirstProcessRegistersAsTheAcquisitionInstanceAndShutdownClearsIt) {
    auto first = StartFirst();
    SharedSettings segment = Segment();
    EXPECT_EQ(1, segment.acquisitionInstance);
    EXPECT_NE(0u, segment.GetId());
    EXPECT_TRUE(sandbox_.MainLog().contains(QRegularExpression(
        "\\[2\\] Main: Start application \\d+\\.\\d+\\.\\d+-\\S+ - \\d{4}-\\d{2}-\\d{2}\n")))
        << sandbox_.MainLog().toStdString();
    EXPECT_TRUE(KestrumSandbox::WaitFor([&] {
        return sandbox_.MainLog().contains("[2] ZORV thread priority set to BELOW_NORMAL");
    }));

    EXPECT_EQ(0, KestrumSandbox::Terminate(*first));
    segment = Segment();
    EXPECT_EQ(0, segment.acquisitionInstance);
    EXPECT_TRUE(segment.GetIds().empty());
}

TEST_F(KestrumProgram, SecondProcessWithFileNamesHandsThemOverAndEnds) {
    auto first = StartFirst();
    EXPECT_EQ(0, sandbox_.Run({"/data/a.emd", "/data/b c.emd"}));
    EXPECT_TRUE(KestrumSandbox::WaitFor([&] {
        return sandbox_.MainLog().contains("Files added: /data/a.emd, /data/b c.emd");
    })) << sandbox_.MainLog().toStdString();
    const QString log = sandbox_.MainLog();
    EXPECT_TRUE(log.contains("[4] Application instance already running. Exiting application."));
    EXPECT_TRUE(log.contains("Request to load experiments: /data/a.emd, /data/b c.emd"));
    EXPECT_LT(log.indexOf("Request to load experiments"), log.indexOf("Files added: /data/a.emd"));
    EXPECT_EQ(1u, Segment().GetIds().size());
    EXPECT_EQ(0, KestrumSandbox::Terminate(*first));
}

TEST_F(KestrumProgram, SecondProcessWithoutFileNamesRunsProcessingOnly) {
    auto first = StartFirst();
    auto second = sandbox_.Start({});
    ASSERT_TRUE(WaitForIds(2));
    EXPECT_EQ(1, Segment().acquisitionInstance);
    EXPECT_EQ(0, KestrumSandbox::Terminate(*second));
    const SharedSettings segment = Segment();
    EXPECT_EQ(1u, segment.GetIds().size());
    EXPECT_EQ(1, segment.acquisitionInstance);  // a processing-only instance leaves it alone
    EXPECT_EQ(0, KestrumSandbox::Terminate(*first));
    EXPECT_EQ(0, Segment().acquisitionInstance);
}

TEST_F(KestrumProgram, NewInstanceSwitchWithoutAnAcquisitionInstanceBecomesIt) {
    auto first = StartFirst({"--processing-only"});
    EXPECT_EQ(0, Segment().acquisitionInstance);
    auto second = sandbox_.Start({"--new-instance", "/data/x.emd"});
    ASSERT_TRUE(WaitForIds(2));
    EXPECT_EQ(1, Segment().acquisitionInstance);
    EXPECT_TRUE(KestrumSandbox::WaitFor(
        [&] { return sandbox_.MainLog().contains("Files added: /data/x.emd"); }));
    EXPECT_EQ(0, KestrumSandbox::Terminate(*second));
    EXPECT_EQ(0, Segment().acquisitionInstance);
    EXPECT_EQ(0, KestrumSandbox::Terminate(*first));
}

TEST_F(KestrumProgram, AKilledAcquisitionInstanceDoesNotCaptureLaterStarts) {
    auto first = StartFirst();
    auto processing = sandbox_.Start({});
    ASSERT_TRUE(WaitForIds(2));
    const std::uint64_t processingId = Segment().GetIds()[1];
    KestrumSandbox::Kill(*first);

    // Files go to the instance that still runs.
    EXPECT_EQ(0, sandbox_.Run({"/data/after.emd"}));
    EXPECT_TRUE(KestrumSandbox::WaitFor(
        [&] { return sandbox_.MainLog().contains("Files added: /data/after.emd"); }));
    SharedSettings segment = Segment();
    EXPECT_EQ((std::vector<std::uint64_t>{processingId}), segment.GetIds());
    EXPECT_EQ(0, segment.acquisitionInstance);

    // And a plain start becomes the acquisition instance again.
    auto next = sandbox_.Start({});
    ASSERT_TRUE(WaitForIds(2));
    EXPECT_EQ(1, Segment().acquisitionInstance);
    EXPECT_EQ(0, KestrumSandbox::Terminate(*next));
    EXPECT_EQ(0, KestrumSandbox::Terminate(*processing));
}

TEST_F(KestrumProgram, AKilledOnlyInstanceIsFollowedByAFreshStart) {
    auto first = sandbox_.Start({});
    ASSERT_TRUE(
        KestrumSandbox::WaitFor([&] { return sandbox_.MainLog().contains("ZORV thread"); }));
    KestrumSandbox::Kill(*first);
    auto next = StartFirst({"/data/y.emd"});
    EXPECT_EQ(1, Segment().acquisitionInstance);
    EXPECT_TRUE(KestrumSandbox::WaitFor(
        [&] { return sandbox_.MainLog().contains("Files added: /data/y.emd"); }));
    EXPECT_EQ(0, KestrumSandbox::Terminate(*next));
}

TEST_F(KestrumProgram, FileNamesForAnInstanceThatCannotBeReachedAreOpenedByANewOne) {
    // A segment left by instances that crashed, still held by another process.
    SharedSettings stale{};
    stale.AddId(1234567);
    stale.SetAcquisitionId(1234567);
    stale.acquisitionInstance = 1;
    sandbox_.WriteSegment(stale);

    auto own = sandbox_.Start({"/data/kept.emd"});
    ASSERT_TRUE(KestrumSandbox::WaitFor([&] {
        return sandbox_.MainLog().contains("Files added: /data/kept.emd");
    })) << sandbox_.MainLog().toStdString();
    const QString log = sandbox_.MainLog();
    EXPECT_TRUE(
        log.contains("[3] Removed the server id 1234567 of an instance that does not answer."));
    EXPECT_TRUE(log.contains("[3] The running instance did not take the file names; starting an "
                             "instance of its own with them."));
    ASSERT_TRUE(WaitForIds(1));
    const SharedSettings segment = Segment();
    EXPECT_NE(1234567u, segment.GetId());
    EXPECT_EQ(1, segment.acquisitionInstance);
    EXPECT_EQ(0, KestrumSandbox::Terminate(*own));
}

TEST_F(KestrumProgram, UnhandledOptionsPrintAndEndWithOneWithoutStarting) {
    struct Case {
        QStringList arguments;
        const char* printed;
    };
    for (const Case& c : {Case{{"--help"}, "Usage:"}, Case{{"--version"}, "Kestrum 1."}}) {
        QString output;
        EXPECT_EQ(1, sandbox_.Run(c.arguments, &output));
        EXPECT_TRUE(output.contains(c.printed)) << output.toStdString();
    }
    EXPECT_EQ(1, sandbox_.Run({"--no-such-option"}));
    EXPECT_TRUE(sandbox_.Dialogs().empty());
    EXPECT_FALSE(sandbox_.MainLog().contains("Start application"));
    EXPECT_FALSE(sandbox_.ReadSegment().has_value());
}

TEST_F(KestrumProgram, WarningAndErrorOfTheInitialisationAreShownAndEndWithOne) {
    EXPECT_EQ(1, sandbox_.Run({"--debug", "gl"}));
    ASSERT_EQ(1u, sandbox_.Dialogs().size());
    QJsonObject warning = sandbox_.Dialogs()[0];
    EXPECT_EQ("Kestrum", warning["title"].toString());
    EXPECT_EQ("errorDialog", warning["objectName"].toString());
    EXPECT_EQ(2, warning["icon"].toInt());  // QMessageBox::Warning
    EXPECT_EQ("Debug options are available in a development installation only.",
              warning["text"].toString());

    sandbox_.WriteSettings("[Installation]\nType=7\n");
    EXPECT_EQ(1, sandbox_.Run({}));
    ASSERT_EQ(2u, sandbox_.Dialogs().size());
    const QJsonObject error = sandbox_.Dialogs()[1];
    EXPECT_EQ("Cannot start Kestrum,", error["text"].toString());
    EXPECT_EQ(3, error["icon"].toInt());  // QMessageBox::Critical
    EXPECT_TRUE(error["informativeText"].toString().contains("installation type"))
        << error["informativeText"].toString().toStdString();
    EXPECT_TRUE(sandbox_.MainLog().contains("[4] Cannot start Kestrum,"));
}

TEST_F(KestrumProgram, WithoutADataFolderOnlyAProcessingOnlyRunGoesOn) {
    sandbox_.Unset("LOCALAPPDATA");
    sandbox_.Unset("XDG_DATA_HOME");
    sandbox_.Unset("HOME");
    EXPECT_EQ(1, sandbox_.Run({}));
    ASSERT_EQ(1u, sandbox_.Dialogs().size());
    EXPECT_TRUE(sandbox_.Dialogs()[0]["text"].toString().contains("LOCALAPPDATA"));
    EXPECT_EQ("Kestrum - Startup error", sandbox_.Dialogs()[0]["title"].toString());

    auto processing = sandbox_.Start({"--processing-only"});
    ASSERT_TRUE(WaitForIds(1));
    EXPECT_EQ(0, Segment().acquisitionInstance);
    EXPECT_EQ(0, KestrumSandbox::Terminate(*processing));
}

TEST_F(KestrumProgram, TwoLogFilesSplitBySeverityAndRotatedAtTheirLimits) {
    QDir().mkpath(sandbox_.LogFolder());
    // Logs that are just below their limits: the next records start new files.
    for (const auto& [name, size] :
         {std::pair{"kestrum.log", 4194304 - 10}, std::pair{"kestrum_Dev.log", 67108864 - 10}}) {
        QFile file(sandbox_.LogFolder() + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(size));
    }
    auto first = StartFirst();
    EXPECT_EQ(0, KestrumSandbox::Terminate(*first));

    EXPECT_EQ(4194304 - 10, QFileInfo(sandbox_.LogFolder() + "/kestrum.1.log").size());
    EXPECT_EQ(67108864 - 10, QFileInfo(sandbox_.LogFolder() + "/kestrum_Dev.1.log").size());
    const QString main = sandbox_.MainLog();
    const QString dev = sandbox_.DevLog();
    EXPECT_TRUE(main.contains("Start application"));
    EXPECT_TRUE(dev.contains("[1] Application initialisation finished"));
    const QRegularExpression severity(R"(^\S+ \S+ \[(\d)\])", QRegularExpression::MultilineOption);
    for (auto [text, low, high] : {std::tuple{main, 2, 5}, std::tuple{dev, 0, 1}}) {
        auto matches = severity.globalMatch(text);
        int lines = 0;
        while (matches.hasNext()) {
            const int level = matches.next().captured(1).toInt();
            EXPECT_GE(level, low);
            EXPECT_LE(level, high);
            ++lines;
        }
        EXPECT_GT(lines, 0);
    }
}

}  // namespace

namespace {

int Count(const QString& text, const QString& what) { return text.count(what); }

TEST(KestrumProgramWindows, ProcessingOnlyHasOneWindowAndSixModulesOtherwiseTwoAndSeven) {
    struct Case {
        QStringList arguments;
        const char* windows;
        int modules;
    };
    for (const Case& c :
         {Case{{}, "Windows shown: Kestrum - Processing, Kestrum - Acquisition", 7},
          Case{{"--processing-only"}, "Windows shown: Kestrum - Processing\n", 6}}) {
        KestrumSandbox sandbox;
        auto process = sandbox.Start(c.arguments);
        ASSERT_TRUE(KestrumSandbox::WaitFor([&] {
            return sandbox.MainLog().contains("Module loaded: KestrumExport");
        })) << sandbox.MainLog().toStdString();
        const QString log = sandbox.MainLog();
        EXPECT_TRUE(log.contains(c.windows)) << log.toStdString();
        EXPECT_EQ(c.modules, Count(log, "Module loaded: "));
        EXPECT_EQ(c.modules == 7, log.contains("Module loaded: KestrumAcquisition"));
        EXPECT_EQ(0, KestrumSandbox::Terminate(*process));
    }
}

TEST(KestrumProgramWindows, ConsentDialogOpensOnlyForACustomerOffTheNetworkWhoWasNotAsked) {
    struct Case {
        const char* name;
        const char* settings;
        bool opens;
    };
    for (const Case& c :
         {Case{"FirstStart", "", true},
          Case{"ServiceInstallation", "[Installation]\nType=2\n", false},
          Case{"AskedBefore", "[DataAnalytics]\nanalyticsPolicyShow=false\n", false}}) {
        KestrumSandbox sandbox;
        sandbox.WriteSettings(c.settings);
        auto process = sandbox.Start({});
        ASSERT_TRUE(KestrumSandbox::WaitFor([&] {
            return sandbox.MainLog().contains("Module loaded: KestrumExport");
        })) << c.name;
        bool opened = false;
        for (const QJsonObject& dialog : sandbox.Dialogs()) {
            if (dialog["objectName"].toString() == "dataAnalyticsPolicy") {
                opened = true;
                EXPECT_TRUE(dialog["hasParent"].toBool());
                EXPECT_NE(2, dialog["windowModality"].toInt()) << c.name;  // not application-modal
            }
        }
        EXPECT_EQ(c.opens, opened) << c.name;
        // Start-up went on: the process serves until it is told to end.
        EXPECT_EQ(QProcess::Running, process->state()) << c.name;
        EXPECT_EQ(0, KestrumSandbox::Terminate(*process));
    }
}

TEST(KestrumProgramChecks, GraphicsAndServiceFailuresEndTheStartWithTheirTexts) {
    {
        KestrumSandbox sandbox;
        auto process = sandbox.Start({});
        ASSERT_TRUE(KestrumSandbox::WaitFor(
            [&] { return sandbox.MainLog().contains("Module loaded: KestrumExport"); }));
        // Mesa's software renderer is code 4: no line at all, and the start goes on.
        EXPECT_FALSE(sandbox.MainLog().contains("Graphics configuration error"));
        EXPECT_EQ(0, KestrumSandbox::Terminate(*process));
    }
    {
        KestrumSandbox sandbox;
        sandbox.WriteSystemSettings("gl.minimum_version = 99.0\n");
        EXPECT_EQ(1, sandbox.Run({}));
        EXPECT_TRUE(sandbox.MainLog().contains("[4] Graphics configuration error: OpenGL "));
        ASSERT_EQ(1u, sandbox.Dialogs().size());
        EXPECT_EQ("Cannot start Kestrum,", sandbox.Dialogs()[0]["text"].toString());
        EXPECT_TRUE(sandbox.Dialogs()[0]["informativeText"].toString().contains("99.0"));
        EXPECT_FALSE(sandbox.MainLog().contains("Windows shown"));
    }
    {
        KestrumSandbox sandbox;
        sandbox.WriteSystemSettings("service.winmgmt = stopped\n");
        EXPECT_EQ(1, sandbox.Run({}));
        EXPECT_TRUE(sandbox.MainLog().contains(
            "[4] The Windows Management Instrumentation Service is not running and is required to "
            "start Kestrum. Exiting application.\n"));
        ASSERT_EQ(1u, sandbox.Dialogs().size());
        EXPECT_EQ("Cannot start Kestrum,", sandbox.Dialogs()[0]["text"].toString());
        EXPECT_EQ(
            "The Windows Management Instrumentation Service is not running and is required to "
            "start Kestrum.\nPlease contact your local IT department to enable this service.",
            sandbox.Dialogs()[0]["informativeText"].toString());
    }
}

TEST(KestrumProgramChecks, AModuleThatCannotBeLoadedIsNamed) {
    KestrumSandbox sandbox;
    sandbox.UseProgram(
        sandbox.CopyProgram({"KestrumAcquisition", "KestrumImaging", "KestrumSpectra",
                             "KestrumMaps", "KestrumQuantification", "KestrumReports"}));
    EXPECT_EQ(1, sandbox.Run({}));
    ASSERT_FALSE(sandbox.Dialogs().empty());
    const QJsonObject error = sandbox.Dialogs().back();
    EXPECT_EQ("Cannot start Kestrum,", error["text"].toString());
    EXPECT_TRUE(
        error["informativeText"].toString().startsWith("The module KestrumExport cannot be loaded"))
        << error["informativeText"].toString().toStdString();
}

}  // namespace
