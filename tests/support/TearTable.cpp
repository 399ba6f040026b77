// What a card pulled away mid-write may leave, per template and operation:
// the README table "A card pulled away mid-write" in code. A write is swept
// with the row's "tornEvery" change (every section the template writes),
// each create on the blank card; every tear point of every mode (lost, run,
// half-written) must give one of the entry's outcomes.

#include "support/TearSweep.h"

namespace acceptance {

namespace {

const std::set<TearOutcome> OldOrNew = {TearOutcome::Old, TearOutcome::New};
// Part of the write lands before the rest (standard data files written at
// once, pages written one by one): the read shows it until the next write
// of the same map.
const std::set<TearOutcome> OldNewOrMixed = {TearOutcome::Old, TearOutcome::New, TearOutcome::Mixed};
// One record under one MAC or seal: part of it written, the read fails
// until the next write of the same map.
const std::set<TearOutcome> OldNewOrUnreadable = {TearOutcome::Old, TearOutcome::New, TearOutcome::Unreadable};
const std::set<TearOutcome> Recreatable = {TearOutcome::New, TearOutcome::Recreated};

} // namespace

const std::vector<TearAllowance>& tearTable()
{
    static const std::vector<TearAllowance> table = {
        // Backup, value and record files of one transaction.
        {"DunmarDES", TearOp::Write, OldOrNew},
        {"RuvDES", TearOp::Write, OldOrNew},
        {"TiraDESv1", TearOp::Write, OldOrNew},
        {"Vek", TearOp::Write, OldOrNew, 2},
        {"Vek", TearOp::Create, Recreatable},
        // Standard data files (profiles; state, information, passes, token,
        // serial number; card information and block files, log entry) are
        // written at once, the value, backup and record files at the commit.
        {"Pelix", TearOp::Write, OldNewOrMixed},
        {"PelixFac", TearOp::Write, OldNewOrMixed},
        {"PexoDESv1", TearOp::Write, OldNewOrMixed},
        {"PexoDESv2", TearOp::Write, OldNewOrMixed},
        {"PexoDESv2", TearOp::Create, Recreatable, 3},
        {"PexoDESv3", TearOp::Write, OldNewOrMixed},
        {"PexoDESv3", TearOp::Create, Recreatable, 3},
        {"PexoDESv4", TearOp::Write, OldNewOrMixed, 2},
        {"PexoDESv4", TearOp::Create, Recreatable, 3},
        {"PexoABT", TearOp::Write, OldNewOrMixed},
        {"PexoABT", TearOp::Create, Recreatable, 2},
        {"Quamv1", TearOp::Write, OldNewOrMixed},
        {"Quamv1", TearOp::Create, Recreatable, 1},
        {"KeltoDESv1", TearOp::Create, Recreatable, 2},
        // Tickets. The Dunmar pages, the PexoLUC record and the Ruv sealed
        // record have one MAC or seal over pages written one by one.
        {"DunmarLUC", TearOp::Write, OldNewOrUnreadable},
        {"DunmarLUC", TearOp::Create, Recreatable, 3},
        {"DunmarLUCv2", TearOp::Write, OldNewOrUnreadable},
        {"DunmarLUCv2", TearOp::Create, Recreatable, 3},
        {"PexoLUC", TearOp::Write, OldNewOrUnreadable},
        {"PexoLUC", TearOp::Create, Recreatable, 2},
        {"RuvLUC", TearOp::Write, OldNewOrUnreadable, 2},
        {"RuvLUC", TearOp::Create, Recreatable, 3},
        // The static pages have one copy, written after the inactive layout
        // copy and before the selector.
        {"PexoLUCv2", TearOp::Write, OldNewOrMixed},
        {"PexoLUCv2", TearOp::Create, Recreatable, 3},
        // One copy of each block, written page by page; the trip block's
        // check byte tells the host when the trip fields are torn.
        {"TiraLUCv1", TearOp::Write, OldNewOrMixed, 2, {{"transOD", "bccODresult"}}},
        {"TiraLUCv1", TearOp::Create, Recreatable},
    };
    return table;
}

const TearAllowance* tearAllowance(const std::string& name, TearOp op)
{
    for (const TearAllowance& a : tearTable())
        if (name == a.name && a.op == op)
            return &a;
    return nullptr;
}

} // namespace acceptance
