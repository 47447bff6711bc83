/*
 * Checks transmitter naming and delivery. A transmitter is named as FindTransmitter searches for
 * it. Broadcast reaches subscribers in order, refuses another message type and stops reaching a
 * disconnected subscriber. Each transmitter is a child of a local QObject, so no application
 * object is created.
 */
#include "platform/omrik_common/broadcasting.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "platform/omrik_common/ui_messages.h"

namespace {

using Norwel::Omrik::Broadcasting::QBaseTransmitter;
using Norwel::Omrik::Broadcasting::Transmitter;
using Norwel::Omrik::Broadcasting::TypeName;
using Norwel::Omrik::UiMessages::LoggingOptions;
using Norwel::Omrik::UiMessages::RequestLoadExperiments;

TEST(Broadcasting, TransmittersAreNamedAsTheWindowsTypeNameReads) {
    EXPECT_EQ("struct Norwel::Omrik::UiMessages::LoggingOptions", TypeName<LoggingOptions>());
    QObject owner;
    Transmitter<RequestLoadExperiments> transmitter(&owner);
    EXPECT_EQ(QString("struct Norwel::Omrik::UiMessages::RequestLoadExperiments"),
              transmitter.objectName());
    // Lookup by the object name finds this transmitter among the owner's children.
    EXPECT_EQ(&transmitter, owner.findChild<QBaseTransmitter*>(transmitter.objectName()));
}

TEST(Broadcasting, SubscribersGetTheMessageAndAWrongTypeIsRefused) {
    QObject owner;
    Transmitter<LoggingOptions> transmitter(&owner);
    std::vector<bool> received;
    auto connection =
        transmitter.Subscribe([&](const LoggingOptions& m) { received.push_back(m.enabled); });
    QBaseTransmitter& base = transmitter;
    base.broadcast(LoggingOptions{true});
    base.broadcast(LoggingOptions{false});
    EXPECT_EQ((std::vector<bool>{true, false}), received);
    // The type check throws before Deliver, so received stays at two entries.
    EXPECT_THROW(base.broadcast(RequestLoadExperiments{{"a"}}), std::logic_error);
    connection.disconnect();
    // Broadcasting still works after disconnecting, but the subscriber is no longer called.
    base.broadcast(LoggingOptions{true});
    EXPECT_EQ(2u, received.size());
}

}  // namespace
