#pragma once
// A card pulled out of the field at each frame of a template's write or
// create in turn. Every tear point starts from the same card (the template's
// row in tests/acceptance/templates/), tears the operation at its kth card
// frame, puts the card back, reads it, and then runs the same operation again
// untorn. Each point gets one outcome:
//
//   write   old         the card reads as before the write
//           new         the card reads as the written data
//           mixed       the card reads as neither, and the next write of the
//                       same map repairs it
//           unreadable  the read fails, and the next write repairs it
//           BRICKED     the next write fails, or leaves a card that does not
//                       read as the written data (with the row's "tornImage":
//                       whose image, keys and files, differs from the one an
//                       untorn write leaves)
//   create  new         the torn create had finished: the card equals the
//                       card an untorn create makes
//           recreated   the next create completes that card
//           UNFINISHED  the next create answers success over a card that
//                       differs from the card an untorn create makes
//           BRICKED     the next create fails
//
// The torn frame either never completes on the card (power lost while the
// card handles it: a DESFire command is not run, a plain data write keeps
// the bytes that reached it) or runs to its end with only the answer lost.
// The sweep runs over a TearBench: the card manager in process over
// SimDriver (SimTearBench), or the built varnel, twn4-sim and a broker
// (BinaryTearBench, for scripts/tear-sweep).

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace acceptance {

using json = nlohmann::json;

enum class TearOp { Write, Create };
enum class TearOutcome { Old, New, Mixed, Unreadable, Recreated, Unfinished, Bricked };

const char* tearOpName(TearOp op);
const char* tearOutcomeName(TearOutcome outcome);

// The card under test and the host's three operations. Answers have the
// form the MQTT service gives: {"completed", "data": {"template", "uid",
// "data"}} or {"completed": false, "error": {"code", "what"}}.
class TearBench
{
public:
    virtual ~TearBench() = default;
    // "" once the host can use the bench, else why not.
    virtual std::string start() = 0;
    // The named card of the row ("card" or "blank") as the row gives it, in
    // the field and found; "" or why not.
    virtual std::string fresh(const std::string& card) = 0;
    // The next operation loses the card at its (skip + 1)th card frame; ran:
    // the frame runs on the card, only its answer is lost.
    virtual void tear(int skip, bool ran) = 0;
    // Drops a tear no frame reached.
    virtual void tearOff() = 0;
    // The card the last operation lost back in the field and found; "" or
    // why not.
    virtual std::string putBack() = 0;
    virtual json read(const json& payload) = 0;
    virtual json write(const json& payload) = 0;
    virtual json create(const json& payload) = 0;
    // The card's image now (DESFire or Ultralight image form).
    virtual json dump() = 0;
};

// The card manager in this process over SimDriver, with the row's SAMs and
// "rfid" settings.
std::unique_ptr<TearBench> makeSimTearBench(const json& row);
// The built varnel (-v), twn4-sim and a private mosquitto.
std::unique_ptr<TearBench> makeBinaryTearBench(const json& row);

struct TearPoint {
    int frame = 0;      // 1: the operation's first card frame
    bool ran = false;   // the torn frame ran on the card
    std::string read;   // the read after the tear: old, new, mixed, unreadable
    TearOutcome outcome = TearOutcome::Old;
    std::string detail; // why, for the outcomes that fail a row
};

struct TearSweep {
    std::string error; // the sweep itself could not run
    int frames = 0;    // card frames of the untorn operation
    std::vector<TearPoint> points;
};

// Whether the row has the operation to sweep (a create the row refuses, or
// a row without a write, has none).
bool hasTearOp(const json& row, TearOp op);

// Every tear point of the operation, with the torn frame lost (ran false) or
// run to its end (ran true). firstFrame and lastFrame (1-based, 0: to the
// end) bound the points swept, to split a long sweep into parts.
TearSweep sweepTears(TearBench& bench, const json& row, TearOp op, bool ran, int firstFrame = 1,
                     int lastFrame = 0);

// One line per outcome: "PexoDESv2 create  48 frames  lost: recreated 1-16 33-48, BRICKED 17-32".
std::string tearSummary(const std::string& name, TearOp op, const TearSweep& lost, const TearSweep& ran);

} // namespace acceptance
