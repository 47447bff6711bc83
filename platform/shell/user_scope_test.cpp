/*
 * Tests that CheckPrivateFolder refuses each tested folder that is missing, open to group or
 * others, a plain file, a symbolic link or another user's, and passes a 0700 folder of this user.
 * It also tests that RendezvousFolder takes an absolute XDG_RUNTIME_DIR, else makes a 0700
 * "kestrum-<uid>" folder under TMPDIR and finds it again, and refuses that folder once it is
 * opened up. Each refusal is judged by its text: the shared "The instance folder <path> (owner "
 * opening plus a cause.
 */
#include "platform/shell/user_scope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <stdexcept>

namespace {

using Norwel::Omrik::ShellLib::CheckPrivateFolder;
using Norwel::Omrik::ShellLib::RendezvousFolder;

// The text of the refusal, empty when the folder passes.
QString Refusal(const std::function<QString()>& folder) {
    // Turns the thrown error into its text so a table of cases can compare messages; an exception
    // of another type is not caught and fails the test.
    try {
        folder();
        return {};
    } catch (const std::runtime_error& e) {
        return QString::fromStdString(e.what());
    }
}

TEST(RendezvousFolder, OnlyAPrivateFolderOfThisUserPasses) {
    QTemporaryDir root;
    const QString path = root.filePath("f");
    // mkdir's mode is reduced by the umask, so chmod afterwards sets the exact bits wanted, e.g.
    // 01777 stays 01777 under a umask of 022.
    const auto folder = [&](mode_t mode) {  // whatever the umask
        ::mkdir(path.toUtf8().constData(), 0700);
        ::chmod(path.toUtf8().constData(), mode);
    };
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* cause;  // nullptr: passes
    };
    // The sticky-bit case shows the mode is printed as four octal digits, 01777 as "mode 1777".
    const Case cases[] = {
        {"Private", [&] { folder(0700); }, nullptr},
        {"Missing", [] {}, "No such file or directory"},
        {"GroupRights", [&] { folder(0750); }, "mode 0750"},
        {"Everybodys", [&] { folder(01777); }, "mode 1777"},
        {"File", [&] { QFile(path).open(QIODevice::WriteOnly); }, "it is not a folder"},
        {"Link",
         [&] {
             QDir().mkpath(root.filePath("target"));
             QFile::link(root.filePath("target"), path);
         },
         "it is a symbolic link"},
    };
    for (const Case& c : cases) {
        // Both removals run because the previous case may have left a file, a link or a folder at
        // path.
        QFile::remove(path);
        QDir(path).removeRecursively();
        c.make();
        const QString refusal = Refusal([&] {
            CheckPrivateFolder(path, ::getuid());
            return path;
        });
        if (c.cause == nullptr) {
            EXPECT_TRUE(refusal.isEmpty()) << c.name << ": " << refusal.toStdString();
        } else {
            EXPECT_TRUE(refusal.startsWith("The instance folder " + path + " (owner "))
                << refusal.toStdString();
            EXPECT_TRUE(refusal.contains(c.cause)) << c.name << ": " << refusal.toStdString();
        }
    }
    // Another user's folder, however private.
    QDir().mkpath(root.filePath("private"));
    ::chmod(root.filePath("private").toUtf8().constData(), 0700);
    const QString refusal = Refusal([&] {
        // The folder belongs to this process's uid, so passing getuid() + 1 must be refused by
        // owner alone, even at mode 0700.
        CheckPrivateFolder(root.filePath("private"), ::getuid() + 1);
        return QString();
    });
    EXPECT_TRUE(refusal.contains("it belongs to another user than this one (uid "))
        << refusal.toStdString();
}

TEST(RendezvousFolder, RuntimeFolderElseAFolderOfTheUserMadeInTheTemporaryFolder) {
    // The two variables are saved here and written back at the end because other tests in the
    // process read them.
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedTemporary = qgetenv("TMPDIR");
    QTemporaryDir runtime;
    QTemporaryDir temporary;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    EXPECT_EQ(runtime.path(), RendezvousFolder());

    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", temporary.path().toUtf8());
    const QString made = temporary.filePath(QString("kestrum-%1").arg(::getuid()));
    EXPECT_EQ(made, RendezvousFolder());
    // A relative XDG_RUNTIME_DIR is ignored, so the folder under TMPDIR is chosen again.
    qputenv("XDG_RUNTIME_DIR", "run");  // relative: as if unset
    EXPECT_EQ(made, RendezvousFolder());
    qunsetenv("XDG_RUNTIME_DIR");
    struct stat status {};
    // lstat does not follow a link, and the 07777 mask leaves only the permission bits to compare.
    ASSERT_EQ(0, ::lstat(made.toUtf8().constData(), &status));
    EXPECT_EQ(0700u, status.st_mode & 07777);
    EXPECT_EQ(made, RendezvousFolder());  // found again

    // One that somebody made open is not used on a guess.
    ::chmod(made.toUtf8().constData(), 0755);
    // The existing folder now fails the check, and RendezvousFolder throws instead of changing or
    // replacing it.
    EXPECT_TRUE(Refusal(RendezvousFolder).contains("mode 0755"));

    qputenv("XDG_RUNTIME_DIR", savedRuntime);
    qputenv("TMPDIR", savedTemporary);
}

}  // namespace
