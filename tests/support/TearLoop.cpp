/*
 * Support for sweeping tears over an operation: counting the contactless frames an untorn run
 * takes, building the one-shot fault for a tear, and looping over every frame, lost and landed.
 */
#include "support/TearLoop.h"

#include <gtest/gtest.h>

namespace tearsweep {

std::string Tear::name() const
{
    return "frame " + std::to_string(frame) + (lands ? ", landed" : ", lost");
}

int cardFrames(const SimDriver& driver)
{
    int frames = 0;
    for (const SimFrame& f : driver.trace())
        frames += f.outgoing && f.slot < 0 && (f.link == SimFrame::PICC3 || f.link == SimFrame::PICC4);
    return frames;
}

int cardFramesOf(SimDriver& driver, const std::function<void()>& run)
{
    driver.clearTrace();
    run();
    const int frames = cardFrames(driver);
    driver.clearTrace();
    return frames;
}

SimFault tearFault(const Tear& tear)
{
    SimFault fault;
    fault.kind = SimFault::TornWrite;
    // Skipping frame - 1 frames puts the fault on the tear's frame: frame 1 skips none.
    fault.skip = tear.frame - 1;
    // A page write keeps at most its 4 bytes.
    fault.keptBytes = tear.lands ? 1 << 16 : 0;
    return fault;
}

void forEachTear(int frames, const std::function<void(const Tear&)>& run)
{
    for (int frame = 1; frame <= frames; ++frame) {
        // Each frame is tried lost first, then landed.
        for (bool lands : {false, true}) {
            const Tear tear{frame, lands};
            SCOPED_TRACE(tear.name());
            run(tear);
            // Stops the whole sweep, not only this frame, once a run records a fatal failure.
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }
}

} // namespace tearsweep
