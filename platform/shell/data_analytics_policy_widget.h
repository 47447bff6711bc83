#pragma once
// The consent dialog of the usage log: explains it and stores the answer in
// "DataAnalytics/userLogAuthorization"; either answer also stores
// "DataAnalytics/analyticsPolicyShow" as false, so it is asked once.  The
// answer is broadcast as UiMessages::LoggingOptions, as the About box's
// checkbox does.

#include <QDialog>

namespace Norwel::Omrik::ShellLib {

class DataAnalyticsPolicyWidget : public QDialog {
public:
    explicit DataAnalyticsPolicyWidget(QWidget* parent = nullptr);
};

}  // namespace Norwel::Omrik::ShellLib
