// The reader power request: a reader that needs a reset is power-cycled by
// the board's power service.

#include "ipc/MQTT/Service.h"
#include "rfid/Config.h"
#include "rfid/Manager.h"
#include "support/MosquittoBroker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using varnel_test::MosquittoBroker;

TEST(MqttPowerRequest, ReaderResetPowerCyclesTheReaderThroughThePowerService)
{
    if (!MosquittoBroker::available())
        GTEST_SKIP() << "mosquitto is not installed";
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();

    RFID::Config rfid;
    rfid.setDevice("/nonexistent/rfid");
    RFID::Manager manager(rfid, nullptr);
    IPC::MQTT::Config settings(nlohmann::json{{"url", broker.url()}, {"base", "test/rfid"}});
    IPC::MQTT::Service service(settings, manager);
    service.run(false);
    ASSERT_TRUE(service.waitConnected(10000)) << broker.log();

    // Subscribe before emitting the reset signal so that neither power message is published before
    // the test is listening.
    auto power = broker.subscribe("pexo/trevlin-lpc/power/set");
    ASSERT_TRUE(power) << broker.log();
    // The manager's reset signal is what makes the service publish the power-cycle request on the
    // board's power topic.
    manager.onReaderResetRequired.emit();

    // Two messages are expected within ten seconds: the reader's power switched off, then on
    // again, in that order.
    auto seen = power->wait(2, 10000);
    ASSERT_EQ(seen.size(), 2u) << broker.log();
    EXPECT_EQ(nlohmann::json::parse(seen[0].payload), (nlohmann::json{{"rfidReader", false}}));
    EXPECT_EQ(nlohmann::json::parse(seen[1].payload), (nlohmann::json{{"rfidReader", true}}));
    // A retained command would be replayed by the broker to each later subscriber.
    EXPECT_FALSE(seen[0].retained);
}
