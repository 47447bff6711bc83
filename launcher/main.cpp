#include "launcher/main.h"

#include <QCoreApplication>
#include <exception>
#include <memory>

#include "launcher/kestrum_application.h"
#include "launcher/log_setup.h"
#include "launcher/product_settings.h"
#include "platform/omrik_common/exception.h"

namespace Norwel::Kestrum {

int Main(int argc, char** argv) {
    QCoreApplication::setApplicationVersion(Product::FullVersion());
    Omrik::ShellLib::Application::EnableOpenGlContextSharing();
    KestrumApplication application(argc, argv);

    // Declared after the application: destroyed before it.
    std::unique_ptr<LogSetup> logSetup;
    try {
        logSetup = std::make_unique<LogSetup>();
        logSetup->Initialize();
    } catch (const std::exception& e) {
        logSetup.reset();
        if (!application.IsProcessingOnly()) {
            Omrik::Exception::ErrorDialog::ShowStartupError(e.what());
            return 1;
        }
    }

    if (!application.GetOptions().noCrashHandler) {
        Omrik::Exception::Handler::SetFlags(0xFFFFFFFFFFFFFDFBull);
        Omrik::Exception::Handler::Initialize();
    }
    return application.Run();
}

}  // namespace Norwel::Kestrum

int main(int argc, char** argv) { return Norwel::Kestrum::Main(argc, argv); }
