#include "launcher/about_kestrum.h"

#include <netdb.h>
#include <sys/socket.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "launcher/product_settings.h"
#include "launcher/settings_keys.h"
#include "platform/omrik_common/broadcasting.h"
#include "platform/omrik_common/ui_messages.h"
#include "platform/shell/network_utils.h"

namespace Norwel::Kestrum {
namespace {

using Clock = std::chrono::steady_clock;

// The addresses of a name, or nothing when the resolver did not answer by the
// deadline.  The look-up runs on a thread of its own that it leaves behind
// when it is late: a resolver that never answers must not hold the caller.
std::optional<std::vector<QHostAddress>> LookUp(const QString& name, Clock::time_point deadline) {
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::vector<QHostAddress> addresses;
    };
    auto state = std::make_shared<State>();
    const std::string host = name.toStdString();
    std::thread([state, host] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        std::vector<QHostAddress> addresses;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
            for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
                addresses.emplace_back(entry->ai_addr);
            }
            ::freeaddrinfo(found);
        }
        std::lock_guard<std::mutex> lock(state->mutex);
        state->addresses = std::move(addresses);
        state->finished = true;
        state->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(state->mutex);
    if (!state->done.wait_until(lock, deadline, [&] { return state->finished; })) {
        return std::nullopt;
    }
    return state->addresses;
}

int Milliseconds(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

int ConnectionTest(const QString& host, quint16 port, int waitMilliseconds) {
    if (host.isEmpty()) {
        return 0;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMilliseconds);
    const auto addresses = LookUp(host, deadline);
    if (!addresses) {
        return 0;
    }
    return ConnectToAny(*addresses, port, Milliseconds(deadline));
}

int NameTest(const QStringList& domains, int waitMilliseconds) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMilliseconds);
    for (const QString& domain : domains) {
        const auto addresses = LookUp(domain, deadline);
        if (!addresses) {
            return 0;  // out of time
        }
        if (!addresses->empty()) {
            return 1;
        }
    }
    return 0;
}

// Waits for the task while the calling (GUI) thread serves its events.
int Await(std::future<int>& task) {
    const bool serve = QCoreApplication::instance() != nullptr &&
                       QThread::currentThread() == QCoreApplication::instance()->thread();
    while (task.wait_for(std::chrono::milliseconds(serve ? 0 : 10)) != std::future_status::ready) {
        if (serve) {
            QEventLoop loop;
            QTimer::singleShot(10, &loop, &QEventLoop::quit);
            loop.exec();
        }
    }
    return task.get();
}

QString HostAt(const QStringList& hosts, int index) {
    return index < hosts.size() ? hosts[index] : QString();
}

}  // namespace

int ConnectToAny(const std::vector<QHostAddress>& addresses, quint16 port, int waitMilliseconds) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMilliseconds);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        // An address that never answers must leave time for the next ones:
        // each gets an equal share of what is left, the last one all of it.
        const int left = Milliseconds(deadline);
        if (left <= 0) {
            break;
        }
        const int share = left / static_cast<int>(addresses.size() - i);
        QTcpSocket socket;
        socket.connectToHost(addresses[i], port, QIODevice::ReadWrite);
        if (socket.waitForConnected(std::max(share, 1))) {
            return 1;
        }
        socket.abort();
    }
    return 0;
}

AboutKestrum::AboutKestrum() : AboutDialogBase(nullptr) {
    SetTitle(QString("About %1").arg(QCoreApplication::applicationName()));
    SetApplicationName(QCoreApplication::applicationName());
    SetEmail(Product::SupportEmail());
    SetFullVersion(Product::FullVersion());
    SetBuildDate(Product::BuildDate());
    if (Omrik::ShellLib::NetworkUtils::IsCompanyNetwork()) {
        SetReportIssue(
            QString("<a href=\"%1\" style=\"color: #3d8bff; text-decoration: underline;\">"
                    "Report an issue</a> (%2)")
                .arg(Product::IssueReportAddress().toHtmlEscaped(),
                     Product::IssueReportRemark().toHtmlEscaped()));
    }
    GetDataAnalyticsCheckbox()->setChecked(
        QSettings().value(SettingsKeys::kDataAnalyticsUserLogAuthorization, false).toBool());
    connect(GetDataAnalyticsCheckbox(), &QCheckBox::clicked, this,
            [this](bool checked) { OnConsentClicked(checked); });
    connect(GetAboutDataAnalyticsButton(), &QPushButton::clicked, this,
            [this] { ShowUsageLogInfo(); });
    // An answer given elsewhere (the consent dialog) shows here at once.
    consentSubscription_ = Omrik::Broadcasting::Subscribe<Omrik::UiMessages::LoggingOptions>(
        [this](const Omrik::UiMessages::LoggingOptions& options) {
            GetDataAnalyticsCheckbox()->setChecked(options.enabled);
        });
}

AboutKestrum::~AboutKestrum() = default;

void AboutKestrum::OnConsentClicked(bool checked) {
    QSettings().setValue(SettingsKeys::kDataAnalyticsUserLogAuthorization, checked);
    Omrik::Broadcasting::Broadcast(Omrik::UiMessages::LoggingOptions{checked});
}

void AboutKestrum::ShowUsageLogInfo() {
    QMessageBox box(QMessageBox::Information, "Kestrum", Product::UsageLogDescription(),
                    QMessageBox::Ok, this, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    box.setStyleSheet("color: white");
    box.exec();
}

void ShowUsageLogPart(Omrik::ShellLib::AboutDialogBase* box, bool visible) {
    box->GetDataAnalysticsWidget()->setVisible(visible);
}

int ProbeCompanyNetwork() {
    return ProbeCompanyNetwork(
        ProbeTargets{Product::ProbeHosts(), Product::ProbeDomains(), Product::ProbePort(), 1000});
}

int ProbeCompanyNetwork(const ProbeTargets& targets) {
    const int wait = targets.waitMilliseconds;
    const quint16 port = targets.port;
    auto names = std::async(std::launch::async, NameTest, targets.domains, wait);
    auto hostA =
        std::async(std::launch::async, ConnectionTest, HostAt(targets.hosts, 0), port, wait);
    auto hostB =
        std::async(std::launch::async, ConnectionTest, HostAt(targets.hosts, 1), port, wait);
    auto hostC =
        std::async(std::launch::async, ConnectionTest, HostAt(targets.hosts, 2), port, wait);

    int result = 0;
    if (Await(names) == 1 || Await(hostA) == 1 || Await(hostC) == 1) {
        result = 1;
    } else {
        result = Await(hostB);
    }
    // Every task ends before the probe answers.
    for (std::future<int>* task : {&names, &hostA, &hostC, &hostB}) {
        if (task->valid()) {
            Await(*task);
        }
    }
    return result;
}

}  // namespace Norwel::Kestrum
