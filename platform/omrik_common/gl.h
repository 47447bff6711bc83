#pragma once
// The common library's OpenGL checks.
//
// Error codes of InvalidConfigurationException:
//   1  no OpenGL context can be made (no display, no driver)
//   2  the context cannot be made current on the surface
//   3  the OpenGL version is below the one required (the major version asked
//      for, or "gl.minimum_version" of the system settings, see system_info.h)
//   4  the renderer is a software renderer (llvmpipe, softpipe, swrast):
//      usable, only slow
//   5  no current context, or the driver gives no vendor, renderer or version

#include <stdexcept>
#include <string>

class QOffscreenSurface;
class QOpenGLContext;

namespace Norwel::Omrik::GL {

class InvalidConfigurationException : public std::runtime_error {
public:
    InvalidConfigurationException(int errorCode, const std::string& text)
        : std::runtime_error(text), errorCode_(errorCode) {}
    int GetErrorCode() const { return errorCode_; }

private:
    int errorCode_;
};

// Creates the context, makes it current on the surface and checks that the
// major version is available.
void GLContextInitialization(QOpenGLContext* context, QOffscreenSurface* surface, int majorVersion);

// Checks the current context; returns "Vendor: ..., Renderer: ..., Version: ...".
std::string CheckSystem();

// Whether a renderer string names a software renderer; exposed for the tests.
bool IsSoftwareRenderer(const std::string& renderer);

}  // namespace Norwel::Omrik::GL
