#include "sim/Twn4SimScenario.h"

#include "sim/HarloSamModel.h"
#include "sim/MifareSamModel.h"
#include "sim/SimClassic.h"
#include "sim/SimUltralight.h"
#include "sim/Twn4Sim.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;
using json = nlohmann::json;

Bytes fromHex(const std::string& text)
{
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c == ' ' || c == ':')
            continue;
        else
            throw std::runtime_error("not hex: " + text);
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::runtime_error("odd number of hex digits: " + text);
    return out;
}

// A SAM that only gives its answer to reset; every command gets 6D00.
class AtrSam : public SimSam
{
public:
    explicit AtrSam(Bytes atr) : m_atr(std::move(atr)) {}
    std::vector<uint8_t> atr() const override { return m_atr; }

private:
    Bytes m_atr;
};

std::string trim(const std::string& text)
{
    std::size_t a = text.find_first_not_of(" \t\r\n");
    if (a == std::string::npos)
        return "";
    std::size_t b = text.find_last_not_of(" \t\r\n");
    return text.substr(a, b - a + 1);
}

} // namespace

bool Twn4SimScriptedCard::transceive4(const std::vector<uint8_t>& inf, std::vector<uint8_t>& answer)
{
    auto it = answers.find(inf);
    if (it == answers.end())
        return false;
    answer = it->second;
    return true;
}

std::shared_ptr<SimCard> Twn4SimScenario::makeCard(const std::string& kind, const std::vector<uint8_t>& uid)
{
    if (kind == "ultralight")
        return uid.empty() ? std::make_shared<SimUltralight>() : std::make_shared<SimUltralight>(uid);
    if (kind == "ultralightC")
        return uid.empty() ? std::make_shared<SimUltralightC>() : std::make_shared<SimUltralightC>(uid);
    if (kind == "ultralightEV1")
        return uid.empty() ? std::make_shared<SimUltralightEV1>()
                           : std::make_shared<SimUltralightEV1>(SimUltralightEV1::MF0UL21, uid);
    if (kind == "classic1k" || kind == "classic4k") {
        bool fourK = kind == "classic4k";
        return uid.empty() ? std::make_shared<SimClassic>(fourK) : std::make_shared<SimClassic>(fourK, uid);
    }
    if (kind == "iso14443-4") {
        auto card = std::make_shared<Twn4SimScriptedCard>();
        card->uidBytes = uid.empty() ? Bytes{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66} : uid;
        // A DESFire EV1 answer to select (ISO/IEC 14443-4 TL T0 TA TB TC, historical byte).
        card->atsBytes = {0x06, 0x75, 0x77, 0x81, 0x02, 0x80};
        return card;
    }
    return nullptr;
}

std::shared_ptr<SimSam> Twn4SimScenario::makeSam(const std::string& kind, const std::vector<uint8_t>& atr)
{
    if (kind == "av2")
        return Sim::MifareSamModel::av2WithMaster(Bytes(16, 0x00));
    if (kind == "blank-av2")
        return Sim::MifareSamModel::blankAV2();
    if (kind == "av3")
        return Sim::MifareSamModel::freshAV3();
    if (kind == "harlo")
        return Sim::HarloSamModel::make();
    if (kind == "atr")
        return std::make_shared<AtrSam>(atr.empty() ? Bytes{0x3B, 0x72, 0x18, 0x00, 0x00, 0xAA, 0xDD} : atr);
    return nullptr;
}

Twn4SimScenario::Twn4SimScenario(const std::string& text)
{
    json doc;
    try {
        doc = json::parse(text);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("scenario is not JSON: ") + e.what());
    }
    if (!doc.is_object())
        throw std::runtime_error("scenario must be a JSON object");
    try {
        if (doc.contains("mode")) {
            m_mode = doc["mode"].get<std::string>();
            Twn4Sim::Mode mode;
            if (!Twn4Sim::parseMode(m_mode, mode))
                throw std::runtime_error("unknown mode: " + m_mode);
        }
        m_mute = doc.value("mute", false);
        m_version = doc.value("version", std::string());
        m_usbType = doc.value("usbType", -1);
        if (doc.contains("deviceUID"))
            m_deviceUid = fromHex(doc["deviceUID"].get<std::string>());

        for (const auto& c : doc.value("cards", json::array())) {
            Card card;
            card.name = c.value("name", std::string("card") + std::to_string(m_cards.size() + 1));
            std::string kind = c.value("kind", std::string("ultralight"));
            card.model = makeCard(kind, fromHex(c.value("uid", std::string())));
            if (!card.model)
                throw std::runtime_error("unknown card kind: " + kind);
            if (auto scripted = std::dynamic_pointer_cast<Twn4SimScriptedCard>(card.model)) {
                if (c.contains("ats"))
                    scripted->atsBytes = fromHex(c["ats"].get<std::string>());
                if (c.contains("atqa")) {
                    Bytes atqa = fromHex(c["atqa"].get<std::string>());
                    if (atqa.size() != 2)
                        throw std::runtime_error("atqa takes two bytes");
                    scripted->atqaValue = static_cast<uint16_t>(atqa[0] << 8 | atqa[1]);
                }
                if (c.contains("sak")) {
                    Bytes sak = fromHex(c["sak"].get<std::string>());
                    if (sak.size() != 1)
                        throw std::runtime_error("sak takes one byte");
                    scripted->sakValue = sak[0];
                }
                if (scripted->sakValue == 0x20 && scripted->atqaValue == 0x0344)
                    scripted->type = NFC::Tag::MifareDESFire;
                const json answers = c.value("answers", json::object());
                for (const auto& a : answers.items())
                    scripted->answers[fromHex(a.key())] = fromHex(a.value().get<std::string>());
            }
            card.family = c.value("family", -1);
            card.enterMs = c.value("enterMs", -1L);
            card.leaveMs = c.value("leaveMs", -1L);
            m_cards.push_back(std::move(card));
        }
        for (const auto& s : doc.value("sams", json::array())) {
            Sam sam;
            sam.slot = s.value("slot", 0);
            if (sam.slot != 0 && sam.slot != 1)
                throw std::runtime_error("a SAM slot is 0 or 1");
            std::string kind = s.value("kind", std::string("av2"));
            sam.model = makeSam(kind, fromHex(s.value("atr", std::string())));
            if (!sam.model)
                throw std::runtime_error("unknown SAM kind: " + kind);
            m_sams.push_back(std::move(sam));
        }
    } catch (const json::exception& e) {
        throw std::runtime_error(std::string("scenario: ") + e.what());
    }
}

std::unique_ptr<Twn4SimScenario> Twn4SimScenario::fromFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return std::make_unique<Twn4SimScenario>(text.str());
}

Twn4SimScenario::~Twn4SimScenario()
{
    stop();
}

void Twn4SimScenario::start(Twn4Sim& sim, const std::string& controlPath)
{
    m_sim = &sim;
    Twn4Sim::Mode mode;
    if (Twn4Sim::parseMode(m_mode, mode))
        sim.setMode(mode);
    sim.setMute(m_mute);
    if (!m_version.empty())
        sim.setVersion(m_version);
    if (m_usbType >= 0)
        sim.setUsbType(static_cast<uint8_t>(m_usbType));
    if (!m_deviceUid.empty())
        sim.setDeviceUid(m_deviceUid);
    for (const auto& card : m_cards)
        if (card.family >= 0)
            sim.setFamily(card.model, card.family);
    for (const auto& sam : m_sams)
        sim.putSam(sam.slot, sam.model);

    if (!controlPath.empty()) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (controlPath.size() >= sizeof addr.sun_path)
            throw std::runtime_error("control path too long: " + controlPath);
        std::strcpy(addr.sun_path, controlPath.c_str());
        m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::unlink(controlPath.c_str());
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_listen, 4) != 0) {
            int err = errno;
            if (m_listen >= 0)
                ::close(m_listen);
            m_listen = -1;
            throw std::runtime_error("control socket " + controlPath + ": " + std::strerror(err));
        }
        m_controlPath = controlPath;
        m_server = std::thread([this] { serve(); });
    }
    m_timeline = std::thread([this] { timeline(); });
}

void Twn4SimScenario::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_timeline.joinable())
        m_timeline.join();
    if (m_server.joinable())
        m_server.join();
    if (m_listen >= 0) {
        ::close(m_listen);
        m_listen = -1;
        ::unlink(m_controlPath.c_str());
    }
}

Twn4SimScenario::Card* Twn4SimScenario::find(const std::string& name)
{
    for (auto& card : m_cards)
        if (card.name == name)
            return &card;
    return nullptr;
}

void Twn4SimScenario::timeline()
{
    using Steady = std::chrono::steady_clock;
    const auto start = Steady::now();
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        long now = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count());
        long next = -1;
        for (auto& card : m_cards) {
            if (card.enterMs >= 0) {
                if (card.enterMs <= now) {
                    card.enterMs = -1;
                    card.inField = true;
                    m_sim->putCard(card.model);
                } else if (next < 0 || card.enterMs < next) {
                    next = card.enterMs;
                }
            }
            if (card.leaveMs >= 0 && card.enterMs < 0) {
                if (card.leaveMs <= now) {
                    card.leaveMs = -1;
                    card.inField = false;
                    m_sim->removeCard(card.model);
                } else if (next < 0 || card.leaveMs < next) {
                    next = card.leaveMs;
                }
            }
        }
        if (next < 0)
            m_wake.wait(lock);
        else
            m_wake.wait_until(lock, start + std::chrono::milliseconds(next));
    }
}

std::string Twn4SimScenario::command(const std::string& input)
{
    std::istringstream in(trim(input));
    std::string verb, a, b;
    in >> verb >> a >> b;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_sim)
        return "ERR not started";
    try {
        if (verb == "put") {
            Card* card = find(a);
            if (!card)
                return "ERR no card named " + a;
            card->enterMs = card->leaveMs = -1;
            if (!card->inField) {
                card->inField = true;
                m_sim->putCard(card->model);
            }
            return "OK";
        }
        if (verb == "remove") {
            for (auto& card : m_cards) {
                if (!a.empty() && card.name != a)
                    continue;
                card.enterMs = card.leaveMs = -1;
                card.inField = false;
                m_sim->removeCard(card.model);
            }
            if (a.empty())
                m_sim->removeAllCards();
            else if (!find(a))
                return "ERR no card named " + a;
            return "OK";
        }
        if (verb == "card") {
            auto model = makeCard(a, fromHex(b));
            if (!model)
                return "ERR unknown card kind " + a;
            Card card;
            card.name = "card" + std::to_string(++m_anonymous);
            card.model = model;
            card.inField = true;
            m_cards.push_back(card);
            m_sim->putCard(model);
            return "OK " + card.name;
        }
        if (verb == "sam") {
            int slot = a == "0" ? 0 : a == "1" ? 1 : -1;
            if (slot < 0)
                return "ERR a SAM slot is 0 or 1";
            if (b == "none") {
                m_sim->removeSam(slot);
                return "OK";
            }
            auto model = makeSam(b);
            if (!model)
                return "ERR unknown SAM kind " + b;
            m_sim->putSam(slot, model);
            return "OK";
        }
        if (verb == "sw") {
            // Every later command to the SAM in the slot (only those with
            // the INS when one is given) gets this status word and no data.
            int slot = a == "0" ? 0 : a == "1" ? 1 : -1;
            if (slot < 0)
                return "ERR a SAM slot is 0 or 1";
            if (b == "off") {
                m_sim->backend().clearFaults(slot);
                return "OK";
            }
            std::string ins;
            in >> ins;
            const std::vector<uint8_t> word = fromHex(b);
            const std::vector<uint8_t> only = fromHex(ins);
            if (word.size() != 2 || only.size() > 1)
                return "ERR sw <slot> <SW1SW2 hex> [<INS hex>] | sw <slot> off";
            SimFault fault;
            fault.kind = SimFault::StatusWord;
            fault.slot = slot;
            fault.statusWord = word[0] << 8 | word[1];
            fault.command = only.empty() ? -1 : only[0];
            fault.repeat = true;
            m_sim->backend().injectFault(fault);
            return "OK";
        }
        if (verb == "mute") {
            if (a != "on" && a != "off")
                return "ERR mute on|off";
            m_sim->setMute(a == "on");
            return "OK";
        }
        if (verb == "mode") {
            Twn4Sim::Mode mode;
            if (!Twn4Sim::parseMode(a, mode))
                return "ERR unknown mode " + a;
            m_sim->setMode(mode);
            return "OK";
        }
        if (verb == "status") {
            std::string names;
            for (const auto& card : m_cards)
                if (card.inField)
                    names += (names.empty() ? "" : ",") + card.name;
            char leds[8];
            std::snprintf(leds, sizeof leds, "%02X", m_sim->leds());
            return "OK mode=" + Twn4Sim::modeName(m_sim->mode()) + " mute=" + (m_sim->mute() ? "1" : "0") +
                   " leds=" + leds + " rf=" + (m_sim->rfOn() ? "1" : "0") + " cards=" + names;
        }
        if (verb == "quit") {
            m_quit = true;
            return "OK";
        }
    } catch (const std::exception& e) {
        return std::string("ERR ") + e.what();
    }
    return "ERR unknown command " + verb;
}

void Twn4SimScenario::serve()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping)
                return;
        }
        pollfd pfd{m_listen, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0)
            continue;
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        serveClient(fd);
        ::close(fd);
    }
}

void Twn4SimScenario::serveClient(int fd)
{
    std::string pending;
    char buf[256];
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping)
                return;
        }
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0)
            continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (trim(line).empty())
                continue;
            std::string answer = command(line) + "\n";
            if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0)
                return;
        }
        if (pending.size() > 4096)
            return;
    }
}
