#pragma once
// Dialogs in runs without a person.  With OMRIK_DIALOG_LOG naming a file, or
// on the "offscreen" and "minimal" platforms, every dialog that is shown is
// recorded and closed at once (rejected), so nothing waits for a click.
// With OMRIK_DIALOG_HOLD naming a file as well, each dialog stays open until
// that file exists, as if a person read it first (for the program tests).
//
// A record is one JSON object per line in the file (on the offscreen platform
// without the variable: a log line at severity 2):
//   {"class": "QMessageBox", "objectName": ..., "title": ..., "text": ...,
//    "informativeText": ..., "icon": <QMessageBox::Icon>, "modal": true|false,
//    "windowModality": <Qt::WindowModality>, "hasParent": true|false}

#include <QObject>
#include <QString>

namespace Norwel::Omrik::ShellLib {

class DialogRecorder : public QObject {
public:
    static constexpr const char* kVariable = "OMRIK_DIALOG_LOG";
    static constexpr const char* kHoldVariable = "OMRIK_DIALOG_HOLD";
    static constexpr int kHoldCheckMilliseconds = 50;
    // A dialog with this property set to true is recorded but left open.
    static constexpr const char* kKeepOpenProperty = "omrikDialogKeptOpen";

    // Installs itself on the application when the environment asks for it;
    // null otherwise.
    static DialogRecorder* InstallIfRequested(QObject* application);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    DialogRecorder(QObject* parent, QString file);
    void Record(const QByteArray& line);

    QString file_;
    QString hold_;
};

}  // namespace Norwel::Omrik::ShellLib
