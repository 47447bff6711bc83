#pragma once
// In-process broadcast of messages: one transmitter per message type, a child
// of the application object named after the message's type ("struct " and the
// fully qualified name, as the run-time type name reads on Windows).

#include <QCoreApplication>
#include <QObject>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "platform/fastsignals/signal.h"

namespace Norwel::Omrik::Broadcasting {

// "struct " + the demangled name of the type.
std::string TypeNameOf(const std::type_info& type);

template <class T>
std::string TypeName() {
    return TypeNameOf(typeid(T));
}

class QBaseTransmitter : public QObject {
    Q_OBJECT
public:
    QBaseTransmitter(const std::type_info& messageType, QObject* parent);

    // Delivers the message to every subscriber; throws std::logic_error when
    // this transmitter carries another type.
    template <class M>
    void broadcast(const M& message) {
        if (typeid(M) != messageType_) {
            throw std::logic_error("Transmitter " + objectName().toStdString() + " cannot send " +
                                   TypeName<M>());
        }
        Deliver(&message);
    }

protected:
    virtual void Deliver(const void* message) = 0;

private:
    const std::type_info& messageType_;
};

template <class M>
class Transmitter : public QBaseTransmitter {
public:
    explicit Transmitter(QObject* parent) : QBaseTransmitter(typeid(M), parent) {}

    fastsignals::connection Subscribe(std::function<void(const M&)> subscriber) {
        return signal_.connect(std::move(subscriber));
    }

protected:
    void Deliver(const void* message) override { signal_(*static_cast<const M*>(message)); }

private:
    fastsignals::signal<void(const M&)> signal_;
};

// The application's transmitter of this message type, found by its name;
// null without an application or such a child.
template <class M>
QBaseTransmitter* FindTransmitter() {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) {
        return nullptr;
    }
    return application->findChild<QBaseTransmitter*>(QString::fromStdString(TypeName<M>()),
                                                     Qt::FindDirectChildrenOnly);
}

// Broadcasts the message through the application's transmitter; false when
// there is none.
template <class M>
bool Broadcast(const M& message) {
    QBaseTransmitter* transmitter = FindTransmitter<M>();
    if (transmitter == nullptr) {
        return false;
    }
    transmitter->broadcast(message);
    return true;
}

// Subscribes to the application's transmitter of this message type; an empty
// connection when there is none.
template <class M>
fastsignals::connection Subscribe(std::function<void(const M&)> subscriber) {
    auto* transmitter = dynamic_cast<Transmitter<M>*>(FindTransmitter<M>());
    return transmitter != nullptr ? transmitter->Subscribe(std::move(subscriber))
                                  : fastsignals::connection();
}

}  // namespace Norwel::Omrik::Broadcasting
