// One of the product's modules as the shell framework loads it: a plugin that
// adds a titled page to each main window (with KESTRUM_MODULE_ACQUISITION 1,
// to the acquisition window only).  Built once per module, the title given by
// KESTRUM_MODULE_TITLE.

#include <QFont>
#include <QLabel>
#include <QObject>
#include <QVBoxLayout>
#include <QWidget>

#include "platform/shell/module.h"

class KestrumModule : public QObject, public Norwel::Omrik::ShellLib::IModule {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID NORWEL_SHELL_MODULE_IID)
    Q_INTERFACES(Norwel::Omrik::ShellLib::IModule)

public:
    QString GetTitle() const override { return QStringLiteral(KESTRUM_MODULE_TITLE); }

    QWidget* CreatePage(bool acquisitionWindow) override {
        if (KESTRUM_MODULE_ACQUISITION && !acquisitionWindow) {
            return nullptr;
        }
        auto* page = new QWidget;
        page->setObjectName(GetTitle());
        auto* layout = new QVBoxLayout(page);
        auto* title = new QLabel(GetTitle(), page);
        QFont font = title->font();
        font.setPointSize(font.pointSize() + 8);
        font.setBold(true);
        title->setFont(font);
        layout->addWidget(title);
        layout->addWidget(new QLabel(tr("The %1 module is loaded.").arg(GetTitle()), page));
        layout->addStretch();
        return page;
    }
};

#include "module_plugin.moc"
