#pragma once
// A Tira ticket reader over a simulated Ultralight EV1 in the field and the
// Harlo SAM model in slot 0 of the same simulated reader.

#include "cards/TiraLUCv1/CardReader.h"
#include "nfc/ISO14443.h"
#include "nfc/ISO7816.h"
#include "sam/Harlosam.h"
#include "sim/HarloSamModel.h"
#include "sim/SimDriver.h"
#include "sim/SimUltralight.h"

#include "Vastrel/String.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace TiraTest {

using Bytes = std::vector<uint8_t>;
using Model = Sim::HarloSamModel;
using NFC::Harlosam;

// The UID of the bench's ticket.
inline const Bytes& ticketUid()
{
    static const Bytes uid = {0x04, 0x5A, 0x6B, 0x7C, 0x8D, 0x9E, 0x80};
    return uid;
}

// 15 March 2024, the bench's today.
inline Date testToday()
{
    return Date(2024, 3, 15);
}

struct Bench {
    std::shared_ptr<SimDriver> driver = SimDriver::make(2);
    std::shared_ptr<SimUltralightEV1> card;
    std::shared_ptr<Model> model;
    std::shared_ptr<Harlosam> sam;
    std::shared_ptr<NFC::Tag> tag;
    std::shared_ptr<TiraLUCv1::CardReader> reader;

    // withSam false: the reader gets an empty SAM list.
    explicit Bench(bool withSam = true,
                   std::shared_ptr<SimUltralightEV1> c = std::make_shared<SimUltralightEV1>(
                       SimUltralightEV1::MF0UL21, ticketUid()))
        : card(std::move(c))
    {
        std::vector<std::shared_ptr<NFC::SAM>> sams;
        if (withSam) {
            model = Model::make();
            // Every TVALUE encipherment pays its amount out of the SAM.
            model->balances().valueBal = 100000000;
            driver->putSam(0, model);
            auto link = std::make_shared<NFC::ISO7816>(driver, 0);
            Bytes atr;
            link->powerOn(&atr);
            sam = std::make_shared<Harlosam>(link, atr);
            Harlosam::SAMinfo info;
            if (sam->selectFile(info) != Harlosam::Success)
                throw std::runtime_error("the Harlo SAM model was not selected");
            sams.push_back(sam);
        }
        driver->putCard(card);
        newReader(sams);
    }

    // A new reader (an empty page cache) for the card in the field.
    void newReader(const std::vector<std::shared_ptr<NFC::SAM>>& sams)
    {
        int type = 0;
        Bytes uid, ats;
        if (!driver->searchTag(type, uid, ats, 20000))
            throw std::runtime_error("the simulated ticket was not found");
        tag = NFC::Tag::make(std::make_shared<NFC::ISO14443>(driver), static_cast<NFC::Tag::Type>(type), uid, ats);
        reader = std::make_shared<TiraLUCv1::CardReader>(tag, sams);
        reader->setToday(testToday);
        clear();
    }

    // Selects the ticket again, as a ticket that NAKed needs before it answers.
    void select()
    {
        int type = 0;
        Bytes uid, ats;
        if (!driver->searchTag(type, uid, ats, 20000))
            throw std::runtime_error("the simulated ticket was not found");
    }

    void clear()
    {
        driver->clearTrace();
        if (model)
            model->clearFrames();
    }

    // Frames sent to the ticket, without CRC_A.
    std::vector<Bytes> cardCommands() const
    {
        std::vector<Bytes> frames;
        for (Bytes frame : driver->sent(SimFrame::PICC3)) {
            if (frame.size() >= 2)
                frame.resize(frame.size() - 2);
            frames.push_back(frame);
        }
        return frames;
    }

    // What the SAM answered to each command with the instruction: the data
    // of the GET RESPONSE that follows it.
    std::vector<Bytes> samAnswers(uint8_t ins) const
    {
        std::vector<Bytes> out;
        const auto& frames = model->frames();
        for (size_t i = 0; i + 1 < frames.size(); ++i)
            if (frames[i].ins == ins && !frames[i].apdu && frames[i + 1].ins == 0xC0)
                out.push_back(frames[i + 1].reply);
        return out;
    }

    // The SAM frames with the instruction, in order.
    std::vector<Model::Frame> samFrames(uint8_t ins) const
    {
        std::vector<Model::Frame> out;
        for (const auto& f : model->frames())
            if (f.ins == ins && !f.apdu)
                out.push_back(f);
        return out;
    }
};

inline Bytes hex(const std::string& text)
{
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    return String::fromHex(digits);
}

inline Bytes slice(const Bytes& b, size_t at, size_t n)
{
    return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

inline Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every key the encoders need (the values of the hand-built record of the
// codec tests).
inline VariantMap sampleData()
{
    VariantMap d;
    d["issueData/issueCenter"] = 1;
    d["issueData/cardHolder"] = 19;
    d["issueData/issueDate"] = "2024-03-15";
    d["issueData/keyVersion"] = 1;
    d["issueData/mapVersion"] = 2;
    d["issueData/cardStatus"] = 1;
    d["passData/passIndex"] = 5;
    d["passData/timeDevision"] = 2;
    d["passData/startStatus"] = 1;
    d["passData/passType"] = 0;
    d["passData/permittedPeriod"] = 30;
    d["passData/permittedCount"] = 5;
    d["passData/transFlag"] = 1;
    d["passData/discountCode"] = 7;
    d["passData/passArea"] = 120;
    d["passData/productAgencyId"] = 3;
    d["passData/productGroupId"] = 0x42;
    d["passData/productCode"] = 0x99;
    d["passData/purchaseOrStartDate"] = "2024-05-09T13:45:07Z";
    d["transOD/tripStartDate"] = "2024-05-09T13:45:07Z";
    d["transOD/tripStartStationId"] = 0x1234;
    d["transOD/accumCntDay"] = 2;
    d["transOD/accumAmtDay"] = 0x345;
    d["transOD/startStationId"] = 0x0102;
    d["transOD/endStationId"] = 0xA0B0;
    d["value/valueIndex"] = 3;
    d["value/trt"] = 9;
    d["value/accumCntBackup"] = 5;
    d["value/passRemainTrips"] = 0x2AB;
    d["value/permittedZone"] = 0x21;
    d["value/usedAmount"] = 0x2A5;
    d["value/cardBalance"] = 0x2BCDEu;
    d["value/counter"] = 0x123456u;
    d["value/accTopUpCnt"] = 45;
    d["value/airportIn"] = 1;
    d["value/airportOut"] = 0;
    d["topupLog/reloadIndex"] = 4;
    d["topupLog/trt"] = 9;
    d["topupLog/discountProfileCode"] = 0x15;
    d["topupLog/reloadOrPassAmt"] = 0x1F00Au;
    d["topupLog/reloadDateTime"] = "2024-05-09T13:45:07Z";
    d["topupLog/devIDorProdInfo"] = 0xDEADBEEFu;
    return d;
}

} // namespace TiraTest
