// A stand-in of the wizard's model for the page tests: the devices, statuses, system check and
// benchmark a test sets up, and what the pages asked of them.
#pragma once

#include "setup_device_setting.h"

#include <string>
#include <vector>

struct StandinDisk
{
    ULONG number;
    std::wstring name;
    ULONG letters; // bit n: drive 'A' + n
    BYTE status;   // SDF_ bits
    ULONG nvcStatus;
    ULONG targetStatus;
    ULONG maxCacheMB;
};

struct StandinModel
{
    std::vector<StandinDisk> disks;
    int checkResult = 0;
    // The benchmark: whether it starts, and whether it reports its end by itself.
    bool benchmarkStarts = false;
    bool benchmarkEnds = true;
    // What the setting's recommendation does: the cache device (disk number, or none) and size,
    // and the checked targets (disk numbers) among the selectable ones.
    ULONG recommendCache = 0xFFFFFFFF;
    ULONG recommendCacheMB = 0;
    std::vector<ULONG> recommendTargets;

    // Counters.
    int loads = 0;
    int checks = 0;
    int terminates = 0;
    int progressDialogs = 0;
    std::vector<ULONG> recommendations;
};

StandinModel &standin();
void resetStandin();
