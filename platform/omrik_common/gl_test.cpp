/*
 * Runs the OpenGL checks on a real context under the offscreen Qt platform, so the tests need a
 * display with an OpenGL driver. They look only at the error codes the checks throw. Each test
 * that makes a context current ends with doneCurrent, and NoCurrentContextIsCodeFive depends on
 * that.
 */
#include "platform/omrik_common/gl.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <fstream>
#include <functional>
#include <unistd.h>

#include "platform/linux/unique_fd.h"
#include "platform/omrik_common/system_info.h"

namespace {

using Norwel::Omrik::GL::CheckSystem;
using Norwel::Omrik::GL::GLContextInitialization;
using Norwel::Omrik::GL::InvalidConfigurationException;

class GLChecks : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (QGuiApplication::instance() == nullptr) {
            // The offscreen platform makes its contexts through GLX on the
            // display; it needs no keyboard set-up of the X platform.
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            // QGuiApplication keeps referring to argc and argv, so these are static like the
            // application itself, which lives until the process ends.
            static int argc = 1;
            static char name[] = "gl_test";
            static char* argv[] = {name, nullptr};
            static QGuiApplication application(argc, argv);
        }
    }

    // Returns the code of an InvalidConfigurationException, or 0 when the check returns normally;
    // any other exception passes on and fails the test.
    int ErrorCodeOf(const std::function<void()>& check) {
        try {
            check();
        } catch (const InvalidConfigurationException& e) {
            return e.GetErrorCode();
        }
        return 0;
    }
};

TEST_F(GLChecks, AContextOfTheMajorVersionIsMadeCurrentAndDescribed) {
    QOpenGLContext context;
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    GLContextInitialization(&context, &surface, 3);
    EXPECT_EQ(&context, QOpenGLContext::currentContext());
    // Under Mesa's llvmpipe the check reports a software renderer with code 4.
    std::string description;
    const int code = ErrorCodeOf([&] { description = CheckSystem(); });
    EXPECT_TRUE(code == 0 || code == 4) << code;
    if (code == 0) {
        EXPECT_NE(std::string::npos, description.find("Renderer: "));
    }
    // Requiring major 99 must fail on the version comparison with code 3; this relies on create
    // still succeeding and the driver giving a version below 99.
    EXPECT_EQ(3, ErrorCodeOf([&] { GLContextInitialization(&context, &surface, 99); }));
    context.doneCurrent();
}

TEST_F(GLChecks, ARequiredVersionAboveTheDriversIsCodeThree) {
    char path[] = "/tmp/gl_settings_XXXXXX";
    // mkstemp both makes the file and opens it; the descriptor is held only so that it gets
    // closed, and the settings are written through the name.
    const Norwel::Linux::UniqueFd made(::mkstemp(path));  // only its name is used
    std::ofstream(path) << "gl.minimum_version = 99.1\n";
    ::setenv(Norwel::Omrik::SystemInfo::kSettingsVariable, path, 1);
    QOpenGLContext context;
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    GLContextInitialization(&context, &surface, 3);
    // 99.1 is above the driver's version, and the version is checked before the renderer, so even
    // a software renderer gives code 3.
    EXPECT_EQ(3, ErrorCodeOf([] { CheckSystem(); }));
    context.doneCurrent();
    ::unsetenv(Norwel::Omrik::SystemInfo::kSettingsVariable);
    ::unlink(path);
}

TEST_F(GLChecks, NoCurrentContextIsCodeFive) {
    EXPECT_EQ(5, ErrorCodeOf([] { CheckSystem(); }));
}

TEST(GL, SoftwareRenderersAreRecognised) {
    EXPECT_TRUE(Norwel::Omrik::GL::IsSoftwareRenderer("llvmpipe (LLVM 15.0.6, 256 bits)"));
    EXPECT_TRUE(Norwel::Omrik::GL::IsSoftwareRenderer("Mesa X11 Software Rasterizer"));
    EXPECT_FALSE(Norwel::Omrik::GL::IsSoftwareRenderer("NVIDIA GeForce RTX 3060/PCIe/SSE2"));
}

}  // namespace
