// Pellinor: converts spectrum images between BCF and EMD files, one file or a
// folder tree; the exit code is the number of failed jobs.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "com_helpers/com_initializer.h"
#include "converter/bcf_to_pellinor.h"
#include "converter/converter_application.h"
#include "converter/emd_to_bcf_converter.h"
#include "converter/file_system.h"
#include "converter/interruption.h"
#include "platform/vaultric/emd_file_storage.h"

int main(int argc, char** argv) {
    // A cut run leaves no temporary file; the old output stays as it was.
    Norwel::Pellinor::RemoveTemporariesOnInterrupt();
    Norwel::ComInitializer apartment(COINIT_MULTITHREADED);
    int exitCode = 0;
    {
        Norwel::PellinorLib::EmdToBcfConverter emdToBcf;
        Norwel::PellinorLib::BcfToPellinor bcfToEmd;
        Norwel::Pellinor::FileSystem fileSystem;
        Norwel::Pellinor::EmdFileFactory factory = [](const std::u16string& path) {
            return Norwel::EmdFileStorage::CreateEmdFile(path, "Pellinor", "1.0");
        };
        Norwel::Pellinor::ConverterApplication application(emdToBcf, &bcfToEmd, &fileSystem,
                                                           std::move(factory));
        try {
            exitCode = application.Run(argc, argv);
        } catch (const std::exception& e) {
            std::cout << "Exiting with exception: " << Norwel::Pellinor::ExceptionText(e)
                      << std::endl;
            exitCode = Norwel::Pellinor::kExitException;
        }
    }
    if (Norwel::EmdFileStorage::SaveLeftFileUnclosed()) {
        // HDF5's shutdown would close that file again and crash.
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        ::_exit(exitCode & 0xFF);
    }
    return exitCode;
}
