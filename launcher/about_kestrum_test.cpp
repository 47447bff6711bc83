#include "launcher/about_kestrum.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QSettings>
#include <QTcpServer>
#include <QTimer>
#include <cstdlib>

#include "launcher/kestrum_application.h"
#include "launcher/product_settings.h"
#include "launcher/settings_keys.h"
#include "launcher/testing/application_environment.h"
#include "launcher/testing/silent_listener.h"
#include "platform/omrik_common/broadcasting.h"
#include "platform/omrik_common/ui_messages.h"

namespace {

using Norwel::Kestrum::AboutKestrum;
using Norwel::Kestrum::ProbeCompanyNetwork;
using Norwel::Kestrum::ProbeTargets;
using Norwel::Kestrum::Testing::SilentListener;
using Norwel::Omrik::UiMessages::LoggingOptions;
namespace Keys = Norwel::Kestrum::SettingsKeys;

class AboutKestrumTest : public testing::Test {
protected:
    // The variable is set before the application is made, so that the dialogs it shows during the
    // test are written to the file that LastDialog reads.
    void SetUp() override {
        ::setenv("OMRIK_DIALOG_LOG", environment_.Path("dialogs.jsonl").toUtf8().constData(), 1);
        application_ = std::make_unique<Norwel::Kestrum::KestrumApplication>(argc_, argv_);
    }
    void TearDown() override {
        // Undoes SetUp in reverse order: the application ends before the variable it was made with
        // is removed.
        application_.reset();
        ::unsetenv("OMRIK_DIALOG_LOG");
    }

    // Scans from the end and parses only the last non-empty line. An empty or unreadable file
    // splits into a single empty line, so the result is an empty object.
    QJsonObject LastDialog() const {
        QFile file(environment_.Path("dialogs.jsonl"));
        file.open(QIODevice::ReadOnly);
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            if (!line->isEmpty()) {
                return QJsonDocument::fromJson(*line).object();
            }
        }
        return {};
    }

    // Looks up the application's child named after the message type. The result is null once that
    // child has been deleted, as the consent test does.
    Norwel::Omrik::Broadcasting::Transmitter<LoggingOptions>* Transmitter() const {
        return application_->findChild<Norwel::Omrik::Broadcasting::Transmitter<LoggingOptions>*>(
            QString::fromStdString(Norwel::Omrik::Broadcasting::TypeName<LoggingOptions>()));
    }

    Norwel::Kestrum::Testing::ApplicationEnvironment environment_;
    // The argument storage lives in the fixture because the application keeps argc and argv for as
    // long as it exists.
    char name_[8] = "kestrum";
    char* argv_[2] = {name_, nullptr};
    int argc_ = 1;
    std::unique_ptr<Norwel::Kestrum::KestrumApplication> application_;
};

TEST_F(AboutKestrumTest, ShowsNameVersionDateAndContacts) {
    AboutKestrum about;
    EXPECT_EQ(QString("About %1").arg(QCoreApplication::applicationName()), about.windowTitle());
    EXPECT_EQ(QCoreApplication::applicationName(), about.GetApplicationName());
    EXPECT_EQ(Norwel::Kestrum::Product::FullVersion(), about.GetFullVersion());
    EXPECT_TRUE(about.GetFullVersion().contains(QRegularExpression(R"(^\d+\.\d+\.\d+-\S+$)")));
    EXPECT_TRUE(about.GetBuildDate().contains(QRegularExpression(R"(^\d{4}-\d{2}-\d{2}$)")));
    EXPECT_EQ(Norwel::Kestrum::Product::SupportEmail(), about.GetEmail());
    // The issue link appears only once the Network/CompanyNetwork setting is true, which the
    // second box below checks.
    EXPECT_TRUE(about.GetReportIssue().isEmpty());  // off the company network
    EXPECT_FALSE(about.GetDataAnalysticsWidget()->isVisibleTo(&about));
    Norwel::Kestrum::ShowUsageLogPart(&about, true);
    EXPECT_TRUE(about.GetDataAnalysticsWidget()->isVisibleTo(&about));

    QSettings().setValue("Network/CompanyNetwork", true);
    AboutKestrum inside;
    EXPECT_TRUE(inside.GetReportIssue().contains(">Report an issue</a>"));
    EXPECT_TRUE(inside.GetReportIssue().contains("text-decoration: underline"));
    EXPECT_TRUE(inside.GetReportIssue().contains(Norwel::Kestrum::Product::IssueReportAddress()));
}

TEST_F(AboutKestrumTest, ConsentCheckboxShowsStoresAndBroadcasts) {
    // The consent is stored as true first, so the click below unchecks the box and is expected to
    // store and broadcast false.
    QSettings().setValue(Keys::kDataAnalyticsUserLogAuthorization, true);
    AboutKestrum about;
    ASSERT_TRUE(about.GetDataAnalyticsCheckbox()->isChecked());
    std::vector<bool> broadcast;
    auto connection =
        Transmitter()->Subscribe([&](const LoggingOptions& m) { broadcast.push_back(m.enabled); });

    about.GetDataAnalyticsCheckbox()->click();
    EXPECT_FALSE(QSettings().value(Keys::kDataAnalyticsUserLogAuthorization, true).toBool());
    EXPECT_EQ(std::vector<bool>{false}, broadcast);

    // Without a transmitter the setting is still written.
    delete Transmitter();
    // The second click checks the box again: the setting turns true, but with the transmitter gone
    // nothing more is broadcast, so the vector keeps its single entry.
    about.GetDataAnalyticsCheckbox()->click();
    EXPECT_TRUE(QSettings().value(Keys::kDataAnalyticsUserLogAuthorization, false).toBool());
    EXPECT_EQ(1u, broadcast.size());
}

TEST_F(AboutKestrumTest, UsageLogButtonExplainsTheLog) {
    AboutKestrum about;
    about.GetAboutDataAnalyticsButton()->click();  // the recorder closes the box
    const QJsonObject box = LastDialog();
    EXPECT_EQ("Kestrum", box["title"].toString());
    EXPECT_EQ(1, box["icon"].toInt());  // QMessageBox::Information
    EXPECT_TRUE(box["hasParent"].toBool());
    EXPECT_EQ(Norwel::Kestrum::Product::UsageLogDescription(), box["text"].toString());
    // Pins the description at 626 characters, so any change to its text fails here.
    EXPECT_EQ(626, Norwel::Kestrum::Product::UsageLogDescription().size());
}

class Probe : public AboutKestrumTest {
protected:
    void SetUp() override {
        AboutKestrumTest::SetUp();
        ASSERT_TRUE(hostC_.listen(QHostAddress("127.0.0.3"), 0));
        port_ = hostC_.serverPort();
    }

    // Runs the probe with the GUI thread's timer ticking; the result and milliseconds.
    std::pair<int, qint64> Run(const ProbeTargets& targets) {
        // Each 20 ms tick can only be counted while the probe lets the calling thread serve its
        // events, so a count of zero would mean the thread was blocked.
        QTimer ticker;
        ticks_ = 0;
        QObject::connect(&ticker, &QTimer::timeout, [this] { ++ticks_; });
        ticker.start(20);
        QElapsedTimer timer;
        timer.start();
        const int result = ProbeCompanyNetwork(targets);
        return {result, timer.elapsed()};
    }

    QTcpServer hostC_;
    quint16 port_ = 0;
    int ticks_ = 0;
    // Names under the reserved .invalid domain never resolve, so the name test cannot succeed with
    // these.
    const QStringList noDomains_ = {"a.invalid", "b.invalid", "c.invalid"};
};

TEST_F(Probe, NothingReachableGivesZeroWithinTheBound) {
    // With host C closed, all three hosts refuse and no domain resolves, so every task fails
    // quickly, well inside the 600 ms bound.
    hostC_.close();
    const auto [result, elapsed] =
        Run({{"127.0.0.1", "127.0.0.2", "127.0.0.3"}, noDomains_, port_, 600});
    EXPECT_EQ(0, result);
    EXPECT_LT(elapsed, 2000);
}

TEST_F(Probe, HostCReachableDecidesOnlyAfterHostBsTaskEnded) {
    // Host C answers but is taken after host B, and the probe waits for every task, so host B's
    // silent test holds the result for its full 600 ms.
    SilentListener hostB("127.0.0.2", port_);
    ASSERT_TRUE(hostB.IsBound());
    const auto [result, elapsed] =
        Run({{"127.0.0.1", "127.0.0.2", "127.0.0.3"}, noDomains_, port_, 600});
    EXPECT_EQ(1, result);
    EXPECT_GE(elapsed, 550);  // host B's connection test ran out its wait
    EXPECT_LT(elapsed, 3000);
    EXPECT_GT(ticks_, 5);  // the GUI thread kept serving its events
}

TEST_F(Probe, HostCReachableWithHostBRefusingAnswersAtOnce) {
    // Host B refuses at once, so all four tasks end quickly and host C's success is returned well
    // before the bound.
    const auto [result, elapsed] =
        Run({{"127.0.0.1", "127.0.0.2", "127.0.0.3"}, noDomains_, port_, 600});
    EXPECT_EQ(1, result);
    EXPECT_LT(elapsed, 500);
}

TEST_F(Probe, TheNameTestAloneSuffices) {
    hostC_.close();
    const auto [result, elapsed] =
        Run({{"127.0.0.1", "127.0.0.2", "127.0.0.3"}, {"x.invalid", "localhost"}, port_, 600});
    EXPECT_EQ(1, result);
    EXPECT_LT(elapsed, 2000);
}

// Hosts that never answer would hold the probe for its whole bound; a stop
// (a termination) cancels its tasks, and it ends soon, with 0.
TEST_F(Probe, AStopEndsTheProbeAndItsTasksSoon) {
    // The fixture's server is closed so that a SilentListener can take its address and port.
    hostC_.close();
    SilentListener hostA("127.0.0.1", port_);
    SilentListener hostB("127.0.0.2", port_);
    SilentListener hostC("127.0.0.3", port_);
    ASSERT_TRUE(hostA.IsBound() && hostB.IsBound() && hostC.IsBound());
    QElapsedTimer timer;
    timer.start();
    // Counting the calls shows that the probe asks stop again and again while it waits, not only
    // once.
    int asked = 0;
    const int result = ProbeCompanyNetwork(
        {{"127.0.0.1", "127.0.0.2", "127.0.0.3"}, noDomains_, port_, 30000}, [&] {
            ++asked;
            // Asks for the stop after 200 ms, far inside the 30 s bound, so the short elapsed time
            // below can come only from the cancellation.
            return timer.elapsed() > 200;
        });
    EXPECT_EQ(0, result);
    EXPECT_GT(asked, 1);
    // Generous for the sanitizers on a loaded machine; far below the 30 s bound.
    EXPECT_LT(timer.elapsed(), 5000);
}

// A host whose first address does not answer counts as reachable when a later one does.
TEST_F(Probe, EveryAddressOfAHostIsTriedInOrderWithinTheBound) {
    using Norwel::Kestrum::ConnectToAny;
    SilentListener silent("127.0.0.2", port_);
    ASSERT_TRUE(silent.IsBound());
    const QHostAddress refusing("127.0.0.1");
    const QHostAddress hanging("127.0.0.2");
    const QHostAddress answering("127.0.0.3");
    struct Case {
        std::vector<QHostAddress> addresses;
        int result;
    };
    for (const Case& c :
         {Case{{refusing, answering}, 1}, Case{{hanging, answering}, 1},
          Case{{hanging, refusing, answering}, 1}, Case{{refusing, hanging}, 0}, Case{{}, 0}}) {
        QElapsedTimer timer;
        timer.start();
        // Printing the size tells a failing case apart from the others.
        EXPECT_EQ(c.result, ConnectToAny(c.addresses, port_, 600)) << c.addresses.size();
        EXPECT_LT(timer.elapsed(), 1500);
    }
}

}  // namespace
