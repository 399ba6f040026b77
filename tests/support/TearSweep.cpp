/*
 * Tears a card operation at each of its card frames in turn and classifies what every tear leaves.
 * The operation is a write, or a create on a blank card. It runs against the simulated reader
 * through SimTearBench or the external binary through BinaryTearBench, both behind TearBench.
 * sweepTears builds a Setup from the row. One untorn run then learns the old and new data, or the
 * image a create makes. For each frame, tearAt prepares a fresh card, arms the fault, runs the
 * operation and puts the card back. The sweep ends at the first frame the operation runs through.
 * ranges, tearSummary and outsideTable turn the TearPoints into report lines.
 */
#include "support/TearSweep.h"

#include "support/CryptoCli.h"
#include "support/SimManagerBench.h"
#include "support/TemplateRun.h"

#include "sim/SimDESFire.h"
#include "sim/SimDESFireImage.h"
#include "sim/SimUltralight.h"
#include "sim/SimUltralightImage.h"
#include "sim/Twn4SimScenario.h"

#include "cards/RuvLUC/KeyFile.h"

#include "Vastrel/String.h"
#include "Vastrel/VariantMap.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

namespace acceptance {

namespace {

// The manager's events are searched from an index: a generous deadline, as
// everywhere in the suite.
constexpr int WaitMs = 30000;
// A half-written frame: the bytes of its page or data that reach the memory.
constexpr int HalfWrittenBytes = 2;

json answerOf(const std::shared_ptr<RFID::Card>& card, const RFID::Error& error)
{
    // A failure keeps the manager's last error; a success reports uid, template name and data,
    // with data null when the card holds none.
    if (!card)
        return {{"completed", false}, {"error", error.toJson()}};
    return {{"completed", true},
            {"data",
             {{"uid", card->uidstr()},
              {"template", card->name()},
              {"data", card->data().empty() ? json() : card->data().toJson()}}}};
}

VariantMap mapOf(const json& payload)
{
    VariantMap map;
    // A payload without "data", or with null data, gives an empty map.
    if (payload.contains("data") && !payload["data"].is_null())
        map.fromJson(payload["data"]);
    return map;
}

class SimTearBench : public TearBench
{
public:
    // m_scenario is declared before m_bench, so it exists when the bench takes its SAM models in
    // slot 0 and slot 1.
    explicit SimTearBench(const json& row)
        : m_row(row), m_scenario(TemplateRun(row).scenario().dump()),
          m_bench(
              {{0, m_scenario.samModel(0)}, {1, m_scenario.samModel(1)}},
              RFID::Config(row.value("rfid", json::object())))
    {
        // Key files the format takes only from the key directories: this
        // process looks in a private one while the bench lives.
        const json keyFiles = row.value("keyFiles", json::object());
        if (keyFiles.empty())
            return;
        m_keyDir = std::make_unique<CryptoCli::TempDir>();
        for (auto it = keyFiles.begin(); it != keyFiles.end(); ++it)
            std::ofstream(m_keyDir->file(it.key())) << it.value().get<std::string>();
        // Points the key-file lookup at the private directory; the destructor resets it, and only
        // when one was made.
        RuvLUC::KeyFile::setDirectories({m_keyDir->path().string()});
    }

    ~SimTearBench() override
    {
        if (m_keyDir)
            RuvLUC::KeyFile::resetDirectories();
    }

    std::string start() override
    {
        if (m_bench.rec.waitFor("info", WaitMs) < 0)
            return "the reader did not start";
        // Waits for one "samFound <slot>" event for each SAM the row lists, each search from the
        // first event.
        for (const json& s : m_row.value("sams", json::array()))
            if (m_bench.rec.waitFor("samFound " + std::to_string(s["slot"].get<int>()), WaitMs) < 0)
                return "no SAM found in slot " + std::to_string(s["slot"].get<int>());
        // Passes the same three values BinaryTearBench sends to "enable".
        if (!m_bench.manager->enableRF(false, 10, 10))
            return "enableRF: " + m_bench.manager->error().what();
        return "";
    }

    std::string fresh(const std::string& name) override
    {
        if (m_card && m_bench.sim->inField(m_card)) {
            // Searching from the current count keeps an earlier "removed" event from passing for
            // this removal.
            const size_t from = m_bench.rec.size();
            m_bench.sim->removeCard(m_card);
            if (m_bench.rec.waitFor("removed", WaitMs, from) < 0)
                return "the card did not leave";
        }
        // A new copy of the named card from the scenario, so each tear starts from the same
        // memory.
        m_card = m_scenario.freshCard(name);
        if (!m_card)
            return "no card " + name + " in the scenario";
        return enter();
    }

    void tear(int skip, TearMode mode) override
    {
        SimFault fault;
        // Run loses the answer; Lost and Half tear the write, Half keeping HalfWrittenBytes (2)
        // bytes and the other modes 1 << 20.
        fault.kind = mode == TearMode::Run ? SimFault::AnswerLost : SimFault::TornWrite;
        fault.skip = skip;
        fault.keptBytes = mode == TearMode::Half ? HalfWrittenBytes : 1 << 20;
        m_bench.sim->injectFault(fault);
    }

    void tearOff() override { m_bench.sim->clearFaults(-1); }

    std::string putBack() override
    {
        // A tear should have taken the card out of the field; a card still inside means the fault
        // did not act.
        if (m_bench.sim->inField(m_card))
            return "the card is still in the field";
        // Searches from the index enter recorded, so only a removal after the card was found
        // counts.
        if (m_bench.rec.waitFor("removed", WaitMs, m_entered) < 0)
            return "the manager did not see the card leave";
        return enter();
    }

    json read(const json& payload) override
    {
        // Defaults when the payload leaves them out: template "auto", one usage log, no top-up
        // logs.
        auto card = m_bench.manager->readCard(payload.value("template", std::string("auto")),
                                              payload.value("usageLogs", 1ul), payload.value("topupLogs", 0ul));
        return answerOf(card, m_bench.manager->error());
    }

    json write(const json& payload) override
    {
        auto card = m_bench.manager->writeCard(mapOf(payload), payload.value("template", std::string("auto")),
                                               payload.value("uid", std::string()));
        return answerOf(card, m_bench.manager->error());
    }

    json create(const json& payload) override
    {
        // The service takes either name of the flag.
        const bool prePerso = payload.value("prePerso", payload.value("prePersoCard", false));
        auto card = m_bench.manager->createCard(payload.value("template", std::string("auto")), prePerso,
                                                mapOf(payload));
        return answerOf(card, m_bench.manager->error());
    }

    json dump() override
    {
        json image;
        // A card that is neither DESFire nor Ultralight leaves image null, so two such dumps
        // compare equal.
        m_bench.sim->inspect([&] {
            if (auto df = std::dynamic_pointer_cast<SimDESFire>(m_card))
                image = SimDESFireImage::dump(*df);
            else if (auto ul = std::dynamic_pointer_cast<SimUltralight>(m_card))
                image = SimUltralightImage::dump(*ul);
        });
        return image;
    }

private:
    std::string enter()
    {
        const size_t from = m_bench.rec.size();
        m_bench.sim->putCard(m_card);
        // The card counts as entered once the manager emits "state 3" after the put.
        if (m_bench.rec.waitFor("state 3", WaitMs, from) < 0)
            return "the card was not found";
        // Remembered for putBack, which searches for the card's removal from here.
        m_entered = m_bench.rec.size();
        return "";
    }

    json m_row;
    std::unique_ptr<CryptoCli::TempDir> m_keyDir;
    Twn4SimScenario m_scenario;
    rfidtest::SimManagerBench m_bench;
    std::shared_ptr<SimCard> m_card;
    size_t m_entered = 0;
};

class BinaryTearBench : public TearBench
{
public:
    explicit BinaryTearBench(const json& row) : m_run(row) {}

    std::string start() override
    {
        const std::string why = m_run.start();
        if (!why.empty())
            return why;
        // Reads off autoread and asks for 10 usage and 10 top-up logs.
        const json r = m_run.call("enable", {{"autoread", false}, {"usageLogs", 10}, {"topupLogs", 10}});
        return r.value("completed", false) ? "" : "enable: " + r.dump();
    }

    std::string fresh(const std::string& name) override
    {
        // A card with the same UID put back at once can look to the reader
        // as if it never left (an Ultralight answers the same): it leaves
        // first, and the manager sees it go.
        if (m_inField) {
            // Old "card/removed" messages are drained first, so the wait below sees only this
            // removal, for up to 60 s.
            m_run.drain("card/removed");
            if (!m_run.remove(m_name))
                return "twn4-sim did not remove " + m_name;
            if (m_run.watch().next(m_run.base() + "/card/removed", 60000).topic.empty())
                return "the card " + m_name + " did not leave the field";
            m_inField = false;
        }
        m_name = name;
        m_uid = m_run.row()[name]["uid"].get<std::string>();
        // The control answer must start with "OK".
        if (m_run.node().control("renew " + name).rfind("OK", 0) != 0)
            return "twn4-sim did not renew " + name;
        m_run.drain("card/removed");
        m_inField = m_run.put(name, m_uid);
        return m_inField ? "" : "no card/found for " + name;
    }

    void tear(int skip, TearMode mode) override
    {
        // For example skip 3 in Half mode sends "tear 1 skip=3 kept=2"; Run appends " ran=1", Lost
        // nothing.
        m_run.node().control("tear 1 skip=" + std::to_string(skip) +
                             (mode == TearMode::Run    ? " ran=1"
                              : mode == TearMode::Half ? " kept=" + std::to_string(HalfWrittenBytes)
                                                       : ""));
    }

    void tearOff() override { m_run.node().control("tear off"); }

    std::string putBack() override
    {
        // Cleared before waiting, so after a failed wait the next fresh does not try to remove a
        // card the binary no longer holds.
        m_inField = false;
        if (m_run.watch().next(m_run.base() + "/card/removed", 60000).topic.empty())
            return "the torn card did not leave the field";
        m_inField = m_run.put(m_name, m_uid);
        return m_inField ? "" : "the torn card was not found again";
    }

    json read(const json& payload) override { return orFailure(m_run.call("card/read", payload)); }
    json write(const json& payload) override { return orFailure(m_run.call("card/write", payload)); }
    json create(const json& payload) override { return orFailure(m_run.call("card/create", payload)); }
    json dump() override { return m_run.dump(m_name); }

private:
    static json orFailure(const json& answer)
    {
        // A non-object answer, such as no reply at all, becomes a failure with code -1 and "no
        // answer".
        if (answer.is_object())
            return answer;
        return {{"completed", false}, {"error", {{"code", -1}, {"what", "no answer"}}}};
    }

    TemplateRun m_run;
    std::string m_name;
    std::string m_uid;
    bool m_inField = false;
};

bool completed(const json& answer)
{
    return answer.value("completed", false) == true;
}

std::string failure(const json& answer)
{
    const json error = answer.value("error", json::object());
    // For example code 5 with what "bad key" gives "5 bad key"; an answer without error gives "0
    // ".
    return std::to_string(error.value("code", 0)) + " " + error.value("what", std::string());
}

// The first difference between two images, for the report.
std::string firstDifference(const json& want, const json& got)
{
    const json diff = json::diff(want, got);
    if (diff.empty())
        return "";
    // Only the first JSON Patch operation is shown, cut to 300 characters plus "...".
    std::string text = diff[0].dump();
    if (text.size() > 300)
        text = text.substr(0, 300) + "...";
    return text;
}

// The sections (the first part of each key path) in which two reads differ.
std::string sectionsChanged(const json& a, const json& b)
{
    std::vector<std::string> sections;
    for (const json& d : json::diff(a, b)) {
        const std::string path = d.value("path", std::string());
        // Takes the first pointer segment: "/sales/3/amount" gives "sales". When there is no
        // second '/', npos - 1 is still huge, so "/sales" also gives "sales".
        const std::string section = path.substr(1, path.find('/', 1) - 1);
        if (std::find(sections.begin(), sections.end(), section) == sections.end())
            sections.push_back(section);
    }
    std::string text;
    for (const std::string& section : sections)
        text += (text.empty() ? "" : " ") + section;
    return text;
}

// Why the read now breaks the flag's rule ("" when it keeps it): its section,
// the flag aside, is neither the old nor the new one, and the flag is not
// false.
std::string unflagged(const TearFlag& f, const json& oldData, const json& newData, const json& now)
{
    auto section = [&](const json& data) {
        json s = data.value(f.section, json::object());
        // The flag itself is left out, so a section that matches except for its flag still counts
        // as old or new.
        s.erase(f.flag);
        return s;
    };
    const json at = section(now);
    if (at == section(oldData) || at == section(newData))
        return "";
    const json flag = now.value(f.section, json::object()).value(f.flag, json());
    // Only a flag exactly false keeps the rule; a missing flag reads as null and breaks it.
    if (flag == false)
        return "";
    return std::string(f.section) + " neither old nor new with " + f.section + "/" + f.flag + " " + flag.dump();
}

// The paths at which a mixed read differs from the new data, each marked
// "(old)" where it holds the old value: what a tear left unwritten.
std::string mixOf(const json& oldData, const json& newData, const json& now)
{
    std::string text;
    for (const json& d : json::diff(newData, now)) {
        const std::string path = d.value("path", std::string());
        const json::json_pointer at(path);
        // A path is "(old)" only when both reads hold it and the values agree; a path removed or
        // added is shown bare.
        const bool old = oldData.contains(at) && now.contains(at) && oldData.at(at) == now.at(at);
        text += (text.empty() ? "" : " ") + path + (old ? " (old)" : "");
        // The text stops growing once it passes 400 characters.
        if (text.size() > 400) {
            text += " ...";
            break;
        }
    }
    return text;
}

// One tear point's setting: the row's card and operation payloads.
struct Setup {
    // A reference: a Setup must not outlive the row it was made from.
    const json& row;
    std::string name;
    std::string cardName; // the card the operation runs on
    std::string uid;
    json readPayload;
    json createPayload;
};

Setup setupOf(const json& row)
{
    Setup s{row, row["template"].get<std::string>(), "card", "", json::object(), json::object()};
    const bool hasImage = row["card"].contains("image");
    // Rows whose "card" has an image write that card; the others write a ticket created on the
    // "blank" card.
    s.cardName = hasImage ? "card" : "blank";
    s.uid = row[s.cardName]["uid"].get<std::string>();
    // Both log counts default to 10; "template" is sent only for rows marked "named", so other
    // rows read with the default template.
    s.readPayload = {{"usageLogs", row.value("usageLogs", 10)}, {"topupLogs", row.value("topupLogs", 10)}};
    if (row.value("named", false))
        s.readPayload["template"] = s.name;
    if (row.contains("create")) {
        s.createPayload = row["create"].value("payload", json::object());
        s.createPayload["template"] = s.name;
    }
    return s;
}

// The card to write, read as a host reads a card it finds before it writes:
// the row's card, or the ticket create makes on the blank.
std::string prepareWrite(TearBench& bench, const Setup& s)
{
    std::string why = bench.fresh(s.cardName);
    if (!why.empty())
        return why;
    // A blank card is created first, so the write goes to a ticket and not to an empty card.
    if (s.cardName == "blank") {
        const json c = bench.create(s.createPayload);
        if (!completed(c))
            return "create before the write: " + failure(c);
    }
    const json r = bench.read(s.readPayload);
    return completed(r) ? "" : "the card does not read: " + failure(r);
}

// The operation on the card prepare gives, torn at frame: true with the card
// back in the field; false when the operation ran through (the frames
// counted) or the sweep cannot go on (the error set).
bool tearAt(TearBench& bench, int frame, TearMode mode, const std::function<std::string()>& prepare,
            const std::function<json()>& operation, TearSweep& out)
{
    if ((out.error = prepare()) != "")
        return false;
    // Skipping frame - 1 frames makes the frame-th card frame the torn one.
    bench.tear(frame - 1, mode);
    const json r = operation();
    // The fault was armed past the operation's last frame, so the operation ran through. Disarms
    // it and records frame - 1 as the count of frames, which ends the sweep.
    if (completed(r)) {
        bench.tearOff();
        out.frames = frame - 1;
        return false;
    }
    // The error keeps the torn operation's own failure beside the frame that broke the sweep.
    if ((out.error = bench.putBack()) != "") {
        out.error = "at frame " + std::to_string(frame) + ": " + out.error + " (" + failure(r) + ")";
        return false;
    }
    return true;
}

TearSweep sweepWrite(TearBench& bench, const Setup& s, TearMode mode, int firstFrame, int lastFrame)
{
    TearSweep out;
    const json& row = s.row;
    // Null when the template has no write allowance; then a mixed read is never checked against
    // flags.
    const TearAllowance* allowance = tearAllowance(s.name, TearOp::Write);
    auto readData = [&](json& data) {
        const json r = bench.read(s.readPayload);
        if (completed(r))
            data = r["data"]["data"];
        return r;
    };
    auto writePayload = [&](const json& data) {
        json p = {{"data", acceptance::changed(data, row.value("tornSend", json::object()))}, {"uid", s.uid}};
        if (row.value("named", false))
            p["template"] = s.name;
        return p;
    };

    // The untorn write: the old data, the map sent and what the card then holds.
    if ((out.error = prepareWrite(bench, s)) != "")
        return out;
    // x holds the card's data before the write and y after the untorn write; every tear is judged
    // against the two.
    json x, y;
    json r = readData(x);
    if (!completed(r)) {
        out.error = "the card does not read: " + failure(r);
        return out;
    }
    // The row's change of every section its template writes, else its torn
    // write, else its changed write; "golden" (the write of the golden
    // data) where the row names golden data.
    const json change = row.contains("tornEvery") ? row["tornEvery"]
                        : row.contains("torn")    ? row["torn"]
                                                  : row.value("write", json::object());
    json sent;
    // "golden" takes the golden file, then inline goldenData. Without either, the row's "write" is
    // applied to the old data.
    if (change.value("golden", false) && row.contains("golden"))
        sent = goldenAsAnswer(loadTestJson(row["golden"].get<std::string>()));
    else if (change.value("golden", false) && row.contains("goldenData"))
        sent = row["goldenData"];
    else
        sent = changed(x, change.value("golden", false) ? row.value("write", json::object()) : change);
    // A write that leaves the data as it was could not tell "old" from "new", so the sweep refuses
    // it.
    if (sameTorn(row, x, sent)) {
        out.error = "the write changes nothing";
        return out;
    }
    r = bench.write(writePayload(sent));
    if (!completed(r)) {
        out.error = "the untorn write fails: " + failure(r);
        return out;
    }
    r = readData(y);
    if (!completed(r)) {
        out.error = "the written card does not read: " + failure(r);
        return out;
    }
    out.changes = sectionsChanged(withoutDerived(row, x), withoutDerived(row, y));
    // A read map can hide what a repair left out (a key still the factory
    // key): where the row asks, the repaired card is the untorn write's image.
    const bool sameImage = row.value("tornImage", false);
    // Without tornImage, written and every later image stay null and the image check always
    // passes.
    const json written = sameImage ? bench.dump() : json();

    // lastFrame 0 sets no bound; the loop then ends only when tearAt returns false.
    for (int frame = firstFrame; lastFrame == 0 || frame <= lastFrame; ++frame) {
        if (!tearAt(
                bench, frame, mode, [&] { return prepareWrite(bench, s); },
                [&] { return bench.write(writePayload(sent)); }, out))
            break;
        TearPoint p;
        p.frame = frame;
        p.mode = mode;
        json now;
        r = readData(now);
        if (!completed(r))
            p.read = "unreadable";
        else
            p.read = sameTorn(row, now, x) ? "old" : sameTorn(row, now, y) ? "new" : "mixed";
        p.outcome = p.read == "old"   ? TearOutcome::Old
                    : p.read == "new" ? TearOutcome::New
                    : p.read == "mixed" ? TearOutcome::Mixed
                                        : TearOutcome::Unreadable;
        if (p.read == "unreadable")
            p.detail = "read: " + failure(r);
        else if (p.read == "mixed")
            p.detail = "not new: " + mixOf(withoutDerived(row, x), withoutDerived(row, y), withoutDerived(row, now));
        if (p.read == "mixed" && allowance) {
            for (const TearFlag& f : allowance->flags) {
                // Every flag rule the read breaks is appended, and any one makes the point
                // Unflagged.
                if (const std::string why = unflagged(f, x, y, now); !why.empty()) {
                    p.outcome = TearOutcome::Unflagged;
                    p.detail += "; " + why;
                }
            }
        }
        // The next write of the same map.
        r = bench.write(writePayload(sent));
        if (!completed(r)) {
            p.outcome = TearOutcome::Bricked;
            p.detail += (p.detail.empty() ? "" : "; ") + std::string("write again: ") + failure(r);
        } else {
            json again;
            r = readData(again);
            // A second write that succeeds but leaves data other than y, or an image other than
            // the untorn one, also counts as Bricked.
            if (!completed(r) || !sameTorn(row, again, y)) {
                p.outcome = TearOutcome::Bricked;
                p.detail += (p.detail.empty() ? "" : "; ") + std::string("after the write again: ") +
                            (completed(r) ? firstDifference(withoutDerived(row, y), withoutDerived(row, again))
                                          : failure(r));
            } else if (const json image = sameImage ? bench.dump() : json(); image != written) {
                p.outcome = TearOutcome::Bricked;
                p.detail += (p.detail.empty() ? "" : "; ") +
                            std::string("the card after the write again differs from an untorn write's: ") +
                            firstDifference(written, image);
            }
        }
        out.points.push_back(p);
    }
    return out;
}

TearSweep sweepCreate(TearBench& bench, const Setup& s, TearMode mode, int firstFrame, int lastFrame)
{
    TearSweep out;
    // readBack defaults to true; a row sets it false to judge a create by its image alone.
    const bool readBack = s.row["create"].value("readBack", true);
    // The card an untorn create makes.
    if ((out.error = bench.fresh("blank")) != "")
        return out;
    json r = bench.create(s.createPayload);
    if (!completed(r)) {
        out.error = "the untorn create fails: " + failure(r);
        return out;
    }
    // The image of an untorn create; every torn create is compared with it.
    const json made = bench.dump();
    json madeData;
    if (readBack) {
        r = bench.read(s.readPayload);
        if (!completed(r)) {
            out.error = "the created card does not read: " + failure(r);
            return out;
        }
        madeData = withoutDerived(s.row, r["data"]["data"]);
    }

    for (int frame = firstFrame; lastFrame == 0 || frame <= lastFrame; ++frame) {
        if (!tearAt(
                bench, frame, mode, [&] { return bench.fresh("blank"); },
                [&] { return bench.create(s.createPayload); }, out))
            break;
        TearPoint p;
        p.frame = frame;
        p.mode = mode;
        // A host reads what it finds before it creates.
        r = bench.read(s.readPayload);
        // "new" needs readBack and the same data as the untorn create; any other successful read
        // is "reads".
        p.read = completed(r) ? (readBack && withoutDerived(s.row, r["data"]["data"]) == madeData ? "new" : "reads")
                              : "unreadable";
        // A tear that still left the full created image needs no second create.
        if (bench.dump() == made) {
            p.outcome = TearOutcome::New;
            out.points.push_back(p);
            continue;
        }
        r = bench.create(s.createPayload);
        if (!completed(r)) {
            p.outcome = TearOutcome::Bricked;
            p.detail = "create again: " + failure(r);
        } else if (const json image = bench.dump(); image != made) {
            p.outcome = TearOutcome::Unfinished;
            p.detail = "the card differs from a created one: " + firstDifference(made, image);
        } else if (readBack) {
            r = bench.read(s.readPayload);
            const bool same = completed(r) && withoutDerived(s.row, r["data"]["data"]) == madeData;
            p.outcome = same ? TearOutcome::Recreated : TearOutcome::Unfinished;
            if (!same)
                p.detail = "the created card reads otherwise: " + (completed(r) ? r["data"]["data"].dump() : failure(r));
        } else {
            p.outcome = TearOutcome::Recreated;
        }
        out.points.push_back(p);
    }
    return out;
}

} // namespace

const char* tearOpName(TearOp op)
{
    return op == TearOp::Write ? "write" : "create";
}

const char* tearModeName(TearMode mode)
{
    // Any mode other than Lost and Run is named "half".
    return mode == TearMode::Lost ? "lost" : mode == TearMode::Run ? "run" : "half";
}

const char* tearOutcomeName(TearOutcome outcome)
{
    switch (outcome) {
    case TearOutcome::Old:
        return "old";
    case TearOutcome::New:
        return "new";
    case TearOutcome::Mixed:
        return "mixed";
    case TearOutcome::Unreadable:
        return "unreadable";
    case TearOutcome::Recreated:
        return "recreated";
    case TearOutcome::Unfinished:
        // Three outcomes are spelled in capitals in the report.
        return "UNFINISHED";
    case TearOutcome::Bricked:
        return "BRICKED";
    case TearOutcome::Unflagged:
        return "UNFLAGGED";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

std::unique_ptr<TearBench> makeSimTearBench(const json& row)
{
    return std::make_unique<SimTearBench>(row);
}

std::unique_ptr<TearBench> makeBinaryTearBench(const json& row)
{
    return std::make_unique<BinaryTearBench>(row);
}

std::vector<std::string> rowNames()
{
    std::vector<std::string> out;
    const std::string dir = std::string(VARNEL_SOURCE_DIR) + "/tests/acceptance/templates";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            // The size check skips a file named just ".json"; names are sorted, and a missing
            // directory gives an empty list.
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
                out.push_back(name.substr(0, name.size() - 5));
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool hasTearOp(const json& row, TearOp op)
{
    if (op == TearOp::Create)
        return row.contains("create") && !row["create"].contains("refused") && row.contains("blank");
    return row.contains("torn") || row.contains("write");
}

TearSweep sweepTears(TearBench& bench, const json& row, TearOp op, TearMode mode, int firstFrame, int lastFrame)
{
    const Setup s = setupOf(row);
    TearSweep out = op == TearOp::Write ? sweepWrite(bench, s, mode, firstFrame, lastFrame)
                                        : sweepCreate(bench, s, mode, firstFrame, lastFrame);
    // A sweep bounded by lastFrame never ran through, so its count falls back to the last frame it
    // tore.
    if (out.error.empty() && out.frames == 0 && !out.points.empty())
        out.frames = out.points.back().frame;
    return out;
}

namespace {

// "old 1-3 7, new 4-6" from the points in frame order.
std::string ranges(const TearSweep& sweep)
{
    if (!sweep.error.empty())
        return "sweep failed: " + sweep.error;
    // Outcomes are kept in order of first appearance, each with its frames in sweep order.
    std::vector<std::pair<TearOutcome, std::vector<int>>> by;
    for (const TearPoint& p : sweep.points) {
        auto it = std::find_if(by.begin(), by.end(), [&](const auto& e) { return e.first == p.outcome; });
        if (it == by.end())
            by.push_back({p.outcome, {p.frame}});
        else
            it->second.push_back(p.frame);
    }
    std::ostringstream out;
    for (size_t i = 0; i < by.size(); ++i) {
        out << (i ? ", " : "") << tearOutcomeName(by[i].first);
        const std::vector<int>& f = by[i].second;
        for (size_t j = 0; j < f.size();) {
            size_t k = j;
            // Runs of consecutive frames collapse: frames 1, 2, 3, 7 under old give "old 1-3 7".
            while (k + 1 < f.size() && f[k + 1] == f[k] + 1)
                ++k;
            out << " " << f[j];
            if (k > j)
                out << "-" << f[k];
            j = k + 1;
        }
    }
    return out.str();
}

} // namespace

std::string tearSummary(const std::string& name, TearOp op, const std::vector<TearSweep>& byMode)
{
    int frames = 0;
    for (const TearSweep& s : byMode)
        frames = std::max(frames, s.frames);
    std::ostringstream out;
    // A table row: "| name | write | 12 |", then one cell for each mode's ranges.
    out << "| " << name << " | " << tearOpName(op) << " | " << frames << " |";
    for (const TearSweep& s : byMode)
        out << " " << ranges(s) << " |";
    return out.str();
}

std::vector<std::string> outsideTable(const TearAllowance* allowance, const TearSweep& sweep)
{
    std::vector<std::string> out;
    for (const TearPoint& p : sweep.points)
        if (!allowance || !allowance->allowed.count(p.outcome))
            out.push_back("frame " + std::to_string(p.frame) + ": " + tearOutcomeName(p.outcome));
    return out;
}

} // namespace acceptance
