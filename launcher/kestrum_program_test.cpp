// Kestrum as a process: instance decision, hand-off, shutdown, start-up
// failures and log files.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLocalServer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <functional>
#include <memory>

#include "launcher/testing/kestrum_process.h"
#include "launcher/testing/silent_listener.h"

namespace {

using Norwel::Kestrum::Testing::KestrumSandbox;
using Norwel::Omrik::ShellLib::SharedSettings;

int Count(const QString& text, const QString& what) { return text.count(what); }

// An instance whose service check fails and whose start-up error box stays
// open until the file released exists (as if its user read it first), the
// box already shown; later starts of the sandbox pass their checks.
std::unique_ptr<QProcess> StartFailingWithItsErrorShown(KestrumSandbox& sandbox,
                                                        const QString& released) {
    sandbox.WriteSystemSettings("service.winmgmt = stopped\n");
    sandbox.Set("OMRIK_DIALOG_HOLD", released);
    auto failing = sandbox.Start({});
    EXPECT_TRUE(KestrumSandbox::WaitFor([&] { return !sandbox.Dialogs().empty(); }))
        << sandbox.MainLog().toStdString();
    sandbox.Unset("OMRIK_SYSTEM_SETTINGS");
    sandbox.Unset("OMRIK_DIALOG_HOLD");
    return failing;
}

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
    // Logged later in the start-up than the id is registered: waited for.
    EXPECT_TRUE(KestrumSandbox::WaitFor([&] {
        return sandbox_.MainLog().contains("[2] ZORV thread priority set to BELOW_NORMAL");
    })) << sandbox_.MainLog().toStdString();

    EXPECT_EQ(0, KestrumSandbox::Terminate(*first));
    segment = Segment();
    EXPECT_EQ(0, segment.acquisitionInstance);
    EXPECT_TRUE(segment.GetIds().empty());
}

TEST_F(KestrumProgram, TheDestructorsLinesReachTheDevLogAfterATermination) {
    auto first = StartFirst();
    ASSERT_TRUE(KestrumSandbox::WaitFor(
        [&] { return sandbox_.MainLog().contains("Module loaded: KestrumExport"); }));
    EXPECT_EQ(0, KestrumSandbox::Terminate(*first));
    const QString dev = sandbox_.DevLog();
    EXPECT_TRUE(dev.contains("[1] Services of Kestrum - Acquisition forgotten\n"))
        << dev.toStdString();
    EXPECT_TRUE(dev.contains("[1] Services of Kestrum - Processing forgotten\n"))
        << dev.toStdString();
    EXPECT_LT(dev.indexOf("Acquisition forgotten"), dev.indexOf("Processing forgotten"));
}

TEST_F(KestrumProgram, RelativeNamesAreHandedOverAbsolute) {
    auto first = StartFirst();
    const QString folder = sandbox_.Path("w2");
    QDir().mkpath(folder);
    sandbox_.UseWorkingFolder(folder);
    EXPECT_EQ(0, sandbox_.Run({"rel.emd", "sub/b.emd", "/abs/x.emd", "file:///abs/y.emd"}));
    const QString expected = QString("Files added: %1/rel.emd, %1/sub/b.emd, /abs/x.emd, "
                                     "file:///abs/y.emd\n")
                                 .arg(folder);
    EXPECT_TRUE(KestrumSandbox::WaitFor([&] { return sandbox_.MainLog().contains(expected); }))
        << sandbox_.MainLog().toStdString();
    EXPECT_EQ(0, KestrumSandbox::Terminate(*first));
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
    EXPECT_TRUE(KestrumSandbox::WaitFor([&] {
        return sandbox_.DevLog().contains("Raised for the files: Kestrum - Processing");
    })) << sandbox_.DevLog().toStdString();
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
    const std::uint64_t firstId = Segment().GetIds()[0];
    const std::uint64_t processingId = Segment().GetIds()[1];
    KestrumSandbox::Kill(*first);
    const QString firstSocket =
        sandbox_.Path(QString("run/Norwel.Omrik.ShellLib.Server.%1").arg(firstId));
    EXPECT_TRUE(QFileInfo::exists(firstSocket));

    // Files go to the instance that still runs.
    EXPECT_EQ(0, sandbox_.Run({"/data/after.emd"}));
    EXPECT_TRUE(KestrumSandbox::WaitFor(
        [&] { return sandbox_.MainLog().contains("Files added: /data/after.emd"); }));
    SharedSettings segment = Segment();
    EXPECT_EQ((std::vector<std::uint64_t>{processingId}), segment.GetIds());
    EXPECT_EQ(0, segment.acquisitionInstance);
    EXPECT_FALSE(QFileInfo::exists(firstSocket));  // removed with its id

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
    const auto sockets = [&] {
        return QDir(sandbox_.Path("run"))
            .entryList({"Norwel.Omrik.ShellLib.Server.*"}, QDir::System | QDir::Files);
    };
    const QStringList left = sockets();
    EXPECT_EQ(1, left.size());
    auto next = StartFirst({"/data/y.emd"});
    EXPECT_EQ(1, Segment().acquisitionInstance);
    // The killed instance's socket is gone; the new one's is there.
    EXPECT_EQ(QStringList{QString("Norwel.Omrik.ShellLib.Server.%1").arg(Segment().GetId())},
              sockets())
        << left.join(", ").toStdString();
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
    // Decided on the record without the gone instance: no hand-off is tried.
    EXPECT_FALSE(log.contains("The running instance did not take the file names"));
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

// The help lists exactly the options that have an effect; those that had
// none are refused like any unknown option, and nothing starts.
TEST_F(KestrumProgram, HelpListsOnlyOptionsThatWork) {
    QString output;
    ASSERT_EQ(1, sandbox_.Run({"--help"}, &output));
    // Each listed option and where its effect is shown.
    const QStringList listed = {
        "--help",              // this test
        "--version",           // UnhandledOptionsPrintAndEndWithOneWithoutStarting
        "--processing-only",   // KestrumProgramWindows
        "--offline",           // the processing-only case of the parser's tests
        "--new-instance",      // NewInstanceSwitchWithoutAnAcquisitionInstanceBecomesIt
        "--profiling",         // below
        "--no-crash-handler",  // main leaves the crash handler out
        "--debug",             // WarningAndErrorOfTheInitialisationAreShownAndEndWithOne
        "--maximized",         // below
    };
    QStringList found;
    for (const QString& line : output.split('\n')) {
        // "  -h, --help   Shows ...": the names before the description.
        const QString names = line.trimmed().section("  ", 0, 0);
        for (const QString& word : names.split(QRegularExpression("[ ,]+"))) {
            if (word.startsWith("--")) {
                found << word;
            }
        }
    }
    EXPECT_EQ(listed.join(' ').toStdString(), found.join(' ').toStdString())
        << output.toStdString();
    // The parser's tests refuse every option gone; three of them here.
    for (const QStringList& gone :
         {QStringList{"--log-level", "5"}, QStringList{"--style-sheet", "Nonexistent"},
          QStringList{"--safe-mode"}}) {
        auto process = sandbox_.Start(gone, QProcess::MergedChannels);
        ASSERT_TRUE(process->waitForFinished(KestrumSandbox::kStartMilliseconds));
        EXPECT_EQ(1, process->exitCode()) << gone.join(' ').toStdString();
        const QString refused = QString::fromUtf8(process->readAll());
        EXPECT_TRUE(refused.contains("Unknown option")) << refused.toStdString();
    }
    EXPECT_FALSE(sandbox_.MainLog().contains("Start application"));

    auto process = sandbox_.Start({"--profiling", "--maximized"});
    ASSERT_TRUE(KestrumSandbox::WaitFor([&] {
        return sandbox_.MainLog().contains("Start-up took ");
    })) << sandbox_.MainLog().toStdString();
    EXPECT_TRUE(sandbox_.MainLog().contains("Windows shown maximized: Kestrum - Processing"))
        << sandbox_.MainLog().toStdString();
    EXPECT_EQ(0, KestrumSandbox::Terminate(*process));
}

// Closing the last main window ends the program even with the About box
// open, so that a later start becomes the instance and shows its file.
TEST_F(KestrumProgram, ClosingTheMainWindowsWithTheAboutBoxOpenEndsTheProgram) {
    sandbox_.Set("OMRIK_CLOSE_WINDOWS", "1");
    auto closed = sandbox_.Start({});
    ASSERT_TRUE(closed->waitForFinished(KestrumSandbox::kStartMilliseconds))
        << sandbox_.MainLog().toStdString();
    EXPECT_EQ(QProcess::NormalExit, closed->exitStatus());
    EXPECT_EQ(0, closed->exitCode());
    const QString log = sandbox_.MainLog();
    EXPECT_TRUE(log.contains("The last main window was closed; closed with it: About Kestrum"))
        << log.toStdString();

    sandbox_.Unset("OMRIK_CLOSE_WINDOWS");
    auto later = sandbox_.Start({"/data/later.emd"});
    ASSERT_TRUE(KestrumSandbox::WaitFor([&] {
        return sandbox_.MainLog().contains("Files added: /data/later.emd");
    })) << sandbox_.MainLog().toStdString();
    EXPECT_FALSE(sandbox_.MainLog().contains("The running instance did not take the file names"));
    ASSERT_TRUE(WaitForIds(1));
    EXPECT_EQ(1, Segment().acquisitionInstance);
    EXPECT_EQ(0, KestrumSandbox::Terminate(*later)) << sandbox_.MainLog().toStdString();
}

// An instance whose start-up error is showing cannot show file names: a
// start with one waits for it rather than handing the name over, and once
// that instance has ended (exit 1, after the box) opens the name itself, once.
TEST_F(KestrumProgram, AStartWaitsForAnInstanceShowingItsStartUpErrorThenOpensItsNames) {
    const QString release = sandbox_.Path("release");
    auto failing = StartFailingWithItsErrorShown(sandbox_, release);
    ASSERT_FALSE(sandbox_.Dialogs().empty());
    EXPECT_EQ("Cannot start Kestrum,", sandbox_.Dialogs()[0]["text"].toString());
    ASSERT_EQ(1u, Segment().GetIds().size());  // registered, its checks failed

    auto wanted = sandbox_.Start({"/data/wanted.emd"});
    ASSERT_TRUE(KestrumSandbox::WaitFor([&] {
        return sandbox_.MainLog().contains(
            "The running instance cannot show file names yet; waiting up to 60 s");
    })) << sandbox_.MainLog().toStdString();
    EXPECT_TRUE(sandbox_.DevLog().contains("file names answered \"not now\""))
        << sandbox_.DevLog().toStdString();
    EXPECT_FALSE(sandbox_.MainLog().contains("Files added")) << sandbox_.MainLog().toStdString();
    EXPECT_FALSE(wanted->waitForFinished(0));
    EXPECT_FALSE(failing->waitForFinished(0));

    QFile(release).open(QIODevice::WriteOnly);  // the user clicks OK
    ASSERT_TRUE(failing->waitForFinished(KestrumSandbox::kStartMilliseconds));
    EXPECT_EQ(1, failing->exitCode());
    ASSERT_TRUE(KestrumSandbox::WaitFor([&] {
        return sandbox_.MainLog().contains("Files added: /data/wanted.emd");
    })) << sandbox_.MainLog().toStdString();
    ASSERT_TRUE(KestrumSandbox::WaitFor(
        [&] { return sandbox_.MainLog().contains("Module loaded: KestrumExport"); }));
    EXPECT_EQ(1, Count(sandbox_.MainLog(), "Files added: "));
    EXPECT_EQ(QProcess::Running, wanted->state());
    const SharedSettings segment = Segment();
    EXPECT_EQ(1u, segment.GetIds().size());
    EXPECT_EQ(1, segment.acquisitionInstance);
    EXPECT_EQ(0, KestrumSandbox::Terminate(*wanted)) << sandbox_.MainLog().toStdString();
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
    // A termination ends the initialisation early: let it finish first.
    EXPECT_TRUE(KestrumSandbox::WaitFor(
        [&] { return sandbox_.DevLog().contains("[1] Application initialisation finished"); }));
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

TEST(KestrumProgramDataFolder, AnEmptyOrRelativeLocalAppDataCountsAsUnset) {
    for (const char* value : {"", "data"}) {
        KestrumSandbox sandbox;
        sandbox.Set("LOCALAPPDATA", value);
        sandbox.Unset("XDG_DATA_HOME");
        // Then the user's data folder under HOME; the working folder is HOME too.
        const QString log = sandbox.Path("home/.local/share/Norwel/kestrum/kestrum.log");
        auto process = sandbox.Start({});
        EXPECT_TRUE(KestrumSandbox::WaitFor([&] {
            QFile file(log);
            return file.open(QIODevice::ReadOnly) && file.readAll().contains("Start application");
        })) << "LOCALAPPDATA="
            << value;
        EXPECT_EQ(0, KestrumSandbox::Terminate(*process));
        EXPECT_FALSE(QFileInfo::exists(sandbox.Path("home/Norwel"))) << value;
        EXPECT_FALSE(QFileInfo::exists(sandbox.Path("home/data"))) << value;
    }
}

// Makes the sandbox's temporary folder one like /tmp, which other users reach:
// everybody writes, only owners remove.
bool ShareTemporaryFolder(KestrumSandbox& sandbox) {
    QFile::setPermissions(sandbox.Path(""), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                                                QFileDevice::ExeOther);
    return ::chmod(sandbox.Path("tmp").toUtf8().constData(), 01777) == 0;
}

// Another user's instance on the same machine, sharing the temporary folder
// (as /tmp is shared), starts beside the first user's instance and becomes the
// acquisition instance of that user.  Without runtime folders, each user's
// instances meet in a folder of that user's own in the temporary folder.
void StartSideBySide(bool runtimeFolders) {
    KestrumSandbox first;
    KestrumSandbox other;
    ASSERT_TRUE(ShareTemporaryFolder(first));
    other.Set("TMPDIR", first.Path("tmp"));
    if (!runtimeFolders) {
        first.Unset("XDG_RUNTIME_DIR");
        other.Unset("XDG_RUNTIME_DIR");
    }
    other.RunAs(65534, 65534);

    const auto started = [](KestrumSandbox& sandbox, QProcess& process) {
        return KestrumSandbox::WaitFor([&] {
                   // The state follows the process only while waiting on it.
                   return sandbox.MainLog().contains("Module loaded: KestrumExport") ||
                          process.waitForFinished(0);
               }) &&
               process.state() == QProcess::Running;
    };
    auto root = first.Start({});
    ASSERT_TRUE(started(first, *root)) << first.MainLog().toStdString();
    auto nobody = other.Start({});
    EXPECT_TRUE(started(other, *nobody)) << other.MainLog().toStdString();
    EXPECT_FALSE(other.MainLog().contains("Could not allocate shared memory"));
    EXPECT_FALSE(other.MainLog().contains("already running"));
    EXPECT_TRUE(
        other.MainLog().contains("Windows shown: Kestrum - Processing, Kestrum - Acquisition"))
        << other.MainLog().toStdString();
    for (const QJsonObject& dialog : other.Dialogs()) {  // no error: the first start's consent only
        EXPECT_EQ("dataAnalyticsPolicy", dialog["objectName"].toString());
    }

    // Each user's file names go to that user's own instance.
    EXPECT_EQ(0, other.Run({"/data/nobody.emd"}));
    EXPECT_TRUE(KestrumSandbox::WaitFor(
        [&] { return other.MainLog().contains("Files added: /data/nobody.emd"); }));
    EXPECT_FALSE(first.MainLog().contains("nobody.emd"));

    EXPECT_EQ(0, KestrumSandbox::Terminate(*nobody));
    EXPECT_EQ(0, KestrumSandbox::Terminate(*root));
    if (!runtimeFolders) {
        EXPECT_TRUE(QFileInfo(first.Path("tmp/kestrum-0")).isDir());
        EXPECT_EQ(65534u, QFileInfo(first.Path("tmp/kestrum-65534")).ownerId());
    }
}

TEST(KestrumProgramUsers, AnotherUsersInstanceStartsWhileTheFirstRuns) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "starting a process as another user needs root";
    }
    for (const bool runtimeFolders : {true, false}) {
        SCOPED_TRACE(runtimeFolders ? "runtime folders" : "no runtime folders");
        StartSideBySide(runtimeFolders);
    }
}

// A virtual X display of the test's own, to be taken away under a running program.
class OwnDisplay {
public:
    OwnDisplay() {
        for (int attempt = 0; attempt < 20 && name_.isEmpty(); ++attempt) {
            const int number = 1000 + static_cast<int>(QRandomGenerator::global()->bounded(8000));
            const QString socket = QString("/tmp/.X11-unix/X%1").arg(number);
            if (QFileInfo::exists(socket) ||
                QFileInfo::exists(QString("/tmp/.X%1-lock").arg(number))) {
                continue;
            }
            server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            server_.start("Xvfb", {QString(":%1").arg(number), "-nolisten", "tcp", "-screen", "0",
                                   "1280x800x24"});
            const bool ready =
                server_.waitForStarted(10000) &&
                KestrumSandbox::WaitFor(
                    [&] {
                        return QFileInfo::exists(socket) || server_.state() == QProcess::NotRunning;
                    },
                    10000);
            if (ready && server_.state() == QProcess::Running) {
                name_ = QString(":%1").arg(number);
            } else {
                KestrumSandbox::Kill(server_);
            }
        }
    }
    ~OwnDisplay() { KestrumSandbox::Kill(server_); }

    const QString& Name() const { return name_; }
    void Kill() { KestrumSandbox::Kill(server_); }

private:
    QProcess server_;
    QString name_;
};

// The X server goes away while the image-processing engine runs: Qt ends the
// program with exit(1), and the engine's workers must not turn that into an abort.
TEST(KestrumProgramExit, AnExitWhileTheEngineRunsEndsWithItsCode) {
    OwnDisplay display;
    ASSERT_FALSE(display.Name().isEmpty());
    KestrumSandbox sandbox;
    sandbox.Set("QT_QPA_PLATFORM", "xcb");
    // libxkbcommon-x11 hands strndup a name without its terminating zero, which
    // AddressSanitizer's strict string checks report inside that library.
    sandbox.Set("ASAN_OPTIONS", qEnvironmentVariable("ASAN_OPTIONS") + ":strict_string_checks=0");
    sandbox.Set("DISPLAY", display.Name());
    sandbox.Unset("XAUTHORITY");
    auto process = sandbox.Start({}, QProcess::SeparateChannels);
    ASSERT_TRUE(KestrumSandbox::WaitFor([&] {
        return sandbox.MainLog().contains("Module loaded: KestrumExport") ||
               process->waitForFinished(0);
    })) << sandbox.MainLog().toStdString();
    ASSERT_EQ(QProcess::Running, process->state()) << process->readAllStandardError().toStdString();

    display.Kill();
    ASSERT_TRUE(process->waitForFinished(KestrumSandbox::kStartMilliseconds));
    const QString errors = QString::fromLocal8Bit(process->readAllStandardError());
    EXPECT_EQ(QProcess::NormalExit, process->exitStatus()) << errors.toStdString();
    EXPECT_EQ(1, process->exitCode()) << errors.toStdString();
    EXPECT_FALSE(errors.contains("terminate called")) << errors.toStdString();
}

}  // namespace

namespace {

// The instance folder ($XDG_RUNTIME_DIR here) is checked before anything in it
// is used: a folder that fails ends the start with a message naming it.
TEST(KestrumProgramFolder, AnInstanceFolderThatOthersCanReachIsRefused) {
    struct Case {
        const char* name;
        std::function<QString(KestrumSandbox&)> make;  // the folder
        const char* cause;
        bool needsRoot;
    };
    const Case cases[] = {
        {"Link",
         [](KestrumSandbox& sandbox) {
             QFile::link(sandbox.Path("run"), sandbox.Path("link"));
             return sandbox.Path("link");
         },
         "it is a symbolic link, not a folder", false},
        {"Mode0777",
         [](KestrumSandbox& sandbox) {
             ::chmod(sandbox.Path("run").toUtf8().constData(), 0777);
             return sandbox.Path("run");
         },
         "other users have rights on it (mode 0777; 0700 is needed)", false},
        {"AnotherUsers",
         [](KestrumSandbox& sandbox) {
             [[maybe_unused]] const int changed =
                 ::chown(sandbox.Path("run").toUtf8().constData(), 65534, 65534);
             return sandbox.Path("run");
         },
         "it belongs to another user than this one (uid 0", true},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && ::getuid() != 0) {
            continue;  // only root gives a folder away
        }
        KestrumSandbox sandbox;
        const QString folder = c.make(sandbox);
        sandbox.Set("XDG_RUNTIME_DIR", folder);
        EXPECT_EQ(1, sandbox.Run({"/data/secret.emd"})) << c.name;
        ASSERT_EQ(1u, sandbox.Dialogs().size()) << c.name;
        const QString text = sandbox.Dialogs()[0]["text"].toString();
        EXPECT_TRUE(text.contains("The instance folder " + folder + " (owner uid ")) << c.name;
        EXPECT_TRUE(text.contains(c.cause)) << text.toStdString();
        EXPECT_TRUE(sandbox.MainLog().contains("[4] The instance folder " + folder))
            << sandbox.MainLog().toStdString();
        EXPECT_FALSE(sandbox.MainLog().contains("Start application")) << c.name;
        EXPECT_TRUE(QDir(sandbox.Path("run")).isEmpty()) << c.name;
    }
}

// Another user's leftovers where this user's instances used to meet (the
// temporary folder, shared as /tmp is) and in folders that user made:
// nothing of them is taken for this user's own instance, and no name goes to
// that user's sockets.
TEST(KestrumProgramUsers, AnotherUsersLeftoversAreNeverTakenForThisUsersInstance) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "starting a process as another user needs root";
    }
    struct Case {
        const char* name;
        bool holdLock;
        // The other user's folder, and where this user's Kestrum meets its
        // instances: its own folder, or none (the cause of the refusal).
        enum { Own, Shared, TemporaryFolder } folder;
        const char* refusal;
    };
    for (const Case& c :
         {Case{"OldNames", false, Case::Own, nullptr},
          Case{"OldNamesLocked", true, Case::Own, nullptr},
          Case{"SharedRuntimeFolder", false, Case::Shared, "it belongs to another user"},
          Case{"TemporaryFolderTaken", true, Case::TemporaryFolder,
               "it belongs to another user"}}) {
        KestrumSandbox first;
        KestrumSandbox other;
        ASSERT_TRUE(ShareTemporaryFolder(first));
        other.RunAs(65534, 65534);
        QString foreignFolder = other.Path("run");
        if (c.folder == Case::Shared) {
            ::chmod(foreignFolder.toUtf8().constData(), 0777);
            first.Set("XDG_RUNTIME_DIR", foreignFolder);
        } else if (c.folder == Case::TemporaryFolder) {
            foreignFolder = first.Path("tmp/kestrum-0");
            first.Unset("XDG_RUNTIME_DIR");
        }
        const QString journal = other.Path("journal.txt");
        other.UseProgram(KESTRUM_FOREIGN_INSTANCE);
        QStringList arguments{"0", first.Path("tmp"), foreignFolder, journal};
        if (c.holdLock) {
            arguments << "hold-lock";
        }
        auto foreign = other.Start(arguments);
        const auto journalText = [&] {
            QFile file(journal);
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        };
        ASSERT_TRUE(KestrumSandbox::WaitFor([&] { return journalText().contains("ready\n"); }))
            << c.name;
        if (c.folder == Case::Shared) {
            ::chmod(foreignFolder.toUtf8().constData(), 0777);
        }
        EXPECT_EQ("ready\n", journalText()) << c.name;  // all made

        if (c.refusal == nullptr) {
            auto own = first.Start({"/data/secret.emd"});
            EXPECT_TRUE(KestrumSandbox::WaitFor([&] {
                return first.MainLog().contains("Files added: /data/secret.emd") ||
                       own->waitForFinished(0);
            })) << c.name;
            EXPECT_EQ(QProcess::Running, own->state()) << c.name;
            EXPECT_TRUE(first.MainLog().contains("Files added: /data/secret.emd"))
                << first.MainLog().toStdString();
            EXPECT_FALSE(first.MainLog().contains("already running")) << c.name;
            EXPECT_EQ(1, first.ReadSegment().value_or(SharedSettings{}).acquisitionInstance);
            EXPECT_EQ(0, KestrumSandbox::Terminate(*own)) << c.name;
        } else {
            EXPECT_EQ(1, first.Run({"/data/secret.emd"})) << c.name;
            ASSERT_FALSE(first.Dialogs().empty()) << c.name;
            const QString text = first.Dialogs()[0]["text"].toString();
            EXPECT_TRUE(text.contains("The instance folder " + foreignFolder + " (owner uid 65534"))
                << text.toStdString();
            EXPECT_TRUE(text.contains(c.refusal)) << text.toStdString();
        }
        // Nothing reached the other user: not even a connection.
        EXPECT_EQ("ready\n", journalText()) << c.name;
        foreign->closeWriteChannel();
        EXPECT_TRUE(foreign->waitForFinished(KestrumSandbox::kStartMilliseconds)) << c.name;
    }
}

// The instance lock held by a process of the same user that hangs.
TEST(KestrumProgramLock, AStartWaitsForAHeldLockOnlyBoundedAndEndsOnSigterm) {
    for (const bool terminate : {false, true}) {
        KestrumSandbox sandbox;
        auto held = sandbox.Segment().Lock();
        const QString lockPath = sandbox.Segment().LockPath();
        auto process = sandbox.Start({"/data/a.emd"});
        ASSERT_TRUE(KestrumSandbox::WaitFor([&] {
            return sandbox.MainLog().contains("[3] The instance lock " + lockPath +
                                              " is taken by another process; waiting up to 5 s.");
        })) << sandbox.MainLog().toStdString();
        if (terminate) {
            EXPECT_EQ(0, KestrumSandbox::Terminate(*process));
            EXPECT_TRUE(sandbox.MainLog().contains(
                "[2] Termination requested while waiting for the instance lock"))
                << sandbox.MainLog().toStdString();
            EXPECT_TRUE(sandbox.Dialogs().empty());
        } else {
            // Ends by itself, the lock still held.
            ASSERT_TRUE(process->waitForFinished(KestrumSandbox::kStartMilliseconds));
            EXPECT_EQ(1, process->exitCode());
            ASSERT_EQ(1u, sandbox.Dialogs().size());
            EXPECT_TRUE(sandbox.Dialogs()[0]["text"].toString().contains(
                "The instance lock " + lockPath +
                " cannot be used: another process has held it for more than 5 s"))
                << sandbox.Dialogs()[0]["text"].toString().toStdString();
        }
        EXPECT_FALSE(sandbox.MainLog().contains("Start application"));
        held.Release();
    }
}

// How soon a signal must end a start or a run: within a second on a machine
// with room to spare; the bound leaves room for a loaded one (eight tests on
// two cores), and still tells an end in order from a wait for a 15 s bound.
// The processes timed skip the leak check at exit: its stop-the-world scan
// of a Qt process is most of such an end under the sanitizers, and with it
// ends took 14 to 22 s beside the other process tests on a loaded machine.
// The runs that end through Terminate keep it.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSignalEndMilliseconds = 10000;
#else
constexpr int kSignalEndMilliseconds = 4000;
#endif

struct SignalCase {
    int number;
    const char* name;
};
constexpr SignalCase kSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

// Sends the signal; the exit code when the process ended within the bound, else -1.
int EndsSoonOn(QProcess& process, int number, qint64* took) {
    QElapsedTimer timer;
    timer.start();
    ::kill(static_cast<pid_t>(process.processId()), number);
    const bool ended = process.waitForFinished(KestrumSandbox::kStartMilliseconds);
    *took = timer.elapsed();
    if (!ended) {
        KestrumSandbox::Kill(process);
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Each signal ends each phase soon, in order: exit code 0 and the record
// cleared of this instance.
TEST(KestrumProgramSignals, EachSignalEndsTheStartAndTheRunSoonAndInOrder) {
    for (const SignalCase& signal : kSignals) {
        for (const bool running : {false, true}) {
            SCOPED_TRACE(std::string(signal.name) + (running ? " running" : " starting"));
            KestrumSandbox sandbox;
            sandbox.WithoutLeakCheckAtExit();
            auto process = sandbox.Start({});
            // Starting: just registered, the initialisation under way.
            ASSERT_TRUE(KestrumSandbox::WaitFor([&] {
                const auto segment = sandbox.ReadSegment();
                return segment && segment->acquisitionInstance == 1;
            }));
            if (running) {
                ASSERT_TRUE(KestrumSandbox::WaitFor(
                    [&] { return sandbox.MainLog().contains("Module loaded: KestrumExport"); }));
            }
            qint64 took = 0;
            EXPECT_EQ(0, EndsSoonOn(*process, signal.number, &took))
                << sandbox.MainLog().toStdString();
            EXPECT_LT(took, kSignalEndMilliseconds);
            const auto segment = sandbox.ReadSegment();
            ASSERT_TRUE(segment.has_value());
            EXPECT_EQ(0, segment->acquisitionInstance);
            EXPECT_TRUE(segment->GetIds().empty());
            EXPECT_TRUE(
                sandbox.MainLog().contains(QString("Termination requested (%1)").arg(signal.name)))
                << sandbox.MainLog().toStdString();
        }
    }
}

// A start that waits for the lock, or for a running instance that takes a
// hand-off but never answers, ends soon on each signal, without an instance
// of its own.
TEST(KestrumProgramSignals, EachSignalEndsTheLockWaitAndTheHandOffSoon) {
    for (const SignalCase& signal : kSignals) {
        for (const bool handOff : {false, true}) {
            SCOPED_TRACE(std::string(signal.name) + (handOff ? " hand-off" : " lock wait"));
            KestrumSandbox sandbox;
            sandbox.WithoutLeakCheckAtExit();
            // Accepts connections (the kernel does) and never answers.
            QLocalServer silent;
            constexpr std::uint64_t kSilentId = 777;
            SharedSettings settings{};
            settings.AddId(kSilentId);
            settings.SetAcquisitionId(kSilentId);
            settings.acquisitionInstance = 1;
            sandbox.WriteSegment(settings);
            ASSERT_TRUE(silent.listen(sandbox.Path("run/Norwel.Omrik.ShellLib.Server.777")));
            std::unique_ptr<Norwel::Omrik::ShellLib::InstanceSegment::Locked> held;
            if (!handOff) {
                held = std::make_unique<Norwel::Omrik::ShellLib::InstanceSegment::Locked>(
                    sandbox.Segment().Lock());
            }
            auto process = sandbox.Start({"/data/a.emd"});
            const QString waiting = handOff ? "Application instance already running"
                                            : "is taken by another process; waiting up to 5 s.";
            ASSERT_TRUE(KestrumSandbox::WaitFor([&] {
                return sandbox.MainLog().contains(waiting);
            })) << sandbox.MainLog().toStdString();
            if (handOff) {
                // Connected: the ping's frame or the names' frame is on its way.
                ASSERT_TRUE(silent.waitForNewConnection(KestrumSandbox::kStartMilliseconds));
            }
            qint64 took = 0;
            EXPECT_EQ(0, EndsSoonOn(*process, signal.number, &took))
                << sandbox.MainLog().toStdString();
            EXPECT_LT(took, kSignalEndMilliseconds);
            held.reset();
            const QString log = sandbox.MainLog();
            EXPECT_TRUE(log.contains("Termination requested ")) << log.toStdString();
            EXPECT_FALSE(log.contains("Start application")) << log.toStdString();
            EXPECT_FALSE(log.contains("Files added")) << log.toStdString();
            EXPECT_EQ(std::vector<std::uint64_t>{kSilentId}, sandbox.ReadSegment()->GetIds());
        }
    }
}

// A start that waits for an instance showing its start-up error ends soon
// on each signal, and leaves its name to nobody.
TEST(KestrumProgramSignals, EachSignalEndsTheWaitForAnInstanceThatCannotShowNames) {
    KestrumSandbox sandbox;
    sandbox.WithoutLeakCheckAtExit();
    const QString release = sandbox.Path("release");
    auto failing = StartFailingWithItsErrorShown(sandbox, release);
    ASSERT_FALSE(sandbox.Dialogs().empty());
    int waits = 0;
    for (const SignalCase& signal : kSignals) {
        SCOPED_TRACE(signal.name);
        auto waiting = sandbox.Start({"/data/a.emd"});
        ++waits;
        ASSERT_TRUE(KestrumSandbox::WaitFor([&] {
            return sandbox.MainLog().count("cannot show file names yet; waiting") == waits;
        })) << sandbox.MainLog().toStdString();
        qint64 took = 0;
        EXPECT_EQ(0, EndsSoonOn(*waiting, signal.number, &took)) << sandbox.MainLog().toStdString();
        EXPECT_LT(took, kSignalEndMilliseconds);
    }
    QFile(release).open(QIODevice::WriteOnly);
    ASSERT_TRUE(failing->waitForFinished(KestrumSandbox::kStartMilliseconds));
    EXPECT_EQ(1, failing->exitCode());
    const QString log = sandbox.MainLog();
    // Each ended while waiting (or while asking again), none started.
    EXPECT_EQ(3, log.count("Termination requested ")) << log.toStdString();
    EXPECT_EQ(1, log.count("Start application")) << log.toStdString();
    EXPECT_FALSE(log.contains("Files added")) << log.toStdString();
}

// A signal during the company-network probe, whose hosts B and C would hold
// it for 30 s, ends the program soon and in order.
TEST(KestrumProgramSignals, EachSignalEndsTheNetworkProbeSoon) {
    using Norwel::Kestrum::Testing::SilentListener;
    for (const SignalCase& signal : kSignals) {
        SCOPED_TRACE(signal.name);
        KestrumSandbox sandbox;
        sandbox.WithoutLeakCheckAtExit();
        // Host A answers, so that the test sees the probe under way.
        QTcpServer hostA;
        ASSERT_TRUE(hostA.listen(QHostAddress("127.0.0.1"), 0));
        SilentListener hostB("127.0.0.2", hostA.serverPort());
        SilentListener hostC("127.0.0.3", hostA.serverPort());
        ASSERT_TRUE(hostB.IsBound() && hostC.IsBound());
        sandbox.WriteSettings({}, QString("ProbeHosts=127.0.0.1, 127.0.0.2, 127.0.0.3\n"
                                          "ProbeDomains=a.invalid, b.invalid, c.invalid\n"
                                          "ProbePort=%1\nProbeWaitMilliseconds=30000\n")
                                      .arg(hostA.serverPort()));
        auto process = sandbox.Start({});
        ASSERT_TRUE(hostA.waitForNewConnection(KestrumSandbox::kStartMilliseconds))
            << sandbox.MainLog().toStdString();
        qint64 took = 0;
        EXPECT_EQ(0, EndsSoonOn(*process, signal.number, &took)) << sandbox.MainLog().toStdString();
        EXPECT_LT(took, kSignalEndMilliseconds);
        EXPECT_TRUE(
            sandbox.MainLog().contains(QString("Termination requested (%1)").arg(signal.name)))
            << sandbox.MainLog().toStdString();
        EXPECT_TRUE(
            sandbox.DevLog().contains("Termination requested during the company-network probe"))
            << sandbox.DevLog().toStdString();
        const auto segment = sandbox.ReadSegment();
        ASSERT_TRUE(segment.has_value());
        EXPECT_EQ(0, segment->acquisitionInstance);
        EXPECT_TRUE(segment->GetIds().empty());
    }
}

// Starts at once, each with a name of its own, and nothing running before:
// one instance, the acquisition instance, which gets every name once.
void StartAtOnce(int starts, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        KestrumSandbox sandbox;
        std::vector<std::unique_ptr<QProcess>> processes;
        for (int i = 0; i < starts; ++i) {
            processes.push_back(sandbox.Start({QString("/data/n%1.emd").arg(i)}));
        }
        // All but one hand over and end.
        QProcess* instance = nullptr;
        ASSERT_TRUE(KestrumSandbox::WaitFor([&] {
            int running = 0;
            for (auto& process : processes) {
                if (!process->waitForFinished(0) && process->state() == QProcess::Running) {
                    ++running;
                    instance = process.get();
                }
            }
            return running <= 1;
        }));
        ASSERT_NE(nullptr, instance) << sandbox.MainLog().toStdString();
        for (auto& process : processes) {
            if (process.get() != instance) {
                EXPECT_EQ(QProcess::NormalExit, process->exitStatus());
                EXPECT_EQ(0, process->exitCode());
            }
        }
        const auto segment = sandbox.ReadSegment();
        ASSERT_TRUE(segment.has_value());
        EXPECT_EQ(1u, segment->GetIds().size());
        EXPECT_EQ(1, segment->acquisitionInstance);
        const QRegularExpression added(R"(Files added: ([^\n]*))");
        QStringList names;
        ASSERT_TRUE(KestrumSandbox::WaitFor([&] {
            names.clear();
            auto matches = added.globalMatch(sandbox.MainLog());
            while (matches.hasNext()) {
                names += matches.next().captured(1).split(", ");
            }
            return names.size() >= starts;
        })) << sandbox.MainLog().toStdString();
        names.sort();
        QStringList expected;
        for (int i = 0; i < starts; ++i) {
            expected << QString("/data/n%1.emd").arg(i);
        }
        expected.sort();
        EXPECT_EQ(expected, names);
        EXPECT_EQ(0, KestrumSandbox::Terminate(*instance));
    }
}

// Fewer rounds under the sanitizers, where each start takes seconds.  The
// 50 rounds of two starts are five tests of 10, which run side by side and
// each stay well within a test's time on a loaded machine.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kRoundsOfTwo = 2;
constexpr int kRoundsOfTwenty = 2;
#else
constexpr int kRoundsOfTwo = 10;
constexpr int kRoundsOfTwenty = 10;
#endif

class KestrumProgramTwoAtOnce : public testing::TestWithParam<int> {};

TEST_P(KestrumProgramTwoAtOnce, TwoStartsLeaveOneInstanceWithBothNames) {
    StartAtOnce(2, kRoundsOfTwo);
}

INSTANTIATE_TEST_SUITE_P(Batches, KestrumProgramTwoAtOnce, testing::Range(0, 5));

TEST(KestrumProgramAtOnce, TwentyStartsLeaveOneInstanceWithEveryName) {
    StartAtOnce(20, kRoundsOfTwenty);
}

// Without a display a start ends with its message and exit code 1, no
// abort; the options that only print still work.
TEST(KestrumProgramDisplay, WithoutADisplayAStartIsRefusedAndHelpAndVersionWork) {
    for (const char* display : {"", ":7391", "unix:7391.0"}) {
        SCOPED_TRACE(std::string("DISPLAY=") + display);
        KestrumSandbox sandbox;
        sandbox.Unset("QT_QPA_PLATFORM");
        if (*display == '\0') {
            sandbox.Unset("DISPLAY");
        } else {
            sandbox.Set("DISPLAY", display);
        }
        const auto run = [&](const QStringList& arguments, QString* output, QString* error) {
            auto process = sandbox.Start(arguments, QProcess::SeparateChannels);
            if (!process->waitForFinished(KestrumSandbox::kStartMilliseconds)) {
                KestrumSandbox::Kill(*process);
                return -1;
            }
            *output = QString::fromUtf8(process->readAllStandardOutput());
            *error = QString::fromUtf8(process->readAllStandardError());
            return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
        };
        QString output;
        QString error;
        EXPECT_EQ(1, run({"/data/a.emd"}, &output, &error));
        EXPECT_TRUE(error.startsWith("Kestrum needs a graphical display: cannot connect to "))
            << error.toStdString();
        EXPECT_FALSE(error.contains("Reinstalling")) << error.toStdString();
        EXPECT_FALSE(
            QFileInfo::exists(sandbox.Path("run/Norwel.Kestrum.Kestrum.ApplicationInstance")));
        EXPECT_EQ(1, run({"--help"}, &output, &error));
        EXPECT_TRUE(output.contains("--processing-only"))
            << output.toStdString() << error.toStdString();
        EXPECT_EQ(1, run({"--version"}, &output, &error));
        EXPECT_TRUE(output.contains("Kestrum 1.")) << output.toStdString() << error.toStdString();
    }
}

}  // namespace
