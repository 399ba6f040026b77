#pragma once
// A card pulled out of the field at each frame of a template's write or
// create in turn. Every tear point starts from the same card (the template's
// row in tests/acceptance/templates/), tears the operation at its kth card
// frame, puts the card back, reads it, and then runs the same operation again
// untorn. The write is the row's "tornEvery" change (it touches every section
// the template writes), else its "torn" change, else its "write". Each point
// gets one outcome:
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
//           UNFLAGGED   mixed, with a section that is neither old nor new
//                       while the field the table names to tell the host so
//                       (TearFlag) does not
//   create  new         the torn create had finished: the card equals the
//                       card an untorn create makes
//           recreated   the next create completes that card
//           UNFINISHED  the next create answers success over a card that
//                       differs from the card an untorn create makes
//           BRICKED     the next create fails
//
// The torn frame is lost (power lost while the card handles it: a DESFire
// command is not run, a plain data write keeps the bytes that reached it),
// run to its end with only the answer lost, or half-written (power lost
// with only the first 2 bytes of the page or data in memory).
// The sweep runs over a TearBench: the card manager in process over
// SimDriver (SimTearBench), or the built varnel, twn4-sim and a broker
// (BinaryTearBench, for scripts/tear-sweep).

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace acceptance {

using json = nlohmann::json;

enum class TearOp { Write, Create };
enum class TearMode { Lost, Run, Half };
enum class TearOutcome { Old, New, Mixed, Unreadable, Recreated, Unfinished, Bricked, Unflagged };

const TearMode TearModes[] = {TearMode::Lost, TearMode::Run, TearMode::Half};

const char* tearOpName(TearOp op);
// "lost", "run", "half".
const char* tearModeName(TearMode mode);
const char* tearOutcomeName(TearOutcome outcome);

// The field of a section that tells the host the section is not to be used:
// a read whose section (the flag aside) is neither the old nor the new one
// must show the flag false.
struct TearFlag {
    const char* section; // "transOD"
    const char* flag;    // "bccODresult"
};

// What a tear may leave, per template and operation: the table the README's
// "A card pulled away mid-write" states, checked by acceptance_sweep_test
// and scripts/tear-sweep alike. parts: the cases the in-process test splits
// the sweep into.
struct TearAllowance {
    const char* name;
    TearOp op;
    std::set<TearOutcome> allowed;
    int parts = 1;
    std::vector<TearFlag> flags = {};
};
const std::vector<TearAllowance>& tearTable();
// The table's entry, or null when the table has none.
const TearAllowance* tearAllowance(const std::string& name, TearOp op);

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
    // The next operation loses the card at its (skip + 1)th card frame, in
    // the way mode says.
    virtual void tear(int skip, TearMode mode) = 0;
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
    TearMode mode = TearMode::Lost;
    std::string read;   // the read after the tear: old, new, mixed, unreadable
    TearOutcome outcome = TearOutcome::Old;
    std::string detail; // why, for the outcomes that fail a row
};

struct TearSweep {
    std::string error; // the sweep itself could not run
    int frames = 0;    // card frames of the untorn operation
    std::string changes; // write: the sections the untorn write changes ("profile1 profile3")
    std::vector<TearPoint> points;
};

// The templates with a row in tests/acceptance/templates/, sorted.
std::vector<std::string> rowNames();

// Whether the row has the operation to sweep (a create the row refuses, or
// a row without a write, has none).
bool hasTearOp(const json& row, TearOp op);

// Every tear point of the operation, torn in the way mode says. firstFrame and lastFrame (1-based, 0: to the
// end) bound the points swept, to split a long sweep into parts.
TearSweep sweepTears(TearBench& bench, const json& row, TearOp op, TearMode mode, int firstFrame = 1,
                     int lastFrame = 0);

// One table row, a column per mode in TearModes order:
// "| PexoDESv2 | create | 48 | recreated 1-16 33-48, BRICKED 17-32 | ... |".
std::string tearSummary(const std::string& name, TearOp op, const std::vector<TearSweep>& byMode);
// The outcomes of the sweep the allowance does not allow, as "frame 7: mixed"
// lines; all of them when there is no allowance.
std::vector<std::string> outsideTable(const TearAllowance* allowance, const TearSweep& sweep);

} // namespace acceptance
