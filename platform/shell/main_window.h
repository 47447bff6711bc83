#pragma once
// The shell framework's main windows.  Each has a menu with the About box, one
// page per loaded module and the list of files added to the application.

#include <QMainWindow>
#include <QStringList>
#include <memory>
#include <string>
#include <vector>

class QListWidget;
class QTabWidget;

namespace Norwel::Omrik::ShellLib {

class AboutDialogBase;
class ServiceContainer;

class MainWindow : public QMainWindow {
public:
    MainWindow(ServiceContainer& services, std::vector<std::string> serviceIds,
               const QString& title);
    ~MainWindow() override;

    // Registers the window's services under its ids.
    void RegisterServices();
    // Takes them out again; throws std::runtime_error when one is not registered.
    void ForgetServices();

    void SetAboutDialog(std::shared_ptr<AboutDialogBase> about);
    std::shared_ptr<AboutDialogBase> GetAboutDialog() const { return about_; }
    // Shows the About box (the menu entry does the same).
    void ShowAboutDialog();
    QWidget* GetWindow() { return this; }

    void AddPage(const QString& title, QWidget* page);
    QStringList GetPageTitles() const;
    void ShowFileNames(const QStringList& fileNames);
    QStringList GetFileNames() const;

    const std::vector<std::string>& GetServiceIds() const { return serviceIds_; }
    // Modules that serve the acquisition only add their page to that window.
    virtual bool IsAcquisitionWindow() const { return false; }

private:
    ServiceContainer& services_;
    std::vector<std::string> serviceIds_;
    std::shared_ptr<AboutDialogBase> about_;
    QTabWidget* pages_;
    QListWidget* files_;
};

class ProcessingWindow : public MainWindow {
public:
    explicit ProcessingWindow(ServiceContainer& services);
};

class AcquisitionWindow : public MainWindow {
public:
    explicit AcquisitionWindow(ServiceContainer& services);
    bool IsAcquisitionWindow() const override { return true; }
};

}  // namespace Norwel::Omrik::ShellLib
