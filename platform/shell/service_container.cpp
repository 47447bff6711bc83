/*
 * Keeps services in an id-ordered map behind one mutex, so each call runs whole with respect to
 * the others.
 */
#include "platform/shell/service_container.h"

namespace Norwel::Omrik::ShellLib {

void ServiceContainer::Register(const std::string& id, std::shared_ptr<IService> service) {
    std::lock_guard<std::mutex> lock(mutex_);
    // emplace leaves an existing entry in place when the id is taken, and the call then throws.
    if (!services_.emplace(id, std::move(service)).second) {
        throw std::runtime_error("The service " + id + " is registered already");
    }
}

void ServiceContainer::Unregister(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (services_.erase(id) == 0) {
        throw std::runtime_error("The service " + id + " is not registered");
    }
}

std::shared_ptr<IService> ServiceContainer::Get(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = services_.find(id);
    // An unknown id gives null.
    return found != services_.end() ? found->second : nullptr;
}

// Get takes the lock, and a null service registered under an id counts as absent.
bool ServiceContainer::Contains(const std::string& id) const { return Get(id) != nullptr; }

std::vector<std::string> ServiceContainer::Ids() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> ids;
    // std::map iteration yields the ids in ascending order.
    for (const auto& entry : services_) {
        ids.push_back(entry.first);
    }
    return ids;
}

}  // namespace Norwel::Omrik::ShellLib
