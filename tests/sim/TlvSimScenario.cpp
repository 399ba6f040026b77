/*
 * Builds a scenario from JSON and drives a TlvSim from it. The constructor keeps the text and
 * reads only the speed and the cards. start reads the text again for identity, answers, verdict
 * and SAMs, then opens the control socket and starts the timeline thread, which moves cards in and
 * out of the field by their enter and leave times. The timeline and the control commands share the
 * card list under m_mutex. stop, which the destructor also calls, joins the timeline before it
 * closes the control socket.
 */
#include "sim/TlvSimScenario.h"

#include "sim/T2151Sim.h"
#include "sim/TlvSim.h"
#include "sim/Twn4SimScenario.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/un.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Spaces are dropped, then the digits are read in pairs, so "0A 1b" gives {0x0A, 0x1B} and an
// empty text gives no bytes. An odd digit count throws. A pair whose first character is not a hex
// digit makes std::stoul throw.
Bytes fromHex(const std::string& text)
{
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits.push_back(c);
    if (digits.size() % 2)
        throw std::runtime_error("odd hex text: " + text);
    for (std::size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Splits on whitespace, so a blank or all-space line gives an empty list. The skip predicate and
// command both rely on that.
std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

} // namespace

TlvSimScenario::TlvSimScenario(const std::string& json) : m_json(json)
{
    nlohmann::json doc = nlohmann::json::parse(json);
    if (!doc.is_object())
        throw std::runtime_error("a scenario is a JSON object");
    m_speed = doc.value("speed", 115200);
    for (const auto& c : doc.value("cards", nlohmann::json::array())) {
        Card card;
        card.name = c.value("name", std::string());
        std::string kind = c.value("kind", std::string("ultralight"));
        card.model = Twn4SimScenario::makeCard(kind, fromHex(c.value("uid", std::string())));
        if (!card.model)
            throw std::runtime_error("unknown card kind: " + kind);
        // The -1 default is read as a long. A card left at -1 never enters through the timeline
        // and comes in only by "put".
        card.enterMs = c.value("enterMs", -1L);
        card.leaveMs = c.value("leaveMs", -1L);
        m_cards.push_back(card);
    }
}

std::unique_ptr<TlvSimScenario> TlvSimScenario::fromFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::stringstream s;
    s << in.rdbuf();
    return std::make_unique<TlvSimScenario>(s.str());
}

// Stopping here joins the timeline thread before the card list and the socket it reaches are
// destroyed.
TlvSimScenario::~TlvSimScenario()
{
    stop();
}

void TlvSimScenario::start(TlvSim& sim, T2151Sim* t2151, const std::string& controlPath)
{
    m_sim = &sim;
    m_t2151 = t2151;
    // The defaults follow whether t2151 is null: the T2151 identity for a T2151Sim, the cVEND one
    // otherwise.
    nlohmann::json doc = nlohmann::json::parse(m_json);
    sim.setIdentity(doc.value("manufacturer", t2151 ? std::string("T21xx") : std::string("FEIG")),
                    doc.value("model", t2151 ? std::string("T2151") : std::string("cVEND")),
                    doc.value("firmware", t2151 ? std::string("1.2.2") : std::string("1.0.4")));
    sim.setLeds(doc.value("leds", 2u));
    // The texts are set only when the key is present; otherwise the device keeps the list it
    // already has.
    if (doc.contains("updateResults"))
        sim.setUpdateResults(doc["updateResults"].get<std::vector<std::string>>());
    sim.setPingResult(doc.value("pingResult", 0));
    sim.setHardwareStatus(doc.value("hardwareStatus", 0u));
    sim.setMute(doc.value("mute", false));
    if (doc.contains("verdict"))
        sim.setFirmwareVerdict(doc["verdict"].value("result", 0), doc["verdict"].value("reboot", -1));
    for (const auto& s : doc.value("sams", nlohmann::json::array())) {
        std::string kind = s.value("kind", std::string("av2"));
        auto model = Twn4SimScenario::makeSam(kind, fromHex(s.value("atr", std::string())));
        int slot = s.value("slot", 0);
        // Slots 0 to 3 match the device's four SAM slots. SAMs from earlier entries stay placed
        // when a later entry throws.
        if (!model || slot < 0 || slot > 3)
            throw std::runtime_error("bad SAM: " + s.dump());
        sim.putSam(slot, model);
    }
    if (t2151)
        t2151->setSpeed(m_speed);

    if (!controlPath.empty()) {
        // sun_path must also hold the terminating NUL, so a path exactly as long as the array is
        // rejected too.
        if (controlPath.size() >= sizeof(sockaddr_un::sun_path))
            throw std::runtime_error("control path too long");
        SimControlSocket::Options options;
        options.skip = [](const std::string& line) { return words(line).empty(); };
        options.maxPending = 4096;
        try {
            m_control.start(
                controlPath, [this](const std::string& line) { return command(line); }, std::move(options));
        } catch (const std::runtime_error&) {
            throw std::runtime_error("cannot listen on " + controlPath);
        }
    }
    // The timeline starts last, after m_sim is set and the device is configured, because the
    // thread uses both at once.
    m_timeline = std::thread([this] { timeline(); });
}

void TlvSimScenario::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex so the timeline cannot miss it between its check and its wait.
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_timeline.joinable())
        m_timeline.join();
    // Closed after the join. A command still in flight takes the same mutex, and the object it
    // reaches is still whole.
    m_control.stop();
}

// Holds the mutex except while waiting. Example: with enterMs 1000 and leaveMs 4000, a round at
// now=950 waits min(200, 50) = 50 ms, and the round at about 1000 puts the card in.
void TlvSimScenario::timeline()
{
    auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        long now = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        long next = -1;
        for (auto& c : m_cards) {
            // A window whose leave time is not after its enter time never puts the card in, e.g.
            // enter 1000 and leave 500. A card taken out by "remove" while its window is still
            // open is put back in the next round.
            if (c.enterMs >= 0 && now >= c.enterMs && !c.inField && (c.leaveMs < 0 || now < c.leaveMs)) {
                m_sim->putCard(c.model);
                c.inField = true;
            }
            // The leave time removes the card however it came in, "put" included.
            if (c.leaveMs >= 0 && now >= c.leaveMs && c.inField) {
                m_sim->removeCard(c.model);
                c.inField = false;
            }
            for (long t : {c.enterMs, c.leaveMs})
                if (t > now && (next < 0 || t < next))
                    next = t;
        }
        // The wait releases the mutex, which lets control commands run between rounds.
        m_wake.wait_for(lock, std::chrono::milliseconds(next < 0 ? 200 : std::min(200L, next - now)));
    }
}

TlvSimScenario::Card* TlvSimScenario::find(const std::string& name)
{
    // The first card with that name wins. An empty name matches a JSON card that was given none.
    for (auto& c : m_cards)
        if (c.name == name)
            return &c;
    return nullptr;
}

std::string TlvSimScenario::command(const std::string& line)
{
    std::vector<std::string> w = words(line);
    if (w.empty())
        return "ERR empty";
    const std::string& cmd = w[0];
    auto arg = [&](std::size_t i) { return i < w.size() ? w[i] : std::string(); };
    // Base 0 reads "0x1F", "31" and octal "017". A missing or non-numeric word makes std::stol
    // throw, and the catch below turns that into "ERR ...".
    auto number = [&](std::size_t i) { return std::stol(arg(i), nullptr, 0); };
    try {
        // Each command runs under the timeline's mutex, so the card list and inField change in one
        // step.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (cmd == "put") {
            Card* c = find(arg(1));
            if (!c)
                return "ERR no card " + arg(1);
            m_sim->putCard(c->model);
            c->inField = true;
        } else if (cmd == "remove") {
            if (w.size() < 2) {
                // Without a name every card leaves the field, including those added by "card".
                m_sim->removeAllCards();
                for (auto& c : m_cards)
                    c.inField = false;
            } else {
                Card* c = find(arg(1));
                if (!c)
                    return "ERR no card " + arg(1);
                m_sim->removeCard(c->model);
                c->inField = false;
            }
        } else if (cmd == "card") {
            auto model = Twn4SimScenario::makeCard(arg(1), fromHex(arg(2)));
            if (!model)
                return "ERR unknown kind " + arg(1);
            Card c;
            // Names run card1, card2, and so on, and are never reused. A JSON card already named
            // card1 is still the one find returns.
            c.name = "card" + std::to_string(++m_anonymous);
            c.model = model;
            c.inField = true;
            m_cards.push_back(c);
            m_sim->putCard(model);
            return "OK " + c.name;
        } else if (cmd == "sam") {
            int slot = static_cast<int>(number(1));
            if (slot < 0 || slot > 3)
                return "ERR slot";
            if (arg(2) == "none") {
                m_sim->removeSam(slot);
            } else {
                // Unlike the JSON form, no ATR is passed here.
                auto model = Twn4SimScenario::makeSam(arg(2));
                if (!model)
                    return "ERR unknown kind " + arg(2);
                m_sim->putSam(slot, model);
            }
        } else if (cmd == "mute" || cmd == "noise") {
            if (arg(1) != "on" && arg(1) != "off")
                return "ERR on or off";
            if (cmd == "mute")
                m_sim->setMute(arg(1) == "on");
            else
                m_sim->setNoise(arg(1) == "on");
        } else if (cmd == "omit") {
            m_sim->omitResult();
        } else if (cmd == "malformed") {
            m_sim->malformNext();
        } else if (cmd == "badcrc") {
            m_sim->breakNextCrc();
        } else if (cmd == "delay") {
            m_sim->delayNext(static_cast<int>(number(1)));
        } else if (cmd == "rz") {
            m_sim->rzNext();
        } else if (cmd == "script") {
            m_sim->script(static_cast<int>(number(1)), static_cast<int>(number(2)));
        } else if (cmd == "ping") {
            m_sim->setPingResult(static_cast<int>(number(1)));
        } else if (cmd == "hw") {
            m_sim->setHardwareStatus(static_cast<uint32_t>(number(1)));
        } else if (cmd == "speed") {
            if (!m_t2151)
                return "ERR no line speed";
            m_t2151->setSpeed(static_cast<int>(number(1)));
        } else if (cmd == "verdict") {
            // A missing reboot word gives -1, meaning no tag 17.
            m_sim->setFirmwareVerdict(static_cast<int>(number(1)), w.size() > 2 ? static_cast<int>(number(2)) : -1);
        } else if (cmd == "killrz") {
            m_sim->killRzAfter(static_cast<std::size_t>(number(1)));
        } else if (cmd == "firmware") {
            std::string out = "OK";
            for (const auto& f : m_sim->firmware())
                out += " " + f.name + ":" + std::to_string(f.content.size());
            return out;
        } else if (cmd == "status") {
            char leds[8];
            // Two upper-case hex digits, e.g. 0x05 gives "05".
            std::snprintf(leds, sizeof leds, "%02X", m_sim->leds());
            std::string names;
            for (const auto& c : m_cards)
                if (c.inField)
                    names += (names.empty() ? "" : ",") + c.name;
            std::string out = std::string("OK mute=") + (m_sim->mute() ? "1" : "0") + " leds=" + leds +
                              " rf=" + (m_sim->rfOn() ? "1" : "0") + " cards=" + names +
                              " transfers=" + std::to_string(m_sim->transfers()) +
                              " replies=" + std::to_string(m_sim->replies());
            if (m_t2151)
                out += " speed=" + std::to_string(m_t2151->speed());
            return out;
        } else if (cmd == "quit") {
            // runTlvSim sees this flag at its next tick. The command itself still answers "OK".
            m_quit = true;
        } else {
            return "ERR unknown command " + cmd;
        }
    } catch (const std::exception& e) {
        return std::string("ERR ") + e.what();
    }
    return "OK";
}
