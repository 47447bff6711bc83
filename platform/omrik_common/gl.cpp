/*
 * Creates an OpenGL context at a required major version and checks the current context against a
 * minimum version from the system settings and for a software renderer. Each failure is thrown as
 * InvalidConfigurationException with its code. The driver's own version text takes precedence over
 * the format the context asked for. CheckSystem works only on a context that is already current,
 * such as one made current by GLContextInitialization.
 */
#include "platform/omrik_common/gl.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "platform/omrik_common/system_info.h"

namespace Norwel::Omrik::GL {
namespace {

std::string Text(QOpenGLFunctions* functions, GLenum name) {
    const auto* text = reinterpret_cast<const char*>(functions->glGetString(name));
    // glGetString may give null, which becomes the empty string; CheckSystem treats an empty text
    // as a driver that does not name itself.
    return text != nullptr ? text : "";
}

std::string VersionText(int major, int minor) {
    return std::to_string(major) + "." + std::to_string(minor);
}

// The version the driver gives ("4.5 (Compatibility Profile) Mesa ..."); some
// platform plugins only echo the requested format.
std::pair<int, int> ActualVersion(QOpenGLContext* context) {
    const std::string text = Text(context->functions(), GL_VERSION);
    int major = 0;
    int minor = 0;
    // "4.5 (Compatibility Profile)" parses to 4 and 5; a text that does not begin with two
    // numbers, such as "OpenGL ES 3.2", falls back to the context's format.
    if (std::sscanf(text.c_str(), "%d.%d", &major, &minor) == 2) {
        return {major, minor};
    }
    return {context->format().majorVersion(), context->format().minorVersion()};
}

}  // namespace

bool IsSoftwareRenderer(const std::string& renderer) {
    std::string lower = renderer;
    // The cast to unsigned char keeps std::tolower defined for bytes above 127; the match is by
    // substring, so "Mesa X11 Software Rasterizer" is found through "software rasterizer".
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* software : {"llvmpipe", "softpipe", "swrast", "software rasterizer"}) {
        if (lower.find(software) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void GLContextInitialization(QOpenGLContext* context, QOffscreenSurface* surface,
                             int majorVersion) {
    if (context == nullptr || surface == nullptr) {
        throw InvalidConfigurationException(1, "No OpenGL context can be created.");
    }
    // Ask for the version needed, with the compatibility profile the
    // application's views use and notice of a lost context.
    QSurfaceFormat requested = context->format();
    // Only the major version is requested, with minor 0; the driver may provide a higher one.
    requested.setVersion(majorVersion, 0);
    requested.setProfile(QSurfaceFormat::CompatibilityProfile);
    requested.setOption(QSurfaceFormat::ResetNotification);
    context->setFormat(requested);
    if (!context->create()) {
        throw InvalidConfigurationException(1, "No OpenGL context can be created.");
    }
    if (!surface->isValid() || !context->makeCurrent(surface)) {
        throw InvalidConfigurationException(2, "The OpenGL context cannot be made current.");
    }
    const auto [major, minor] = ActualVersion(context);
    // Only the major version is compared: a requirement of 3 accepts both 3.0 and 4.6, while a
    // driver giving 2.1 fails with code 3.
    if (major < majorVersion) {
        throw InvalidConfigurationException(
            3, "OpenGL " + VersionText(major, minor) + " is available, " +
                   std::to_string(majorVersion) + ".0 is required.");
    }
}

std::string CheckSystem() {
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (context == nullptr) {
        throw InvalidConfigurationException(5, "No OpenGL context is current.");
    }
    QOpenGLFunctions* functions = context->functions();
    const std::string vendor = Text(functions, GL_VENDOR);
    const std::string renderer = Text(functions, GL_RENDERER);
    const std::string version = Text(functions, GL_VERSION);
    if (vendor.empty() || renderer.empty() || version.empty()) {
        throw InvalidConfigurationException(5, "The OpenGL driver does not name itself.");
    }
    const std::string description =
        "Vendor: " + vendor + ", Renderer: " + renderer + ", Version: " + version;

    int requiredMajor = 3;
    int requiredMinor = 0;
    const auto settings = SystemInfo::LoadSystemSettings();
    if (const auto found = settings.find("gl.minimum_version"); found != settings.end()) {
        // A value of "4" sets only the major version and leaves the minor at 0; a value that does
        // not begin with a number is a plain std::runtime_error, not a coded configuration error.
        if (std::sscanf(found->second.c_str(), "%d.%d", &requiredMajor, &requiredMinor) < 1) {
            throw std::runtime_error("gl.minimum_version is not a version: " + found->second);
        }
    }
    const auto [major, minor] = ActualVersion(context);
    // With 4.5 available, a requirement of 4.6 is below (same major, lower minor), while 3.3 is
    // not (lower major).
    const bool below = major < requiredMajor || (major == requiredMajor && minor < requiredMinor);
    if (below) {
        throw InvalidConfigurationException(
            3, "OpenGL " + VersionText(major, minor) + " is below the required " +
                   VersionText(requiredMajor, requiredMinor) + " (" + description + ").");
    }
    // The version is checked first, so a software renderer whose version is also too old reports
    // code 3, not 4.
    if (IsSoftwareRenderer(renderer)) {
        throw InvalidConfigurationException(4, "OpenGL runs on a software renderer (" +
                                                   description + ").");
    }
    return description;
}

}  // namespace Norwel::Omrik::GL
