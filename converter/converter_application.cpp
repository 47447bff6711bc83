/*
 * Turns a command line into conversion jobs and runs them. Run resets the object's state, and
 * ParseCommandLine reads the options and hands the paths to PlanJobs, which plans one job for a
 * file or, for a folder, walks the whole tree through PlanFolderEntry before anything is written.
 * FindOutputConflicts then marks jobs that would overwrite an input or an output already claimed,
 * and RunJob runs each unmarked job through the injected converter for its direction. Reasons a
 * job cannot run are kept in conflicts_, keyed by input path, and the exit code counts failed jobs
 * and failed walk entries.
 */
#include "converter/converter_application.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <new>
#include <set>
#include <stdexcept>

#include <boost/program_options.hpp>

#include "bcf/bcf_writer.h"
#include "converter/console_text.h"
#include "converter/interruption.h"
#include "platform/bruker/value_ranges.h"
#include "platform/com/atl.h"
#include "platform/vaultric/emd_file_storage.h"

namespace po = boost::program_options;

namespace Norwel::Pellinor {
namespace {

po::options_description MakeOptions() {
    // Help lines are 80 columns wide, with descriptions kept at least 40 columns wide.
    po::options_description options("Options", 80, 40);
    // clang-format off
    options.add_options()
        ("help", "Show help message")
        ("input,i", po::value<std::string>(), "Input bcf or emd file or directory")
        ("output,o", po::value<std::string>(), "Output bcf or emd file or directory")
        ("microscope,m", po::value<std::string>(),
         "Specify the Microscope Model (brontal or merrow; only used when reading BCF files). "
         "Defaults to brontal if unspecified.")
        ("detectortype,t", po::value<std::string>(),
         "Specify the Detector type (halvard or ambrel; only used when reading BCF files). "
         "If not specified, the detector information from the BCF file will be used.")
        ("acceleration,a", po::value<std::string>(),
         "Specify the Acceleration Voltage in kV, a whole number of 0 or more (only used when "
         "reading BCF files). "
         "If not specified, the acceleration voltage will be taken from the BCF file.")
        ("det,d", po::value<std::string>(),
         "Provide a custom Detector Data configuration (.Det) file when writing BCF files.")
        ("uncompressed,u", "Save uncompressed file (only used when writing BCF files)")
        ("verbose,V", "Show details of conversion");
    // clang-format on
    return options;
}

std::string OptionValue(const po::variables_map& values, const char* name) {
    // An absent option gives an empty string, so an option given with an empty value is read as
    // not given.
    return values.count(name) ? values[name].as<std::string>() : std::string();
}

const char* KindText(EntryKind kind) {
    switch (kind) {
    case EntryKind::kRegularFile:
        return "a regular file";
    case EntryKind::kFolder:
        return "a folder";
    case EntryKind::kFifo:
        return "a FIFO";
    case EntryKind::kSocket:
        return "a socket";
    case EntryKind::kDevice:
        return "a device";
    case EntryKind::kDanglingLink:
        return "a link that leads to no file";
    case EntryKind::kOther:
        break;
    }
    // kOther and any value the switch does not name fall through to here.
    return "of an unknown kind";
}

std::string ErrnoText(int error) {
    // Turns an errno value into its standard message through the generic category.
    return std::error_code(error, std::generic_category()).message();
}

std::string FileSystemErrorText(FileSystemVerb verb, const std::string& path,
                                const std::string& why) {
    // The whole line, path included, goes through ShownText; an empty path also leaves out the
    // space.
    return ShownText(std::string("Cannot ") + VerbText(verb) + (path.empty() ? "" : " " + path) +
                     ": " + why);
}

}  // namespace

std::string ExceptionText(const std::exception& e) {
    // The program's own error carries a verb, a path and an errno; the standard library's
    // filesystem_error gives only a path and a code, so it is reported with the general verb kUse.
    if (const auto* ours = dynamic_cast<const FileSystemError*>(&e)) {
        return FileSystemErrorText(ours->Verb(), ours->Path().native(), ErrnoText(ours->Errno()));
    }
    if (const auto* other = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
        // Another library's says no more than that a path failed.
        return FileSystemErrorText(FileSystemVerb::kUse, other->path1().native(),
                                   other->code().message());
    }
    // A bad_alloc's own text is replaced by a fixed phrase.
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
        return "not enough memory";
    }
    // Anything else shows its own message, escaped, since it may quote a file name or file
    // contents.
    return ShownText(e.what());
}

std::string CAtlExceptionText(const ATL::CAtlException& e) {
    char digits[16];
    // The HRESULT in uppercase hex, so E_FAIL shows as 80004005; 16 chars hold the 8 digits and
    // the terminator.
    std::snprintf(digits, sizeof digits, "%X", static_cast<unsigned>(e.m_hr));
    return std::string("ATL exception: HRESULT ") + digits;
}

bool IsSupportedExtension(IFileSystem& fileSystem, const std::u16string& path) {
    const std::u16string extension = fileSystem.Extension(path);
    // Only the two extensions, as Extension returns them, count; any other is unsupported.
    return extension == kBcfExtension || extension == kEmdExtension;
}

int GetConversionDirection(IFileSystem& fileSystem, const std::u16string& outputPath) {
    // The output's extension picks the direction: an EMD output means BCF to EMD; any other
    // extension throws runtime_error, which PlanFolderEntry catches to skip the entry.
    const std::u16string extension = fileSystem.Extension(outputPath);
    if (extension == kEmdExtension) {
        return kBcfToEmd;
    }
    if (extension == kBcfExtension) {
        return kEmdToBcf;
    }
    throw std::runtime_error("Invalid extension.");
}

std::u16string GetOppositeExtension(IFileSystem& fileSystem, const std::u16string& path) {
    // A BCF path gets the EMD extension and an EMD path the BCF one; any other extension throws.
    const std::u16string extension = fileSystem.Extension(path);
    if (extension == kEmdExtension) {
        return kBcfExtension;
    }
    if (extension == kBcfExtension) {
        return kEmdExtension;
    }
    throw std::runtime_error("Invalid extension.");
}

int ParseMicroscope(const std::string& value, int& microscope) {
    // An absent or empty option means brontal, code 0.
    if (value.empty() || value == "brontal") {
        microscope = 0;
    } else if (value == "merrow") {
        microscope = 1;
    } else {
        return kExitInvalidValue;
    }
    return 0;
}

int ParseDetectorType(const std::string& value, int& detectorType) {
    if (value.empty()) {
        // Without the option the code is 2, distinct from both named types.
        detectorType = 2;
    } else if (value == "halvard") {
        detectorType = 0;
    } else if (value == "ambrel") {
        detectorType = 1;
    } else {
        return kExitInvalidValue;
    }
    return 0;
}

int ParseAcceleration(const std::string& value, int& accelerationKV, std::string& refusal) {
    accelerationKV = 0;
    if (value.empty()) {
        return 0;
    }
    // Accepts an optional sign and decimal digits only: "+12" gives 12 and "-0" gives 0, while "",
    // "+", "1.5" or "12kV" are refused as not a number.
    const std::string shown = "-a: '" + ShownText(value) + "'";
    std::size_t i = value[0] == '+' || value[0] == '-' ? 1 : 0;
    const bool negative = value[0] == '-';
    if (i == value.size() || !std::all_of(value.begin() + std::ptrdiff_t(i), value.end(),
                                          [](char c) { return c >= '0' && c <= '9'; })) {
        refusal = shown + " is not a number of kV";
        return kExitInvalidValue;
    }
    long long magnitude = 0;
    for (; i < value.size(); ++i) {
        magnitude = magnitude * 10 + (value[i] - '0');
        // The value is checked after each digit, so it never exceeds INT_MAX before the next
        // multiply and cannot overflow long long; "3000000000" is refused at its tenth digit.
        if (magnitude > INT_MAX) {
            refusal = shown + " is more kV than a BCF file can give";
            return kExitInvalidValue;
        }
    }
    // Size is checked before sign, so a huge negative value gets the too-many-kV message while
    // "-5" gets the value-range rule's own text.
    if (negative && magnitude != 0) {
        refusal = "-a of -" + std::to_string(magnitude) +
                  " kV: " + Norwel::Bruker::kPrimaryEnergyRule.says;
        return kExitInvalidValue;
    }
    // Only values from 0 to INT_MAX reach here, so the cast keeps the value.
    accelerationKV = static_cast<int>(magnitude);
    return 0;
}

// The converters, file system and factory are kept as given and used by every later call; the BCF
// converter and file system arrive as raw pointers the caller keeps alive.
ConverterApplication::ConverterApplication(Norwel::PellinorLib::IEmdToBcfConverter& emdToBcf,
                                           Norwel::PellinorLib::IBcfToPellinor* bcfToEmd,
                                           IFileSystem* fileSystem, EmdFileFactory emdFileFactory)
    : emdToBcfConverter_(emdToBcf), bcfToPellinor_(bcfToEmd), fileSystem_(fileSystem),
      emdFileFactory_(std::move(emdFileFactory)) {}

int ConverterApplication::Run(int argc, char** argv) {
    JobMap jobs;
    // Every field a run writes is reset first, so the same object can run more than once.
    verbose_ = false;
    // Always true within Run, so RunJob's refusal of an existing output is not reached from here.
    forceOverwrite_ = true;
    compress_ = true;
    conflicts_.clear();
    folderRun_ = false;
    walkFailures_ = 0;

    std::cout << "Pellinor..." << std::endl;
    const int parsed = ParseCommandLine(argc, argv, jobs, verbose_, compress_);
    if (parsed != 0) {
        return parsed;
    }
    // A walk whose only entries failed is not "nothing to convert": the run goes on and those
    // failures count.
    if (jobs.empty() && walkFailures_ == 0) {
        std::cout << "No Files to convert in the given folder.." << std::endl;
        return kExitNothingToConvert;
    }
    FindOutputConflicts(jobs);

    int failed = walkFailures_;
    for (const auto& [input, job] : jobs) {
        if (RunJob(job) != 0) {
            ++failed;
        }
    }
    // Each failed job and each failed walk entry counts once, and the total is capped at
    // kMaxFailedJobsExitCode.
    return failed > kMaxFailedJobsExitCode ? kMaxFailedJobsExitCode : failed;
}

int ConverterApplication::ParseCommandLine(int argc, char** argv, JobMap& jobs, bool& verbose,
                                           bool& compress) {
    // Without argv there is nothing to parse, not even a program name.
    if (argc == 0 || argv == nullptr) {
        return kExitMissingArgument;
    }
    const po::options_description options = MakeOptions();
    po::positional_options_description positional;
    positional.add("input", 1);
    // The first bare argument is the input, and every later one is the output.
    positional.add("output", -1);

    po::variables_map values;
    try {
        po::store(po::command_line_parser(argc, argv).options(options).positional(positional).run(),
                  values);
        po::notify(values);
    } catch (const std::exception& e) {
        // Parse errors are escaped, since they quote what was typed.
        std::cerr << ShownText(e.what()) << std::endl;
        std::cout << options << std::endl;
        return kExitParseError;
    }

    // Help wins over every other option, and no jobs are planned.
    if (values.count("help") == 1) {
        std::cout << std::endl;
        std::cout << options << std::endl;
        return kExitHelp;
    }
    if (!values.count("input")) {
        std::cout << "Input source was not provided." << std::endl;
        std::cout << options << std::endl;
        return kExitMissingArgument;
    }
    if (!values.count("output")) {
        std::cout << "Output destination was not provided." << std::endl;
        std::cout << options << std::endl;
        return kExitMissingArgument;
    }
    verbose = values.count("verbose") > 0;
    // Compression is on unless -u is given.
    compress = values.count("uncompressed") == 0;

    // Arguments arrive as UTF-8, this platform's encoding of the command line;
    // the bytes of a name that is not UTF-8 are kept as a folder walk keeps
    // them, and its job fails naming them.
    const std::u16string input = FromNativeName(OptionValue(values, "input"));
    const std::u16string output = FromNativeName(OptionValue(values, "output"));
    const std::u16string detFile = FromNativeName(OptionValue(values, "det"));

    // Checked before the read options, so a missing input is reported even when those are also
    // wrong.
    if (!fileSystem_->exists(input)) {
        std::cout << "Input file or directory doesn't exist." << std::endl;
        std::cout << options << std::endl;
        return kExitInvalidValue;
    }
    // The detector file is only checked when one was named.
    if (!detFile.empty() && !fileSystem_->exists(detFile)) {
        std::cout << "Custom Det file does not exist: " << EscapedText(detFile) << std::endl;
        return kExitInvalidValue;
    }
    Norwel::Imaging::Spectrum::BcfReadOptions readOptions;
    if (ParseMicroscope(OptionValue(values, "microscope"), readOptions.microscope) != 0) {
        std::cout << "Invalid microscope model. Can be either brontal or merrow." << std::endl;
        return kExitInvalidValue;
    }
    if (ParseDetectorType(OptionValue(values, "detectortype"), readOptions.detectorType) != 0) {
        std::cout << "Invalid detector type. Can be either halvard or ambrel." << std::endl;
        return kExitInvalidValue;
    }
    std::string refusal;
    if (ParseAcceleration(OptionValue(values, "acceleration"), readOptions.accelerationKV,
                          refusal) != 0) {
        std::cout << refusal << std::endl;
        return kExitInvalidValue;
    }

    // PlanJobs's three refusal codes each get their message here; 0 and any other code pass
    // through unchanged.
    const int planned = PlanJobs(input, output, detFile, readOptions, jobs);
    if (planned == kExitInvalidValue) {
        std::cout << "Input is neither a regular file nor a folder: " << EscapedText(input)
                  << std::endl;
    } else if (planned == kExitInputFormat) {
        std::cout << "Input format not supported: " << EscapedText(fileSystem_->Extension(input))
                  << std::endl;
        std::cout << options << std::endl;
    } else if (planned == kExitOutputFormat) {
        std::cout << "Output format not supported: " << EscapedText(fileSystem_->Extension(output))
                  << std::endl;
        std::cout << options << std::endl;
    }
    return planned;
}

int ConverterApplication::PlanJobs(const std::u16string& input, const std::u16string& output,
                                   const std::u16string& detFile,
                                   const Norwel::Imaging::Spectrum::BcfReadOptions& options,
                                   JobMap& jobs) {
    // Kept in fields because PlanFolderEntry takes only an entry and reads the rest from here.
    detFile_ = detFile;
    options_ = options;
    // Anything that is neither a regular file nor a folder, a FIFO for example, is refused.
    if (!fileSystem_->is_regular_file(input)) {
        if (!fileSystem_->is_directory(input)) {
            return kExitInvalidValue;
        }
        // The whole tree is planned before any job writes, and an output
        // folder inside it is not searched: outputs never become inputs.
        const std::vector<FolderEntry> entries = fileSystem_->RecursiveFileList(input, output);
        // The output folder is made before any job runs; outputFolder_ and folderRun_ then shape
        // every output path and failure message.
        fileSystem_->create_directory(output);
        outputFolder_ = output;
        folderRun_ = true;
        // PlanFolderEntry adds jobs only while this points at the map.
        planning_ = &jobs;
        for (const FolderEntry& entry : entries) {
            PlanFolderEntry(entry);
        }
        planning_ = nullptr;
        return 0;
    }
    if (!IsSupportedExtension(*fileSystem_, input)) {
        return kExitInputFormat;
    }
    std::u16string target = output;
    // An output folder gets the input's name with the opposite extension; an output file must
    // itself have a supported extension.
    if (fileSystem_->is_directory(output)) {
        target = MakeOutputPath(input, output);
    } else if (!IsSupportedExtension(*fileSystem_, output)) {
        return kExitOutputFormat;
    }
    // The direction comes from target, which has a supported extension here, so
    // GetConversionDirection does not throw.
    jobs.emplace(input, ConversionJob{input, target, detFile,
                                      GetConversionDirection(*fileSystem_, target), options});
    // The converters and the formats take names as text.
    const std::pair<const char*, const std::u16string*> names[] = {
        {"File", &input}, {"Output file", &target}, {"Detector data file", &detFile}};
    // Only the first name that is not UTF-8 is recorded; the job stays in the map and fails with
    // this text when it runs.
    for (const auto& [what, name] : names) {
        if (HasEscapedBytes(*name) && !conflicts_.count(input)) {
            conflicts_[input] = std::string(what) +
                                " name is not valid UTF-8, not converted: " + EscapedText(*name);
        }
    }
    return 0;
}

std::u16string ConverterApplication::MakeOutputPath(const std::u16string& input,
                                                    const std::u16string& outputFolder) {
    // The output folder joined with the input's file name, its extension swapped, so scan.bcf
    // becomes scan with the EMD extension; an unsupported input extension throws.
    return fileSystem_->Combine(
        outputFolder, fileSystem_->ReplaceExtension(fileSystem_->FileName(input),
                                                    GetOppositeExtension(*fileSystem_, input)));
}

void ConverterApplication::PlanFolderEntry(const FolderEntry& entry) {
    // Outside PlanJobs's walk there is no map to add to.
    if (planning_ == nullptr) {
        return;
    }
    if (entry.error != 0) {
        // Whatever its name, it may be or hold a map: it fails on its own and
        // the walk goes on.
        std::cerr << EscapedText(entry.path) << ": "
                  << (entry.kind == EntryKind::kFolder ? "Folder cannot be searched: "
                                                       : "Entry cannot be examined: ")
                  << ErrnoText(entry.error) << std::endl;
        // Counted so that the run's exit code reports the entry even when no job fails.
        ++walkFailures_;
        return;
    }
    // Entries with other extensions are skipped silently.
    if (!IsSupportedExtension(*fileSystem_, entry.path)) {
        return;
    }
    if (entry.kind != EntryKind::kRegularFile) {
        // Reading a FIFO or device would block the run; none of them is a job.
        std::cerr << "Skipped, not a regular file: " << EscapedText(entry.path) << " ("
                  << KindText(entry.kind) << ")" << std::endl;
        return;
    }
    try {
        // A path that is already a key is not planned twice, and only a newly added job can be
        // marked.
        const std::u16string output = MakeOutputPath(entry.path, outputFolder_);
        const auto [job, added] = planning_->emplace(
            entry.path, ConversionJob{entry.path, output, detFile_,
                                      GetConversionDirection(*fileSystem_, output), options_});
        if (added && HasEscapedBytes(entry.path)) {
            // The converters and the formats take names as text.
            conflicts_[entry.path] = "File name is not valid UTF-8, not converted";
        }
    } catch (const std::runtime_error&) {
        // An entry that cannot be planned is not a job.
    }
}

void ConverterApplication::FindOutputConflicts(const JobMap& jobs) {
    // Two passes: the first collects the identity of every input, and the second marks each job
    // whose output is one of them or is already claimed.
    std::set<std::u16string> inputs;
    for (const auto& [input, job] : jobs) {
        inputs.insert(fileSystem_->Identity(input));
    }
    std::map<std::u16string, std::u16string> writers;  // output identity -> input of the first job
    // Jobs are visited in input-path order, so of two jobs with one output the one with the
    // smaller input path writes, and the other is refused with a message naming it.
    for (const auto& [input, job] : jobs) {
        if (conflicts_.count(input)) {
            continue;  // fails anyway and writes nothing
        }
        const std::u16string key = fileSystem_->Identity(job.output);
        // A job whose output is itself an input of this run would overwrite a file another job
        // still has to read.
        if (inputs.count(key)) {
            conflicts_[input] = "Output file is also an input of this run, not overwritten: " +
                                EscapedText(job.output);
            continue;
        }
        const auto [it, first] = writers.emplace(key, input);
        if (!first) {
            conflicts_[input] = "Output file " + EscapedText(job.output) +
                                " is already written by the job of " + EscapedText(it->second) +
                                ", not overwritten";
        }
    }
}

int ConverterApplication::FailJob(const ConversionJob& job, const std::string& text) {
    // For EMD to BCF the file object was destroyed when RunJob's try block unwound, so the
    // converter must not keep its pointer.
    if (job.direction == kEmdToBcf) {
        emdToBcfConverter_.SetConvertee(nullptr);  // the file is gone
    }
    // Exception text is shown only with -V, while conflicts are always shown.
    if (verbose_) {
        std::cerr << FailurePrefix(job) << text << std::endl;
    }
    return kJobFailed;
}

std::string ConverterApplication::FailurePrefix(const ConversionJob& job) const {
    // Standard error alone says which job of a folder run failed.
    return folderRun_ ? EscapedText(job.input) + ": " : std::string();
}

int ConverterApplication::RunJob(const ConversionJob& job) {
    if (verbose_) {
        std::cout << "Converting " << EscapedText(job.input) << " \nto " << EscapedText(job.output);
        if (job.direction == kEmdToBcf && !job.detFile.empty()) {
            std::cout << " using Det file: " << EscapedText(job.detFile);
        }
        std::cout << std::endl;
        // Without -d the writer takes this file when it is there.
        if (job.direction == kEmdToBcf && job.detFile.empty() &&
            fileSystem_->exists(Norwel::Imaging::Spectrum::kWorkingFolderDetFile)) {
            std::cout << "Detector data from ./"
                      << ToUtf8(Norwel::Imaging::Spectrum::kWorkingFolderDetFile) << std::endl;
        }
    }
    // A conflict fails the job before any file is opened.
    if (const auto conflict = conflicts_.find(job.input); conflict != conflicts_.end()) {
        std::cerr << FailurePrefix(job) << conflict->second << std::endl;
        return kJobFailed;
    }
    // Never taken inside Run, which sets forceOverwrite_; the code it returns is nonzero, so Run
    // would count the job as failed.
    if (!forceOverwrite_ && fileSystem_->exists(job.output)) {
        std::cout << "Output file already exists. See force overwrite option." << std::endl;
        return kExitOutputExists;
    }
    // Given the output path and held through the whole conversion, including any exception it
    // throws.
    const InterruptibleJob interruptible(job.output);
    // bad_alloc is caught before std::exception, of which it is a kind, so memory failures get
    // their own text; in a folder run the failure prefix already names the input.
    try {
        switch (job.direction) {
        case kBcfToEmd: {
            const OpenableName input(job.input);
            // The converter gets the name from OpenableName, while the output path is passed
            // unchanged.
            bcfToPellinor_->Convert(input.Name(), job.output, job.options);
            return 0;
        }
        case kEmdToBcf: {
            const OpenableName input(job.input);
            if (input.Name() != job.input) {
                // HDF5 resolves every name it opens to the full path.
                throw std::runtime_error("The path of the EMD file is longer than the " +
                                         std::to_string(PATH_MAX) +
                                         " bytes the EMD storage library can open");
            }
            // The file object lives only in this block: it is unset in the converter after
            // Convert, and FailJob unsets it when Convert throws.
            std::unique_ptr<Norwel::EmdFileStorage::IEmdFile> file = emdFileFactory_(input.Name());
            emdToBcfConverter_.SetConvertee(file.get());
            emdToBcfConverter_.Convert(job.output, job.detFile, compress_);
            emdToBcfConverter_.SetConvertee(nullptr);
            return 0;
        }
        // Jobs are only planned with GetConversionDirection's 0 or 1, so this is not reached from
        // Run.
        default:
            std::cout << "Unknown or unsupported destination file type." << std::endl;
            return kJobFailed;
        }
    } catch (const std::bad_alloc&) {
        // Memory runs out for this job's file only; the next job may fit.
        return FailJob(job, folderRun_ ? "not enough memory for the conversion"
                                       : "not enough memory for the conversion of " +
                                             EscapedText(job.input));
    } catch (const std::exception& e) {
        // Any other standard exception fails only this job, with its text escaped by
        // ExceptionText.
        return FailJob(job, ExceptionText(e));
    } catch (const ATL::CAtlException& e) {
        // The string and variant helpers throw this; it fails the job, not the run.
        return FailJob(job, CAtlExceptionText(e));
    }
}

}  // namespace Norwel::Pellinor
