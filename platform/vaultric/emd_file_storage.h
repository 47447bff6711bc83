#pragma once

// Stand-in for the maker's EMD storage library: the file object that Pellinor
// opens, reads and writes.  Only what the converters call is declared here.

#include <memory>
#include <string>

namespace Norwel::EmdFileStorage {

class IEmdFile {
public:
    virtual ~IEmdFile() = default;
    // Ends the writing of a file opened for writing.
    virtual int Save() = 0;
};

// Opens (or creates) the EMD file at path; writer and version name the program.
std::unique_ptr<IEmdFile> CreateEmdFile(const std::u16string& path, const std::string& writer,
                                        const std::string& version);

}  // namespace Norwel::EmdFileStorage
