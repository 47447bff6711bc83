#pragma once
// Kestrum's About box: name, version, build date, support contacts and the
// usage-log consent; and the company-network probe that decides with it
// whether the consent dialog opens at start-up.

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <vector>

#include "platform/fastsignals/signal.h"
#include "platform/shell/about_dialog_base.h"

namespace Norwel::Kestrum {

class AboutKestrum : public Omrik::ShellLib::AboutDialogBase {
public:
    AboutKestrum();
    ~AboutKestrum() override;

    // Stores the consent and broadcasts it as LoggingOptions.
    void OnConsentClicked(bool checked);
    // Explains the usage log in a modal message box.
    void ShowUsageLogInfo();

private:
    fastsignals::scoped_connection consentSubscription_;
};

void ShowUsageLogPart(Omrik::ShellLib::AboutDialogBase* box, bool visible);

struct ProbeTargets {
    QStringList hosts;    // A, B and C; a missing one does not answer
    QStringList domains;  // tried in order
    quint16 port = 80;
    // The bound of each connection test, and of the name test as a whole.
    int waitMilliseconds = 1000;
};

// The product's targets (product_settings.h).
ProbeTargets ProductProbeTargets();

// 1 when the machine is on the company network, else 0.  Four tasks run on
// threads of their own (three connection tests, one name test); their results
// are taken in the order name test, host A, host C, host B, the first success
// deciding, and the probe returns only after all four ended.  The calling
// thread keeps serving its events meanwhile, and asks stop (when given)
// while it waits: once that returns true the tasks are cancelled, end
// within some 20 ms, and the probe answers 0.
int ProbeCompanyNetwork();
int ProbeCompanyNetwork(const ProbeTargets& targets, const std::function<bool()>& stop = {});

// A connection test: 1 when one of the addresses, tried in order, accepts a
// connection on the port within the bound, else 0; 0 soon after cancelled
// turns true.
int ConnectToAny(const std::vector<QHostAddress>& addresses, quint16 port, int waitMilliseconds,
                 const std::atomic<bool>* cancelled = nullptr);

}  // namespace Norwel::Kestrum
