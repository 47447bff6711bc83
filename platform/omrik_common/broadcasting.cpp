/*
 * Names each transmitter with TypeNameOf's "struct "-prefixed demangled type name, which
 * FindTransmitter later looks up.
 */
#include "platform/omrik_common/broadcasting.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace Norwel::Omrik::Broadcasting {

std::string TypeNameOf(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    // When demangling fails, the raw run-time name is used; std::free releases the demangled
    // buffer.
    return std::string("struct ") + (status == 0 && name ? name.get() : type.name());
}

QBaseTransmitter::QBaseTransmitter(const std::type_info& messageType, QObject* parent)
    : QObject(parent), messageType_(messageType) {
    setObjectName(QString::fromStdString(TypeNameOf(messageType)));
}

}  // namespace Norwel::Omrik::Broadcasting
