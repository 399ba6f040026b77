/*
 * Builds a RuzavSim setup from JSON and serves the text commands of a control socket. The
 * constructor parses the text only to reject unknown keys and to fill the options (address and
 * terminal id); the JSON text is kept and parsed again in start, which pushes the remaining keys
 * into a simulator and then opens the control socket. command dispatches on the first word of a
 * line and turns exceptions into "ERR" answers. It needs start to have stored the simulator, and
 * stop only closes the control socket.
 */
#include "sim/RuzavSimScenario.h"

#include "sim/Twn4SimScenario.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// Spaces are dropped before digits are paired, so "0A 1B" gives {0x0A, 0x1B} and "" gives an empty
// vector; a pair such as "G1" makes std::stoul throw.
std::vector<uint8_t> fromHex(const std::string& text)
{
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    if (digits.size() % 2 != 0)
        throw std::runtime_error("odd hex text: " + text);
    for (std::size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Always two uppercase digits: 0x0C gives "0C".
std::string toHex(uint8_t value)
{
    static const char* digits = "0123456789ABCDEF";
    return {digits[value >> 4], digits[value & 0xF]};
}

} // namespace

RuzavSimScenario::RuzavSimScenario(const std::string& json) : m_json(json)
{
    nlohmann::json j;
    try {
        // Parse errors are rethrown as std::runtime_error with the "scenario: " prefix.
        j = nlohmann::json::parse(json);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("scenario: ") + e.what());
    }
    if (!j.is_object())
        throw std::runtime_error("scenario: not an object");
    // A misspelt key fails here instead of being ignored; only address and terminalId are read
    // now, the rest in start.
    for (const auto& item : j.items()) {
        static const std::vector<std::string> known = {"address",  "terminalId", "appVersion", "maintenanceVersion",
                                                       "bankCard", "card",       "sams",       "silent"};
        if (std::find(known.begin(), known.end(), item.key()) == known.end())
            throw std::runtime_error("scenario: unknown key " + item.key());
    }
    m_options.address = j.value("address", m_options.address);
    m_options.terminalId = j.value("terminalId", m_options.terminalId);
    // An absent terminalId keeps the option's default, which passes this check.
    if (m_options.terminalId.size() != 8)
        throw std::runtime_error("scenario: terminalId must have 8 characters");
}

std::unique_ptr<RuzavSimScenario> RuzavSimScenario::fromFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return std::make_unique<RuzavSimScenario>(text.str());
}

void RuzavSimScenario::start(RuzavSim& sim, const std::string& controlPath)
{
    m_sim = &sim;
    // This parse succeeds because the constructor already parsed the same text.
    nlohmann::json j = nlohmann::json::parse(m_json);
    try {
        if (j.contains("appVersion"))
            sim.setAppVersion(j["appVersion"].get<std::string>());
        if (j.contains("maintenanceVersion"))
            sim.setMaintenanceVersion(j["maintenanceVersion"].get<std::string>());
        if (j.contains("bankCard")) {
            const auto& b = j["bankCard"];
            // Missing members take the same values the simulator's own bank-card fields start
            // with.
            sim.setBankCard(b.value("uid", std::string("04AABBCCDD")), b.value("token", std::string("T0KEN5EC4E7")),
                            b.value("brand", std::string("VISA")), b.value("pan", std::string("4111XXXXXXXX1111")),
                            b.value("expiry", std::string("2912")));
        }
        if (j.contains("card")) {
            const auto& c = j["card"];
            // An absent uid reaches makeCard as an empty vector; a null result is treated as an
            // unknown kind.
            auto card = Twn4SimScenario::makeCard(c.value("kind", std::string("desfireEV1")),
                                                  fromHex(c.value("uid", std::string())));
            if (!card)
                throw std::runtime_error("unknown card kind");
            sim.putCard(card);
        }
        // Without "sams" this loops over an empty array; each entry defaults to slot 0 and kind
        // "av2". The slot is checked only after the SAM is made.
        for (const auto& s : j.value("sams", nlohmann::json::array())) {
            int slot = s.value("slot", 0);
            auto sam = Twn4SimScenario::makeSam(s.value("kind", std::string("av2")),
                                                fromHex(s.value("atr", std::string())));
            if (!sam || slot < 0 || slot > 3)
                throw std::runtime_error("bad SAM");
            sim.putSam(slot, sam);
        }
        // Always called, so a scenario without "silent" turns silence off.
        sim.setSilent(j.value("silent", false));
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("scenario: ") + e.what());
    }
    // The socket opens last, so the first command already sees the scenario's card, SAMs and
    // versions.
    if (!controlPath.empty())
        m_control.start(controlPath, [this](const std::string& line) { return command(line); });
}

void RuzavSimScenario::stop()
{
    m_control.stop();
}

std::string RuzavSimScenario::command(const std::string& line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    // m_sim is set only by start; until then every line, even an empty one, gets this answer.
    if (!m_sim)
        return "ERR not started";
    RuzavSim& sim = *m_sim;
    try {
        if (verb == "status") {
            return "OK tap=" + std::to_string(sim.tapMode() ? 1 : 0) + " side=" +
                   std::to_string(sim.sideConnected() ? 1 : 0) + " leds=" + toHex(sim.leds()) +
                   " requests=" + std::to_string(sim.requests().size()) +
                   " trips=" + std::to_string(sim.tripData().size());
        }
        if (verb == "notify") {
            std::string hex;
            in >> hex;
            if (hex.empty())
                return "ERR notify <hex>";
            return sim.notify(fromHex(hex)) ? "OK" : "ERR no side channel";
        }
        if (verb == "card") {
            std::string kind, uid;
            in >> kind >> uid;
            auto card = Twn4SimScenario::makeCard(kind, fromHex(uid));
            if (!card)
                return "ERR unknown card kind " + kind;
            sim.putCard(card);
            return "OK";
        }
        if (verb == "remove") {
            sim.removeCard();
            return "OK";
        }
        if (verb == "sam") {
            int slot = -1;
            std::string kind;
            in >> slot >> kind;
            if (slot < 0 || slot > 3)
                return "ERR slot 0-3";
            if (kind == "none") {
                sim.removeSam(slot);
                return "OK";
            }
            // Only the kind is passed here, unlike start, which also passes an ATR from the JSON.
            auto sam = Twn4SimScenario::makeSam(kind);
            if (!sam)
                return "ERR unknown SAM kind " + kind;
            sim.putSam(slot, sam);
            return "OK";
        }
        if (verb == "tap") {
            std::string what;
            in >> what;
            if (what == "card")
                return sim.tapCard() ? "OK" : "ERR no card or no side channel";
            if (what == "bank") {
                // "tap bank" alone keeps status "0000" and an empty token, which makes tapBank use
                // the setBankCard token. "tap bank 6A82 0102" gives status 0x6A82 and token {0x01,
                // 0x02}.
                std::string status = "0000", token;
                in >> status >> token;
                // Only the length is checked; "ZZZZ" passes it and then makes std::stoul throw,
                // which is answered as "ERR" below.
                if (status.size() != 4)
                    return "ERR tap bank [<status hex 4 digits> [<token hex>]]";
                return sim.tapBank(static_cast<uint16_t>(std::stoul(status, nullptr, 16)), fromHex(token))
                           ? "OK"
                           : "ERR no side channel";
            }
            return "ERR tap card|bank";
        }
        if (verb == "display") {
            int state = -1;
            in >> state;
            // "display 300" is refused here, because the state has to fit in one byte.
            if (state < 0 || state > 255)
                return "ERR display <state>";
            return sim.displayState(static_cast<uint8_t>(state)) ? "OK" : "ERR no side channel";
        }
        if (verb == "silent") {
            std::string mode;
            in >> mode;
            if (mode != "on" && mode != "off")
                return "ERR silent on|off";
            sim.setSilent(mode == "on");
            return "OK";
        }
        if (verb == "tripdata") {
            auto trips = sim.tripData();
            // Only the most recent trip is returned.
            return trips.empty() ? "ERR none" : "OK " + trips.back();
        }
        if (verb == "quit") {
            // Only sets the atomic flag; quitRequested reads it from another thread, and nothing
            // stops here.
            m_quit = true;
            return "OK";
        }
    } catch (const std::exception& e) {
        // Errors from fromHex and std::stoul become "ERR " plus their message.
        return std::string("ERR ") + e.what();
    }
    // Reached by unknown verbs and by an empty line.
    return "ERR unknown command " + verb;
}
