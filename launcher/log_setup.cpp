/*
 * Works out where Kestrum's logs go and which sinks they have, then connects them to an Omrik
 * logger. The constructor widens the application name and resolves LOCALAPPDATA to build the
 * Logging object. Initialize must then be called to add the sinks from Definitions.
 */
#include "launcher/log_setup.h"

#include <stdexcept>

#include "platform/omrik_common/file_system.h"
#include "platform/win32/environment.h"

namespace Norwel::Kestrum {
namespace {

using Omrik::Logger::SeverityLevel;

std::u16string WidenBytes(const std::string& text) {
    std::u16string wide;
    for (const char c : text) {
        // Each byte becomes one code unit of the same value; the cast through unsigned char stops
        // bytes above 127 from sign-extending.
        wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    }
    return wide;
}

std::u16string LocalAppData() {
    const DWORD needed = GetEnvironmentVariableW(u"LOCALAPPDATA", nullptr, 0);
    if (needed == 0) {
        throw std::runtime_error(
            "The folder for the log files is not known: the environment variable LOCALAPPDATA "
            "is not set, nor XDG_DATA_HOME or HOME.");
    }
    std::u16string value(needed, u'\0');
    // The sizing call above counts the terminating null, but this call returns the length without
    // it, so the resize drops it: a 5-character value gives needed 6 and a final length of 5.
    value.resize(GetEnvironmentVariableW(u"LOCALAPPDATA", value.data(), needed));
    return value;
}

std::u16string FolderFor(const std::u16string& applicationName) {
    return LogSetup::LogFolder(LocalAppData(), applicationName);
}

}  // namespace

std::u16string LogSetup::LogFolder(const std::u16string& localAppData,
                                   const std::u16string& applicationName) {
    std::u16string folder = localAppData;
    for (const std::u16string& component : {std::u16string(u"Norwel"), applicationName}) {
        // A slash is added only when one is missing, so "/data/" gives "/data/Norwel/Kestrum" with
        // no double slash, and an empty base gives the relative "Norwel/Kestrum".
        if (!folder.empty() && folder.back() != u'/') {
            folder += u'/';
        }
        folder += component;
    }
    return folder;
}

std::vector<Omrik::Logger::LogDefinition>
LogSetup::Definitions(const std::u16string& applicationName) {
    return {
        {applicationName,
         4194304,
         {},
         {SeverityLevel::Info, SeverityLevel::Warning, SeverityLevel::Error, SeverityLevel::Fatal}},
        {applicationName + u"_Dev", 67108864, {}, {SeverityLevel::Trace, SeverityLevel::Debug}},
    };
}

// applicationName_ is declared before logging_, so it is built before logging_ reads it; swapping
// the declarations would make logging_ read a string not yet constructed.
LogSetup::LogSetup()
    : applicationName_(WidenBytes(Omrik::FileSystem::GetApplicationName())),
      logging_(FolderFor(applicationName_), applicationName_) {}

void LogSetup::Initialize() {
    logging_.Initialize();
    logging_.AddSinks(Definitions(applicationName_));
}

}  // namespace Norwel::Kestrum
