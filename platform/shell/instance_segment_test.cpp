/*
 * Exercises InstanceSegment on real files in temporary folders. It covers who starts the record
 * and who shares it, how a record held by nobody is restarted, that a reader which does not create
 * leaves nothing behind, the bounded and stoppable wait for a held lock, and the refusal of links
 * and folders. Two objects in one process act as two processes, because flock locks belong to
 * separate open file descriptions.
 */
#include "platform/shell/instance_segment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <cstring>

namespace {

using Norwel::Omrik::ShellLib::InstanceSegment;

constexpr const char* kKey = "Norwel.Kestrum.Kestrum.ApplicationInstance";

TEST(InstanceSegment, TheFirstToAttachStartsTheRecordLaterOnesShareIt) {
    QTemporaryDir folder;
    {
        InstanceSegment first(folder.path(), kKey);
        EXPECT_TRUE(first.Attach());
        static_cast<unsigned char*>(first.Data())[0] = 1;
        // Index 807 is the last of the kSize bytes.
        static_cast<unsigned char*>(first.Data())[807] = 7;

        InstanceSegment second(folder.path(), kKey);
        // second finds first's shared flock, so it does not restart the record, and it reads
        // through its own mapping the byte that first wrote.
        EXPECT_FALSE(second.Attach());
        EXPECT_EQ(7, static_cast<unsigned char*>(second.Data())[807]);
        EXPECT_EQ(InstanceSegment::kSize, static_cast<std::size_t>(QFile(first.Path()).size()));
    }
    // Nobody holds it any more (as after a crash): the next one starts afresh.
    InstanceSegment next(folder.path(), kKey);
    // Both earlier objects are gone, so no shared flock remains: next gets the exclusive flock and
    // the record is refilled with zeros.
    EXPECT_TRUE(next.Attach());
    EXPECT_EQ(0, static_cast<unsigned char*>(next.Data())[0]);
    EXPECT_EQ(0, static_cast<unsigned char*>(next.Data())[807]);

    // A reader that does not create finds nothing where there is nothing.
    QTemporaryDir empty;
    InstanceSegment reader(empty.path(), kKey);
    // Attach(false) with both files missing returns false and creates neither file.
    EXPECT_FALSE(reader.Attach(false));
    EXPECT_FALSE(reader.IsAttached());
    EXPECT_FALSE(QFile::exists(reader.Path()));
}

TEST(InstanceSegment, AHeldLockIsWaitedForBoundedOrUntilStopped) {
    QTemporaryDir folder;
    InstanceSegment holder(folder.path(), kKey);
    holder.Attach();
    // holder keeps the lock file's exclusive flock until held.Release below.
    auto held = holder.Lock();
    InstanceSegment waiter(folder.path(), kKey);

    const auto start = std::chrono::steady_clock::now();
    try {
        // With no stop condition the waiter polls until kLockMilliseconds passes; the message
        // shows 5000 / 1000 = 5 s.
        waiter.Attach();
        FAIL() << "attached under a held lock";
    } catch (const InstanceSegment::Stopped&) {
        FAIL() << "stopped without a stop condition";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ("The instance lock " + waiter.LockPath().toStdString() +
                      " cannot be used: another process has held it for more than 5 s (a "
                      "Kestrum of this user that hangs?)",
                  e.what());
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(InstanceSegment::kLockMilliseconds));
    EXPECT_FALSE(waiter.IsAttached());

    int calls = 0;
    // stop is asked once per failed try, so returning true on the third call throws Stopped after
    // three tries.
    EXPECT_THROW(waiter.Attach(true, [&] { return ++calls == 3; }), InstanceSegment::Stopped);
    EXPECT_EQ(3, calls);

    held.Release();
    calls = 0;
    // After Release the first try succeeds, so stop is never called; the result is false because
    // holder still has its shared flock on the record.
    EXPECT_FALSE(waiter.Attach(true, [&] { return ++calls > 0; }));
    EXPECT_EQ(0, calls);  // only asked while waiting
}

TEST(InstanceSegment, FilesThatAreLinksOrNotRegularAreRefused) {
    struct Case {
        const char* name;
        const char* made;  // "link" or "folder", at the record or at the lock
        bool atLock;
        const char* cause;
    };
    for (const Case& c : {Case{"RecordLink", "link", false, "it is a symbolic link"},
                          Case{"LockLink", "link", true, "it is a symbolic link"},
                          Case{"RecordFolder", "folder", false, "Is a directory"}}) {
        QTemporaryDir folder;
        InstanceSegment segment(folder.path(), kKey);
        const QString at = c.atLock ? segment.LockPath() : segment.Path();
        if (std::strcmp(c.made, "link") == 0) {
            // The link points at a file that does not exist; with O_NOFOLLOW the open fails
            // instead of creating that target.
            QFile::link(folder.filePath("elsewhere"), at);
        } else {
            QDir().mkpath(at);
        }
        try {
            segment.Attach();
            ADD_FAILURE() << c.name << ": attached";
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            EXPECT_NE(std::string::npos, text.find(at.toStdString())) << text;
            EXPECT_NE(std::string::npos, text.find(c.cause)) << text;
        }
        // Following the link would have created the target, so its absence shows that the link was
        // not followed.
        EXPECT_FALSE(QFile::exists(folder.filePath("elsewhere"))) << c.name;
    }
}

}  // namespace
