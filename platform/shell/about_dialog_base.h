#pragma once
// The shell framework's About dialog: application name, version, build date,
// support address, an optional issue link, and the usage-log part (a consent
// checkbox with a button that explains the usage log).

#include <QDialog>

class QCheckBox;
class QLabel;
class QPushButton;
class QWidget;

namespace Norwel::Omrik::ShellLib {

class AboutDialogBase : public QDialog {
public:
    explicit AboutDialogBase(QWidget* parent = nullptr);
    ~AboutDialogBase() override;

    void SetTitle(const QString& title);
    void SetApplicationName(const QString& name);
    void SetEmail(const QString& address);
    void SetFullVersion(const QString& version);
    void SetBuildDate(const QString& date);
    // Rich text; an empty text hides the line.
    void SetReportIssue(const QString& html);

    // The usage-log part: hidden until shown.
    QWidget* GetDataAnalysticsWidget() const { return dataAnalytics_; }
    QCheckBox* GetDataAnalyticsCheckbox() const { return consent_; }
    QPushButton* GetAboutDataAnalyticsButton() const { return explain_; }

    QString GetApplicationName() const;
    QString GetEmail() const;
    QString GetFullVersion() const;
    QString GetBuildDate() const;
    QString GetReportIssue() const;

private:
    QLabel* name_;
    QLabel* version_;
    QLabel* buildDate_;
    QLabel* email_;
    QLabel* reportIssue_;
    QWidget* dataAnalytics_;
    QCheckBox* consent_;
    QPushButton* explain_;
};

}  // namespace Norwel::Omrik::ShellLib
