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
    // Declared before the application, though made after it: destroyed after
    // it, so that what its destructor logs still reaches the files.
    std::unique_ptr<LogSetup> logSetup;
    KestrumApplication application(argc, argv);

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
