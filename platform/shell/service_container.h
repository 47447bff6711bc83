#pragma once
// The shell framework's services, registered under their ids.

#include <QString>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace Norwel::Omrik::ShellLib {

class IService {
public:
    virtual ~IService() = default;
    virtual QString Describe() const = 0;
};

class ServiceContainer {
public:
    // Throws std::runtime_error when the id is taken.
    void Register(const std::string& id, std::shared_ptr<IService> service);
    // Throws std::runtime_error when nothing is registered under the id.
    void Unregister(const std::string& id);
    std::shared_ptr<IService> Get(const std::string& id) const;
    bool Contains(const std::string& id) const;
    std::vector<std::string> Ids() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<IService>> services_;
};

// A service that only carries a description (the stand-in's services do no more).
class NamedService : public IService {
public:
    explicit NamedService(QString description) : description_(std::move(description)) {}
    QString Describe() const override { return description_; }

private:
    QString description_;
};

}  // namespace Norwel::Omrik::ShellLib
