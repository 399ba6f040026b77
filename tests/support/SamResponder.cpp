/*
 * Plays the remote side of the SAM command exchange. The constructor subscribes to every request
 * topic under the prefix before the client starts. Each request is recorded, then answered by
 * whichever script is current when it arrives. The script is copied under the mutex and run
 * outside it, so a script may take its time, and a test may replace it through script or answer
 * while requests keep arriving.
 */
#include "support/SamResponder.h"

#include "support/MqttClientHarness.h"

#include <unistd.h>

namespace varnel_test {

using json = nlohmann::json;

SamResponder::SamResponder(const MosquittoBroker& broker, const std::string& prefix) : m_client("", "Responder")
{
    m_client.subscribeCommand(
        prefix + "/sam/command/request/+",
        [this](const MQTT::Message& m) {
            std::string response = m.topic;
            // Turns the request topic into its response topic: 9 is the length of "/request/", so
            // "p/sam/command/request/7" becomes "p/sam/command/response/7".
            response.replace(response.find("/request/"), 9, "/response/");
            // With exceptions off, a payload that is not JSON parses to a discarded value instead
            // of throwing; it is still recorded.
            json request = json::parse(m.payload, nullptr, false);
            Script script;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back(request);
                script = m_script;
            }
            // Without a script, requests are recorded but get no answer.
            if (!script)
                return;
            for (const auto& out : script(response, request)) {
                MQTT::Message reply;
                reply.topic = out.first;
                reply.payload = out.second;
                m_client.publish(reply, false);
            }
        },
        true);
    m_connected = startClient(m_client, broker.url(), "responder-" + std::to_string(::getpid()));
}

void SamResponder::script(Script s)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script = std::move(s);
}

void SamResponder::answer(const std::string& payload)
{
    // The script ignores the request and sends one message, this payload, on the request's
    // response topic.
    script([payload](const std::string& topic, const json&) {
        return std::vector<std::pair<std::string, std::string>>{{topic, payload}};
    });
}

json SamResponder::lastRequest()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Before any request arrives this returns a null json.
    return m_requests.empty() ? json() : m_requests.back();
}

size_t SamResponder::requests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

} // namespace varnel_test
