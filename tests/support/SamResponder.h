#pragma once
// A peer of the remote SAM adapters played by a broker client: it records
// the "sam/command" requests under one prefix and answers with what the test
// scripts (any number of messages, on any topic).

#include "support/MosquittoBroker.h"

#include "Vastrel/MQTT/Client.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace varnel_test {

class SamResponder
{
public:
    using Script = std::function<std::vector<std::pair<std::string, std::string>>(const std::string& responseTopic,
                                                                                   const nlohmann::json& request)>;

    SamResponder(const MosquittoBroker& broker, const std::string& prefix);

    void script(Script s);
    // Answers every request with this payload once.
    void answer(const std::string& payload);
    nlohmann::json lastRequest();
    size_t requests();
    bool connected() const { return m_connected; }

private:
    std::mutex m_mutex;
    Script m_script;
    std::vector<nlohmann::json> m_requests;
    bool m_connected = false;
    // Last, so it stops before the members its callback uses are gone.
    MQTT::Client m_client;
};

} // namespace varnel_test
