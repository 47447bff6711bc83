#include "launcher/about_kestrum.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QHostAddress>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "launcher/product_settings.h"
#include "launcher/settings_keys.h"
#include "platform/linux/unique_fd.h"
#include "platform/omrik_common/broadcasting.h"
#include "platform/omrik_common/ui_messages.h"
#include "platform/shell/network_utils.h"

namespace Norwel::Kestrum {
namespace {

using Clock = std::chrono::steady_clock;
// How often a waiting task looks whether the probe was cancelled.
constexpr std::chrono::milliseconds kCancelStep{20};

bool Cancelled(const std::atomic<bool>* cancelled) {
    return cancelled != nullptr && cancelled->load();
}

// The addresses of a name, or nothing when the resolver did not answer by the
// deadline.  The look-up runs on a thread of its own that it leaves behind
// when it is late: a resolver that never answers must not hold the caller.
std::optional<std::vector<QHostAddress>> LookUp(const QString& name, Clock::time_point deadline,
                                                const std::atomic<bool>* cancelled) {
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
    // In steps, so that a cancellation ends the wait soon.
    while (!state->finished) {
        if (Cancelled(cancelled) || Clock::now() >= deadline) {
            return std::nullopt;
        }
        state->done.wait_until(lock, std::min(deadline, Clock::now() + kCancelStep));
    }
    return state->addresses;
}

int Milliseconds(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

int ConnectionTest(const QString& host, quint16 port, int waitMilliseconds,
                   std::shared_ptr<const std::atomic<bool>> cancelled) {
    if (host.isEmpty()) {
        return 0;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMilliseconds);
    const auto addresses = LookUp(host, deadline, cancelled.get());
    if (!addresses) {
        return 0;
    }
    return ConnectToAny(*addresses, port, Milliseconds(deadline), cancelled.get());
}

int NameTest(const QStringList& domains, int waitMilliseconds,
             std::shared_ptr<const std::atomic<bool>> cancelled) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMilliseconds);
    for (const QString& domain : domains) {
        const auto addresses = LookUp(domain, deadline, cancelled.get());
        if (!addresses) {
            return 0;  // out of time
        }
        if (!addresses->empty()) {
            return 1;
        }
    }
    return 0;
}

// Waits for the task while the calling (GUI) thread serves its events; once
// stop returns true, cancels the tasks and still waits for this one, which
// then ends within a step.  No local event loop: after a quit() every one
// returns at once, and the wait would spin.
int Await(std::future<int>& task, const std::function<bool()>& stop, std::atomic<bool>& cancelled) {
    const bool serve = QCoreApplication::instance() != nullptr &&
                       QThread::currentThread() == QCoreApplication::instance()->thread();
    while (task.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        if (stop && !cancelled.load() && stop()) {
            cancelled.store(true);
        }
        if (serve) {
            QCoreApplication::processEvents();
        }
    }
    return task.get();
}

// Whether a connection to the address is made before the end; false when
// refused, out of time or cancelled.  A socket of its own, polled in steps:
// a cancellation ends the wait within one.
bool ConnectsBefore(const QHostAddress& address, quint16 port, Clock::time_point end,
                    const std::atomic<bool>* cancelled) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = htonl(address.toIPv4Address());
        size = sizeof *v4;
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&v6->sin6_addr, bytes.c, sizeof bytes.c);
        const QString scope = address.scopeId();
        bool numeric = false;
        const unsigned index = scope.toUInt(&numeric);
        v6->sin6_scope_id = numeric ? index : ::if_nametoindex(scope.toUtf8().constData());
        size = sizeof *v6;
    } else {
        return false;
    }
    const Linux::UniqueFd owner(
        ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!owner) {
        return false;
    }
    const int socket = owner.Get();
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&storage), size) == 0) {
        return true;
    }
    if (errno != EINPROGRESS) {
        return false;
    }
    for (;;) {
        const int left = Milliseconds(end);
        if (Cancelled(cancelled) || left <= 0) {
            return false;
        }
        pollfd wait{socket, POLLOUT, 0};
        const int ready = ::poll(&wait, 1, std::min(left, static_cast<int>(kCancelStep.count())));
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready > 0) {
            int error = 0;
            socklen_t length = sizeof error;
            return ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
    }
}

QString HostAt(const QStringList& hosts, int index) {
    return index < hosts.size() ? hosts[index] : QString();
}

}  // namespace

int ConnectToAny(const std::vector<QHostAddress>& addresses, quint16 port, int waitMilliseconds,
                 const std::atomic<bool>* cancelled) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMilliseconds);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        // An address that never answers must leave time for the next ones:
        // each gets an equal share of what is left, the last one all of it.
        const int left = Milliseconds(deadline);
        if (left <= 0 || Cancelled(cancelled)) {
            break;
        }
        const Clock::time_point end =
            Clock::now() +
            std::chrono::milliseconds(std::max(left / static_cast<int>(addresses.size() - i), 1));
        if (ConnectsBefore(addresses[i], port, end, cancelled)) {
            return 1;
        }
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

ProbeTargets ProductProbeTargets() {
    return ProbeTargets{Product::ProbeHosts(), Product::ProbeDomains(), Product::ProbePort(),
                        Product::ProbeWaitMilliseconds()};
}

int ProbeCompanyNetwork() { return ProbeCompanyNetwork(ProductProbeTargets()); }

int ProbeCompanyNetwork(const ProbeTargets& targets, const std::function<bool()>& stop) {
    const int wait = targets.waitMilliseconds;
    const quint16 port = targets.port;
    // Shared with the tasks, which may outlive a late look-up of theirs.
    const auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto names = std::async(std::launch::async, NameTest, targets.domains, wait, cancelled);
    auto hostA = std::async(std::launch::async, ConnectionTest, HostAt(targets.hosts, 0), port,
                            wait, cancelled);
    auto hostB = std::async(std::launch::async, ConnectionTest, HostAt(targets.hosts, 1), port,
                            wait, cancelled);
    auto hostC = std::async(std::launch::async, ConnectionTest, HostAt(targets.hosts, 2), port,
                            wait, cancelled);
    const auto await = [&](std::future<int>& task) { return Await(task, stop, *cancelled); };

    int result = 0;
    if (await(names) == 1 || await(hostA) == 1 || await(hostC) == 1) {
        result = 1;
    } else {
        result = await(hostB);
    }
    // Every task ends before the probe answers.
    for (std::future<int>* task : {&names, &hostA, &hostC, &hostB}) {
        if (task->valid()) {
            await(*task);
        }
    }
    return cancelled->load() ? 0 : result;
}

}  // namespace Norwel::Kestrum
