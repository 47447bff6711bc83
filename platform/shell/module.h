#pragma once
// A module of the product: a Qt plugin that the shell framework loads by name
// from the program's folder and that adds its page to the main windows.

#include <QString>
#include <QtPlugin>

class QWidget;

namespace Norwel::Omrik::ShellLib {

class IModule {
public:
    virtual ~IModule() = default;
    virtual QString GetTitle() const = 0;
    // A new page for a main window (owned by the window), or null when the
    // module has none for that kind of window.
    virtual QWidget* CreatePage(bool acquisitionWindow) = 0;
};

}  // namespace Norwel::Omrik::ShellLib

#define NORWEL_SHELL_MODULE_IID "Norwel.Omrik.ShellLib.IModule/1.0"
Q_DECLARE_INTERFACE(Norwel::Omrik::ShellLib::IModule, NORWEL_SHELL_MODULE_IID)
