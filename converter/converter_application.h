#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "converter/conversion_interfaces.h"
#include "converter/conversion_job.h"
#include "converter/file_system.h"

namespace Norwel::EmdFileStorage {
class IEmdFile;
}
namespace ATL {
class CAtlException;
}

namespace Norwel::Pellinor {

inline constexpr char16_t kBcfExtension[] = u".bcf";
inline constexpr char16_t kEmdExtension[] = u".emd";

// Exit codes of a run; a positive code is the number of failed jobs.
enum ExitCode : int {
    kExitSuccess = 0,
    kExitException = -1,
    kJobFailed = -2,
    kExitParseError = -10,
    kExitHelp = -11,
    kExitMissingArgument = -12,
    kExitInvalidValue = -13,
    kExitOutputFolderNotCreated = -14,
    kExitOutputFormat = -15,
    kExitInputFormat = -16,
    kExitOutputExists = -17,
    kExitNothingToConvert = -18,
};

// The process reports its status modulo 256: -1 and -2 show as 255 and 254,
// -10 to -18 as 246 to 238.  A count of failed jobs is capped below those so
// that failures never read as success or as one of the fixed codes.
inline constexpr int kMaxFailedJobsExitCode = 237;

using EmdFileFactory =
    std::function<std::unique_ptr<Norwel::EmdFileStorage::IEmdFile>(const std::u16string&)>;

bool IsSupportedExtension(IFileSystem& fileSystem, const std::u16string& path);
int GetConversionDirection(IFileSystem& fileSystem, const std::u16string& outputPath);
std::u16string GetOppositeExtension(IFileSystem& fileSystem, const std::u16string& path);

// The text of an exception as it goes to the console: what could not be done
// where a library's own text says little ("filesystem error: ...",
// "std::bad_alloc"), and outside text in it shown as ShownText shows it.
std::string ExceptionText(const std::exception& e);

// Text of an ATL exception, which carries no message of its own.
std::string CAtlExceptionText(const ATL::CAtlException& e);

int ParseMicroscope(const std::string& value, int& microscope);
int ParseDetectorType(const std::string& value, int& detectorType);
// A whole number of kV, 0 or more, in decimal digits with an optional sign
// and nothing else: 0, or kExitInvalidValue with the refusal naming the value.
int ParseAcceleration(const std::string& value, int& accelerationKV, std::string& refusal);

class ConverterApplication {
public:
    ConverterApplication(Norwel::PellinorLib::IEmdToBcfConverter& emdToBcf,
                         Norwel::PellinorLib::IBcfToPellinor* bcfToEmd, IFileSystem* fileSystem,
                         EmdFileFactory emdFileFactory);

    int Run(int argc, char** argv);
    int ParseCommandLine(int argc, char** argv, JobMap& jobs, bool& verbose, bool& compress);
    std::u16string MakeOutputPath(const std::u16string& input, const std::u16string& outputFolder);
    void PlanFolderEntry(const FolderEntry& entry);
    int RunJob(const ConversionJob& job);

private:
    int PlanJobs(const std::u16string& input, const std::u16string& output,
                 const std::u16string& detFile,
                 const Norwel::Imaging::Spectrum::BcfReadOptions& options, JobMap& jobs);
    // Jobs whose output would overwrite an input of the run or another job's
    // output, by file identity; they fail with the recorded text instead of
    // converting.
    void FindOutputConflicts(const JobMap& jobs);
    int FailJob(const ConversionJob& job, const std::string& text);
    // What a failure line of the job starts with: in a folder run, the input.
    std::string FailurePrefix(const ConversionJob& job) const;

    Norwel::PellinorLib::IEmdToBcfConverter& emdToBcfConverter_;
    Norwel::PellinorLib::IBcfToPellinor* bcfToPellinor_;
    IFileSystem* fileSystem_;
    EmdFileFactory emdFileFactory_;

    // State of the current run.
    JobMap* planning_ = nullptr;
    std::u16string outputFolder_;
    std::u16string detFile_;
    Norwel::Imaging::Spectrum::BcfReadOptions options_;
    bool verbose_ = false;
    bool compress_ = true;
    bool forceOverwrite_ = true;
    bool folderRun_ = false;
    int walkFailures_ = 0;  // entries of the walk that could not be examined or searched
    // Jobs that fail without converting (input path -> why), from planning
    // and from FindOutputConflicts.
    std::map<std::u16string, std::string> conflicts_;
};

}  // namespace Norwel::Pellinor
