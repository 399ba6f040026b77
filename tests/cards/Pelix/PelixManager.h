#pragma once
// The card manager with the Pelix SAM in slot 0 (or none) and the Pelix
// applications in the table of card types.

#include "cards/Pelix/PelixBench.h"
#include "support/CardManagerBench.h"

namespace PelixTest {

struct PelixManager : CardManagerBench {
    std::shared_ptr<Sim::MifareSamModel> model;

    explicit PelixManager(bool withSam, std::shared_ptr<Sim::MifareSamModel> sam = pelixSamModel())
        : CardManagerBench(withSam ? sam : nullptr,
                           {{0xF0EEF0, "Pelix"}, {0xF1EEF0, "PelixAcc"}, {0xF2EEF0, "PelixFac"}}),
          model(sam)
    {
    }

    ::testing::AssertionResult present(const json& image) { return CardManagerBench::present(image, {model, nullptr}); }
};

} // namespace PelixTest
