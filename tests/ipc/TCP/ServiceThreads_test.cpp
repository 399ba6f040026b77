// The TCP command service's two threads: Card Found frames written from the
// manager thread while the service thread answers frames and a new host
// takes over. This file is also run under ThreadSanitizer.

#include "ipc/TCP/Service.h"
#include "ipc/TCP/TcpHost.h"
#include "support/PexoV1ManagerBench.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using pexov1test::cardImage;
using pexov1test::ManagerBench;
using tcptest::Bytes;
using tcptest::Host;

struct Running {
    ManagerBench m{false};
    IPC::TCP::Config config;
    std::unique_ptr<IPC::TCP::Service> service;

    ::testing::AssertionResult start()
    {
        auto started = m.start();
        if (!started)
            return started;
        config.setListenPort(0);
        service = std::make_unique<IPC::TCP::Service>(config, *m.manager);
        service->run(false);
        tcptest::listeningPort(*service);
        if (service->listeningPort() == 0)
            return ::testing::AssertionFailure() << "not listening";
        return ::testing::AssertionSuccess();
    }
    ~Running() { service.reset(); }
};

TEST(TcpServiceThreads, CardFoundWhileAnsweringAndChangingHosts)
{
    Running r;
    ASSERT_TRUE(r.start());
    Host first;
    ASSERT_TRUE(first.connect(r.service->listeningPort()));
    first.send(0xE1);
    ASSERT_EQ(5u, first.next().size());

    // The card comes and goes on its own while the hosts talk.
    std::atomic<bool> done{false};
    auto card = r.m.card(cardImage("created.card.json"));
    std::thread field([&] {
        while (!done) {
            r.m.sim->putCard(card);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            r.m.sim->removeCard(card);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    int found = 0;
    for (int i = 0; i < 20; ++i) {
        first.send(0xE6);
        for (Bytes f = first.next(2000); !f.empty() && f[1] != 0xC0 && f[1] != 0xC4; f = first.next(2000))
            found += f[1] == 0xC1;
    }
    Host second;
    ASSERT_TRUE(second.connect(r.service->listeningPort()));
    EXPECT_TRUE(first.endOfFile());
    for (int i = 0; i < 20; ++i) {
        second.send(0xEA);
        for (Bytes f = second.next(2000); !f.empty() && f[1] != 0xC8; f = second.next(2000))
            found += f[1] == 0xC1;
    }
    done = true;
    field.join();
    EXPECT_GT(found, 0) << "Card Found frames came between the answers";
}

} // namespace
