#pragma once
// One card template end to end, as a host drives it: a private mosquitto, the
// built varnel and twn4-sim with the template's card and SAM models, the
// template's row (tests/acceptance/templates/<name>.json) naming the card
// image, the SAMs in the slots, the "cardTypes" settings and the outcomes
// the host expects. Shared by the acceptance tests and the benchmark.

#include "support/MosquittoBroker.h"
#include "support/TopicWatch.h"
#include "support/VarnelNode.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace acceptance {

using json = nlohmann::json;

// The file tests/<rel> of the source tree, parsed; null when missing.
json loadTestJson(const std::string& rel);
// The row of a template.
json loadRow(const std::string& templateName);

// The image with the row's "keyNames" placeholders (a name standing in a
// card image for a key the program holds, {"QUAM_APP": "quamApplicationKey"})
// replaced by the key's value in the program's secrets.
json withKeyNames(const json& row, const json& image);

// Golden card data in the typed form of the format tests' *.data.json files,
// as the service answers it (nested JSON).
json goldenAsAnswer(const json& typed);

// The data without the row's "derived" keys: values the format works out
// itself on a write (raw record bytes, the SAM's balances, counters the card
// moves).
json withoutDerived(const json& row, json data);

// The host's change to a read card's data: "prepend" puts a copy of a list's
// first element, with its "set" values, in front of the list; "remove" drops
// keys; "set" then replaces values by their slash-separated path
// ("usageLog/0/amount").
json changed(const json& data, const json& change);

// The same card data for torn writes: the derived values and the row's
// "tornCounter" (a value every landed write moves on by one) aside.
bool sameTorn(const json& row, const json& a, const json& b);

// Every key value that the row's SAM entries, the row's "secrets" and the
// card dumps hold, as hex in upper case: the texts no log line may show.
std::vector<std::string> secretsOf(const json& row, const std::vector<json>& dumps);
// The first secret found in the log (hex in either case, with or without
// spaces between bytes); empty when none.
std::string secretInLog(const std::string& log, const std::vector<std::string>& secrets);

class TemplateRun
{
public:
    explicit TemplateRun(json row);
    ~TemplateRun();

    // Broker, simulator and varnel up, the SAMs found and unlocked; "" or
    // why not. The row's "rfid" and "tcp" go into the configuration's
    // sections. Without debug, varnel runs at its usual log level; without
    // copyLogToStderr its lines go to syslog only (node().log() is empty).
    std::string start(bool debug = true, bool copyLogToStderr = true);

    const json& row() const { return m_row; }
    const std::string& base() const { return m_base; }
    varnel_test::VarnelNode& node() { return *m_node; }
    varnel_test::TopicWatch& watch() { return *m_watch; }
    varnel_test::MosquittoBroker& broker() { return m_broker; }

    // An RPC under the node's base; null on time-out.
    json call(const std::string& command, const json& payload, int timeoutMs = 60000);
    // The named scenario card's image now, as twn4-sim dumps it; null on
    // failure.
    json dump(const std::string& card);
    // "" when the dumped image equals the expected image (whose keys may come
    // from the scenario's SAMs), else the first difference.
    std::string compareImage(const json& dumped, const json& expected) const;
    // Puts the scenario card in the field; true once "card/found" names it.
    bool put(const std::string& card, const std::string& uid);
    bool remove(const std::string& card);
    // The row's "keyFiles" taken away from varnel's key directory, or back
    // (the format reads them afresh at each check).
    bool hideKeyFiles(bool hidden);
    // Hands out every message of the event seen so far ("card/found").
    void drain(const std::string& event);

    // The scenario twn4-sim runs: the golden card "card" and the blank card
    // "blank" outside the field, the row's SAMs.
    json scenario() const;

private:
    json m_row;
    std::string m_base;
    varnel_test::MosquittoBroker m_broker;
    std::unique_ptr<varnel_test::TopicWatch> m_watch;
    std::unique_ptr<varnel_test::RpcClient> m_client;
    std::unique_ptr<varnel_test::VarnelNode> m_node;
    int m_dumps = 0;
};

} // namespace acceptance
