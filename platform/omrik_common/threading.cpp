/*
 * Records the GUI thread in a mutex-guarded global while a ToMainThreadInitialization object
 * lives, and queues functions to it through Qt's event loop. IsMainThread and Post both read that
 * record, so once the object is destroyed both return false.
 */
#include "platform/omrik_common/threading.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <mutex>
#include <stdexcept>

namespace Norwel::Omrik::Threading {
namespace {

std::mutex mutex;
QThread* mainThread = nullptr;

}  // namespace

ToMainThreadInitialization::ToMainThreadInitialization() {
    QCoreApplication* application = QCoreApplication::instance();
    // This check runs before the lock is taken, so a second object made on the right thread fails
    // only at the duplicate check below.
    if (application == nullptr || application->thread() != QThread::currentThread()) {
        throw std::logic_error("The main-thread dispatch needs the application's thread");
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (mainThread != nullptr) {
        throw std::logic_error("The main-thread dispatch exists already");
    }
    mainThread = QThread::currentThread();
}

ToMainThreadInitialization::~ToMainThreadInitialization() {
    std::lock_guard<std::mutex> lock(mutex);
    mainThread = nullptr;
}

bool ToMainThreadInitialization::IsMainThread() {
    std::lock_guard<std::mutex> lock(mutex);
    return mainThread != nullptr && mainThread == QThread::currentThread();
}

// The lock stays held while queuing, so the destructor cannot clear the record between the check
// and the call. The queued connection runs the function in the application object's thread on a
// later turn of its event loop.
bool ToMainThreadInitialization::Post(std::function<void()> function) {
    std::lock_guard<std::mutex> lock(mutex);
    QCoreApplication* application = QCoreApplication::instance();
    if (mainThread == nullptr || application == nullptr) {
        return false;
    }
    return QMetaObject::invokeMethod(application, std::move(function), Qt::QueuedConnection);
}

}  // namespace Norwel::Omrik::Threading
