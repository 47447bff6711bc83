#pragma once
// What a cut run leaves: on SIGINT, SIGTERM or SIGHUP the temporary files of
// the job in progress are removed and the program ends with the shell's code
// for the signal (128 + its number).  The two writers save into a temporary
// file beside the output and rename it over the output when it is complete;
// until then the output is as it was.

#include <cstddef>
#include <string>

namespace Norwel::Pellinor {

// Names of the writers' temporary files beside an output: a prefix, then
// `randomLength` characters, then a suffix.
struct TemporaryNamePattern {
    std::string prefix;
    std::size_t randomLength = 0;
    std::string suffix;

    bool Matches(const char* name, std::size_t length) const;
};

// Both patterns for an output file (UTF-8 path), as the writers cut long
// names to fit the folder's longest name: the EMD storage library's
// ".<name>.<12 characters>.tmp" and the data-generation library's
// "<name>.tmp-<6 characters>".
TemporaryNamePattern EmdTemporaryName(const std::string& output);
TemporaryNamePattern BcfTemporaryName(const std::string& output);

// Installs the handlers of the three signals for the whole process.
void RemoveTemporariesOnInterrupt();

// While it lives, a signal removes the temporary files of this output (the
// EMD storage library's for ".emd", else the data-generation library's).
// One job at a time; nothing is removed when the folder cannot be opened.
class InterruptibleJob {
public:
    explicit InterruptibleJob(const std::u16string& output);
    ~InterruptibleJob();
    InterruptibleJob(const InterruptibleJob&) = delete;
    InterruptibleJob& operator=(const InterruptibleJob&) = delete;
};

}  // namespace Norwel::Pellinor
