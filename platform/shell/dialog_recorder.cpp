/*
 * Watches the events of the whole application for dialogs being shown, writes one compact JSON
 * record for each, and rejects the dialog unless it asks to stay open. InstallIfRequested decides
 * from the environment and the platform whether a recorder exists at all. Once installed as the
 * application's event filter, eventFilter runs for each event, and Record sends each line either
 * to the named file or to the log.
 */
#include "platform/shell/dialog_recorder.h"

#include <QDialog>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include "platform/omrik_common/logging.h"

namespace Norwel::Omrik::ShellLib {

DialogRecorder* DialogRecorder::InstallIfRequested(QObject* application) {
    const QString file = qEnvironmentVariable(kVariable);
    const QString platform = QGuiApplication::platformName();
    // With no file named, the recorder is still installed on offscreen or minimal, and its records
    // then go to the log.
    if (file.isEmpty() && platform != "offscreen" && platform != "minimal") {
        return nullptr;
    }
    // Parented to the application, so it lives as long as the application.
    auto* recorder = new DialogRecorder(application, file);
    application->installEventFilter(recorder);
    return recorder;
}

DialogRecorder::DialogRecorder(QObject* parent, QString file)
    : QObject(parent), file_(std::move(file)), hold_(qEnvironmentVariable(kHoldVariable)) {}

bool DialogRecorder::eventFilter(QObject* watched, QEvent* event) {
    // Only Show events of widgets matter; returning false throughout lets every event reach its
    // target unchanged.
    if (event->type() != QEvent::Show || !watched->isWidgetType()) {
        return false;
    }
    auto* dialog = dynamic_cast<QDialog*>(watched);
    // A dialog embedded as a child widget is not a window and is skipped.
    if (dialog == nullptr || !dialog->isWindow()) {
        return false;
    }
    QJsonObject record;
    record["class"] = dialog->metaObject()->className();
    record["objectName"] = dialog->objectName();
    record["title"] = dialog->windowTitle();
    record["modal"] = dialog->isModal();
    record["windowModality"] = static_cast<int>(dialog->windowModality());
    record["hasParent"] = dialog->parentWidget() != nullptr;
    if (auto* box = dynamic_cast<QMessageBox*>(dialog)) {
        record["text"] = box->text();
        record["informativeText"] = box->informativeText();
        record["icon"] = static_cast<int>(box->icon());
    }
    Record(QJsonDocument(record).toJson(QJsonDocument::Compact));
    // The record is written before this check, so a dialog that stays open still leaves its line.
    if (dialog->property(kKeepOpenProperty).toBool()) {
        return false;
    }
    QPointer<QDialog> guarded(dialog);
    if (!hold_.isEmpty()) {
        // Owned by the dialog: gone with it, whoever closes it.
        auto* check = new QTimer(dialog);
        // Polls every 50 ms for the hold file; the timer is stopped before the reject so it fires
        // no second reject.
        QObject::connect(check, &QTimer::timeout, dialog, [guarded, check, hold = hold_] {
            if (guarded && QFileInfo::exists(hold)) {
                check->stop();
                guarded->reject();
            }
        });
        check->start(kHoldCheckMilliseconds);
        return false;
    }
    // Deferred through the event loop so the reject runs after the show has finished; with the
    // dialog as context, the call is dropped if the dialog is destroyed first.
    QTimer::singleShot(0, dialog, [guarded] {
        if (guarded) {
            guarded->reject();
        }
    });
    return false;
}

void DialogRecorder::Record(const QByteArray& line) {
    if (file_.isEmpty()) {
        Logger::Logging::Write("", 2, "Dialog shown and closed: " + line.toStdString());
        return;
    }
    QFile file(file_);
    // Opened and closed for each record, so every line is written out when the call returns; a
    // file that cannot be opened loses the record without notice.
    if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        file.write(line + "\n");
    }
}

}  // namespace Norwel::Omrik::ShellLib
