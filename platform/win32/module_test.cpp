/*
 * Tests name mapping and LoadLibraryW's search order, using a library copied from
 * NORWEL_PLANTED_LIBRARY. WorkingFolder moves the test into a fresh temporary folder and removes
 * it afterwards, and Plant copies the library into that folder under a chosen name. The tests take
 * a file named planted_library_ran in the working folder as the sign that a planted copy was
 * loaded. One test re-runs this same program under a relative LD_LIBRARY_PATH and waits for it to
 * finish.
 */
#include "platform/win32/module.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/hresult.h"
#include "platform/win32/last_error.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A fresh folder that is the working folder while the object lives.
class WorkingFolder {
public:
    // The old folder is saved before the switch; the destructor goes back to it before removing
    // the fresh one.
    WorkingFolder() : previous_(fs::current_path()) {
        std::string pattern = (fs::temp_directory_path() / "module_test_XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, which is why the pattern is a writable string.
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
        fs::current_path(path_);
    }
    ~WorkingFolder() {
        fs::current_path(previous_);
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing.
        fs::remove_all(path_, ignored);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path previous_;
    fs::path path_;
};

// The planted library under the name a caller asks for, in the working folder.
void Plant(const std::string& fileName) {
    // Overwriting lets a test plant the same name more than once.
    fs::copy_file(NORWEL_PLANTED_LIBRARY, fs::current_path() / fileName,
                  fs::copy_options::overwrite_existing);
}

using PlantedMarker = int (*)();

TEST(SharedLibraryFileName, MapsLibraryNames) {
    struct Case {
        const char16_t* name;
        const char* file;
    };
    // A name without a ".dll" suffix keeps its form, and a bare ".dll" stays as it is.
    const Case cases[] = {
        {u"BrukerDataGeneration64.dll", "libBrukerDataGeneration64.so"},
        {u"Loud.DLL", "libLoud.so"},
        {u"dir\\sub\\Inner.dll", "dir/sub/libInner.so"},
        {u"/abs/Name.dll", "/abs/libName.so"},
        {u"libplain.so", "libplain.so"},
        {u".dll", ".dll"},
    };
    for (const Case& c : cases) EXPECT_EQ(Norwel::Win32::SharedLibraryFileName(c.name), c.file);
}

TEST(LoadLibrary, LibraryInTheProgramFolderLoadsByBareName) {
    WorkingFolder folder;
    // The working folder is fresh and empty, so this only passes if libProgramFolderLibrary.so
    // sits beside the test program.
    HMODULE module = LoadLibraryW(u"ProgramFolderLibrary.dll");
    ASSERT_NE(module, nullptr);
    auto marker = reinterpret_cast<PlantedMarker>(GetProcAddress(module, "PlantedMarker"));
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(marker(), 42);
    // Cleared so the error checked next can only come from this call.
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(module, "NoSuchEntry"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(FreeLibrary(module), TRUE);
}

TEST(LoadLibrary, LibraryPlantedInTheWorkingFolderIsNotLoaded) {
    WorkingFolder folder;
    Plant("libPlantedLibrary.so");
    SetLastError(0);
    // The planted file has exactly the mapped name, so only the search order keeps it from
    // loading.
    EXPECT_EQ(LoadLibraryW(u"PlantedLibrary.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_FALSE(fs::exists("planted_library_ran"));
}

// The same in a process whose library path names the working folder, as a
// relative entry does: the default search is then left out.
TEST(LoadLibrary, RelativeLibraryPathEntriesDoNotReachTheWorkingFolder) {
    // The child runs this same program, and the variable makes this test skip there instead of
    // spawning again.
    if (std::getenv("NORWEL_MODULE_TEST_CHILD") != nullptr) GTEST_SKIP() << "child run";
    WorkingFolder folder;
    Plant("libPlantedLibrary.so");
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args{
        self, "--gtest_filter=LoadLibrary.LibraryPlantedInTheWorkingFolderIsNotLoaded"};
    // The value holds "." and an empty trailing entry, both relative, and is set for the child
    // process only. The parent's own LD_LIBRARY_PATH is left out so the child sees this one.
    std::vector<std::string> env{"LD_LIBRARY_PATH=.:", "NORWEL_MODULE_TEST_CHILD=1"};
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("LD_LIBRARY_PATH=", 0) != 0) env.emplace_back(*e);
    std::vector<char*> argv, envp;
    // argv and envp point into `args` and `env`, which must stay alive until posix_spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t done = 0;
    // Polls every 10 ms for up to 60 s; on timeout the child is killed and reaped so it does not
    // linger.
    while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "child did not end";
    }
    ASSERT_TRUE(WIFEXITED(status));
    // The child runs the working-folder test, so exit status 0 means that test passed with the
    // default search left out.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists("planted_library_ran"));
}

TEST(LoadLibrary, ExplicitPathIsLoadedFromThere) {
    WorkingFolder folder;
    Plant("libExplicit.so");
    // A full path has a folder part, so the library loads from the working folder even though a
    // bare name would not, and the marker file appears.
    HMODULE module = LoadLibraryW((folder.Path() / "Explicit.dll").u16string().c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(fs::exists("planted_library_ran"));
    EXPECT_EQ(FreeLibrary(module), TRUE);
}

TEST(LoadLibrary, RefusesMissingAndEmptyNames) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(u"NoSuchLibrary.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    // The empty name and the null name are both refused with ERROR_INVALID_PARAMETER; only the
    // second call's error is checked.
    EXPECT_EQ(LoadLibraryW(u""), nullptr);
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetProcAddress(nullptr, "x"), nullptr);
    EXPECT_EQ(FreeLibrary(nullptr), FALSE);
}

}  // namespace
