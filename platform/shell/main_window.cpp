/*
 * Builds a shell main window with a File menu holding Quit and a Help menu whose About entry shows
 * the dialog set through SetAboutDialog. Below the menus, module tabs sit above a labelled list of
 * file names. The window registers one NamedService per given id, described by its title, and
 * removes them with ForgetServices. ProcessingWindow and AcquisitionWindow only choose the ids and
 * the title suffix.
 */
#include "platform/shell/main_window.h"

#include <QAction>
#include <QCoreApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "platform/omrik_common/logging.h"
#include "platform/shell/about_dialog_base.h"
#include "platform/shell/service_container.h"

namespace Norwel::Omrik::ShellLib {

MainWindow::MainWindow(ServiceContainer& services, std::vector<std::string> serviceIds,
                       const QString& title)
    : services_(services), serviceIds_(std::move(serviceIds)) {
    setWindowTitle(title);
    setObjectName(title);
    resize(900, 600);

    QMenu* file = menuBar()->addMenu(tr("&File"));
    QAction* quit = file->addAction(tr("&Quit"));
    // Quit ends the application's event loop, not just this window.
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit);
    QMenu* help = menuBar()->addMenu(tr("&Help"));
    QAction* about = help->addAction(tr("&About %1...").arg(QCoreApplication::applicationName()));
    about->setObjectName("aboutAction");
    // With no dialog set, the entry does nothing, because ShowAboutDialog checks about_.
    connect(about, &QAction::triggered, this, [this] { ShowAboutDialog(); });

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    pages_ = new QTabWidget(central);
    pages_->setObjectName("modulePages");
    // Stretch factors 3 and 1 give the tabs three quarters of the spare height and the file list
    // one quarter.
    layout->addWidget(pages_, 3);
    layout->addWidget(new QLabel(tr("Files"), central));
    files_ = new QListWidget(central);
    files_->setObjectName("fileNames");
    layout->addWidget(files_, 1);
    setCentralWidget(central);
    statusBar()->showMessage(tr("Ready"));
}

MainWindow::~MainWindow() = default;

void MainWindow::RegisterServices() {
    for (const std::string& id : serviceIds_) {
        // Each id gets its own NamedService carrying the current title. Register throws on a taken
        // id, which leaves the ids before it registered.
        services_.Register(id, std::make_shared<NamedService>(windowTitle()));
    }
}

void MainWindow::ForgetServices() {
    for (const std::string& id : serviceIds_) {
        // Unregister throws on a missing id, so the log line is written only when every id was
        // removed.
        services_.Unregister(id);
    }
    Logger::Logging::Write("", 1, "Services of " + windowTitle().toStdString() + " forgotten");
}

void MainWindow::SetAboutDialog(std::shared_ptr<AboutDialogBase> about) {
    about_ = std::move(about);
}

void MainWindow::ShowAboutDialog() {
    if (about_) {
        // Raising and activating as well brings an already open box to the front and gives it
        // focus.
        about_->show();
        about_->raise();
        about_->activateWindow();
    }
}

// addTab reparents the page to the tab widget, which then owns it.
void MainWindow::AddPage(const QString& title, QWidget* page) { pages_->addTab(page, title); }

QStringList MainWindow::GetPageTitles() const {
    QStringList titles;
    for (int i = 0; i < pages_->count(); ++i) {
        titles << pages_->tabText(i);
    }
    return titles;
}

// Names are appended after the ones already shown.
void MainWindow::ShowFileNames(const QStringList& fileNames) { files_->addItems(fileNames); }

QStringList MainWindow::GetFileNames() const {
    QStringList names;
    for (int i = 0; i < files_->count(); ++i) {
        names << files_->item(i)->text();
    }
    return names;
}

// This window registers two service ids; AcquisitionWindow registers one.
ProcessingWindow::ProcessingWindow(ServiceContainer& services)
    : MainWindow(
          services,
          {"Norwel.Kestrum.ShellLib.MainUIService", "Norwel.Kestrum.ShellLib.ProcessingUIService"},
          QCoreApplication::applicationName() + " - Processing") {}

AcquisitionWindow::AcquisitionWindow(ServiceContainer& services)
    : MainWindow(services, {"Norwel.Kestrum.ShellLib.AcquisitionUIService"},
                 QCoreApplication::applicationName() + " - Acquisition") {}

}  // namespace Norwel::Omrik::ShellLib
