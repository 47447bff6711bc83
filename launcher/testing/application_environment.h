#pragma once
// A temporary home for an application made in a test: its own temporary
// folder, runtime folder (instance record and sockets), settings, data folder
// and the offscreen platform.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <stdlib.h>

namespace Norwel::Kestrum::Testing {

class ApplicationEnvironment {
public:
    ApplicationEnvironment() {
        Set("TMPDIR", "tmp");
        Set("XDG_CONFIG_HOME", "config");
        Set("XDG_RUNTIME_DIR", "run");
        Set("LOCALAPPDATA", "data");
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }

    QString Path(const char* sub) const { return root_.filePath(sub); }

private:
    void Set(const char* name, const char* sub) {
        const QString path = root_.filePath(sub);
        QDir().mkpath(path);
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                        QFileDevice::ExeOwner);
        ::setenv(name, path.toUtf8().constData(), 1);
    }

    QTemporaryDir root_;
};

}  // namespace Norwel::Kestrum::Testing
