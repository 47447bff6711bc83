#pragma once
// A module of the product: a Qt plugin that the shell framework loads by name
// from the program's folder and that adds its page to the main windows.

#include <QString>
#include <QtPlugin>

class QWidget;

namespace Norwel::Omrik::ShellLib {

class MainWindow;

class IModule {
public:
    virtual ~IModule() = default;
    virtual QString GetTitle() const = 0;
    // A new page for the window (owned by the window).
    virtual QWidget* CreatePage(MainWindow& window) = 0;
};

}  // namespace Norwel::Omrik::ShellLib

#define NORWEL_SHELL_MODULE_IID "Norwel.Omrik.ShellLib.IModule/1.0"
Q_DECLARE_INTERFACE(Norwel::Omrik::ShellLib::IModule, NORWEL_SHELL_MODULE_IID)
