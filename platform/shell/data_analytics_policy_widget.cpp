/*
 * Builds the consent dialog for the usage log: a wrapped text naming the application, and an Agree
 * and a Decline button. Each button first stores the answer through Store and then closes the
 * dialog with accept or reject, so the dialog's result matches the stored answer. Closing the
 * dialog any other way stores nothing.
 */
#include "platform/shell/data_analytics_policy_widget.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>

#include "platform/omrik_common/broadcasting.h"
#include "platform/omrik_common/ui_messages.h"

namespace Norwel::Omrik::ShellLib {
namespace {

void Store(bool consent) {
    QSettings settings;
    settings.setValue("DataAnalytics/userLogAuthorization", consent);
    settings.setValue("DataAnalytics/analyticsPolicyShow", false);
    // An open About box shows the answer.
    Broadcasting::Broadcast(UiMessages::LoggingOptions{consent});
}

}  // namespace

DataAnalyticsPolicyWidget::DataAnalyticsPolicyWidget(QWidget* parent) : QDialog(parent) {
    setObjectName("dataAnalyticsPolicy");
    setWindowTitle(tr("Help us improve %1").arg(QCoreApplication::applicationName()));
    auto* layout = new QVBoxLayout(this);
    auto* text = new QLabel(
        tr("May %1 keep a usage log?\n\n"
           "The log records which functions are used and how long they take. It holds no "
           "images, no spectra, no file names and nothing that identifies you.\n\n"
           "You can change your answer at any time in the About box.")
            .arg(QCoreApplication::applicationName()),
        this);
    text->setWordWrap(true);
    // The minimum width keeps the wrapped text from being laid out in a narrow column.
    text->setMinimumWidth(420);
    layout->addWidget(text);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* agree = buttons->addButton(tr("Agree"), QDialogButtonBox::AcceptRole);
    QPushButton* decline = buttons->addButton(tr("Decline"), QDialogButtonBox::RejectRole);
    // The object names let the two buttons be looked up by name.
    agree->setObjectName("agreeButton");
    decline->setObjectName("declineButton");
    connect(agree, &QPushButton::clicked, this, [this] {
        Store(true);
        accept();
    });
    connect(decline, &QPushButton::clicked, this, [this] {
        Store(false);
        reject();
    });
    layout->addWidget(buttons);
}

}  // namespace Norwel::Omrik::ShellLib
