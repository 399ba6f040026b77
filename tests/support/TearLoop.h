#pragma once
// An operation torn at each of its card frames in turn: the tears to try,
// the fault that makes each, and the card frames an untorn run takes.
//
//   const int frames = cardFramesOf(driver, [&] { reader->write(map); });  // on a copy of the card
//   forEachTear(frames, [&](const Tear& tear) {
//       ... a fresh copy of the card and a reader, read it ...
//       driver->injectFault(tearFault(tear));
//       ... the operation fails; put the card back, read, do it again ...
//   });

#include "sim/SimDriver.h"

#include <functional>
#include <string>

namespace tearsweep {

// The card leaves the field during the operation's frame-th card frame
// (from 1), with the frame's data written to the card memory or not.
struct Tear {
    int frame = 1;
    bool lands = false;

    // "frame 3, landed" / "frame 3, lost", for SCOPED_TRACE.
    std::string name() const;
};

// The contactless frames in the driver's trace.
int cardFrames(const SimDriver& driver);

// The contactless frames that run takes on driver (the trace is cleared
// first and after).
int cardFramesOf(SimDriver& driver, const std::function<void()>& run);

// A one-shot fault for the tear, counted from the next contactless frame.
SimFault tearFault(const Tear& tear);

// Calls run once for each frame from 1 to frames, the torn frame lost and
// landed, under a SCOPED_TRACE naming the tear. Stops at the first tear
// whose run records a fatal failure.
void forEachTear(int frames, const std::function<void(const Tear&)>& run);

} // namespace tearsweep
