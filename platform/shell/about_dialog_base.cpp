/*
 * Builds the About dialog's widgets once, in the constructor. Every widget is owned by the dialog
 * through Qt's parent chain. Callers fill and read the labels through setters and getters that
 * wrap the label texts. The issue line and the usage-log row start hidden. The issue line shows
 * when it is given text; the usage-log row shows only when a caller shows the widget returned by
 * its getter.
 */
#include "platform/shell/about_dialog_base.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace Norwel::Omrik::ShellLib {

AboutDialogBase::AboutDialogBase(QWidget* parent) : QDialog(parent) {
    setObjectName("aboutDialog");
    auto* layout = new QVBoxLayout(this);
    name_ = new QLabel(this);
    name_->setObjectName("applicationName");
    // The name is bold and 6 points larger than the label's default font; a 9-point default
    // becomes 15.
    QFont big = name_->font();
    big.setPointSize(big.pointSize() + 6);
    big.setBold(true);
    name_->setFont(big);
    layout->addWidget(name_);

    auto* form = new QFormLayout;
    version_ = new QLabel(this);
    buildDate_ = new QLabel(this);
    email_ = new QLabel(this);
    // Selectable so that the support address can be copied with the mouse.
    email_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(tr("Version:"), version_);
    form->addRow(tr("Build date:"), buildDate_);
    form->addRow(tr("Support:"), email_);
    layout->addLayout(form);

    reportIssue_ = new QLabel(this);
    reportIssue_->setObjectName("reportIssue");
    reportIssue_->setTextFormat(Qt::RichText);
    // Links in the rich text open in the system's browser instead of only emitting a signal.
    reportIssue_->setOpenExternalLinks(true);
    reportIssue_->setVisible(false);
    layout->addWidget(reportIssue_);

    dataAnalytics_ = new QWidget(this);
    dataAnalytics_->setObjectName("dataAnalytics");
    auto* usage = new QHBoxLayout(dataAnalytics_);
    // The top margin of 8 sets the usage row apart from the form above it.
    usage->setContentsMargins(0, 8, 0, 0);
    consent_ = new QCheckBox(tr("Send anonymous usage data"), dataAnalytics_);
    consent_->setObjectName("dataAnalyticsCheckbox");
    explain_ = new QPushButton(tr("What is collected?"), dataAnalytics_);
    explain_->setObjectName("aboutDataAnalyticsButton");
    usage->addWidget(consent_);
    usage->addStretch();
    usage->addWidget(explain_);
    dataAnalytics_->setVisible(false);
    layout->addWidget(dataAnalytics_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // The box has only the Close button, whose rejected signal closes the dialog the same way
    // Escape does.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

AboutDialogBase::~AboutDialogBase() = default;

void AboutDialogBase::SetTitle(const QString& title) { setWindowTitle(title); }

void AboutDialogBase::SetApplicationName(const QString& name) { name_->setText(name); }

void AboutDialogBase::SetEmail(const QString& address) { email_->setText(address); }

void AboutDialogBase::SetFullVersion(const QString& version) { version_->setText(version); }

void AboutDialogBase::SetBuildDate(const QString& date) { buildDate_->setText(date); }

void AboutDialogBase::SetReportIssue(const QString& html) {
    // The text is kept even when it is empty; GetReportIssue then returns an empty string.
    reportIssue_->setText(html);
    reportIssue_->setVisible(!html.isEmpty());
}

QString AboutDialogBase::GetApplicationName() const { return name_->text(); }

QString AboutDialogBase::GetEmail() const { return email_->text(); }

QString AboutDialogBase::GetFullVersion() const { return version_->text(); }

QString AboutDialogBase::GetBuildDate() const { return buildDate_->text(); }

QString AboutDialogBase::GetReportIssue() const { return reportIssue_->text(); }

}  // namespace Norwel::Omrik::ShellLib
