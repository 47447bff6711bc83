#include "launcher/main.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "launcher/display_check.h"
#include "launcher/kestrum_application.h"
#include "launcher/log_setup.h"
#include "launcher/product_settings.h"
#include "platform/omrik_common/exception.h"

namespace Norwel::Kestrum {

int Main(int argc, char** argv) {
    QCoreApplication::setApplicationVersion(Product::FullVersion());
    // Without a display Qt aborts: the options that only print need none, a
    // start is refused with a message.
    const std::string display = UnreachableDisplay();
    if (!display.empty()) {
        bool printOnly = false;
        for (int i = 1; i < argc; ++i) {
            const std::string argument = argv[i];
            printOnly = printOnly || argument == "-h" || argument == "--help" || argument == "-v" ||
                        argument == "--version";
        }
        if (!printOnly) {
            std::fprintf(stderr, "Kestrum needs a graphical display: cannot connect to %s\n",
                         display.c_str());
            return 1;
        }
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    Omrik::ShellLib::Application::EnableOpenGlContextSharing();
    // Windows and fonts scale together on a high-density screen.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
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
