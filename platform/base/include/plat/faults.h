// Fault injection. Every platform call that can fail passes a named fault point; a test arms a
// point to make the n-th call from now (optionally only calls whose qualifier contains a given
// text: a registry path, a pool tag) fail with a chosen status. Unarmed points cost one atomic load.
#pragma once

#include "ntdef.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace plat
{

class Faults
{
  public:
    struct Arming
    {
        std::string point; // e.g. "ExAllocatePoolWithTag", "WdfCollectionCreate"
        uint64_t nth = 1;  // 1 = the next matching call
        NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
        std::string qualifier; // case-insensitive substring of the call's qualifier; empty matches all
        bool sticky = false;   // keep failing every matching call from the n-th on
        // Also armed, with the calls still to come, in every process this one starts from now on
        // (and in theirs): a program run as a process fails as the test asked.
        bool inherited = false;
    };

    static void arm(Arming arming);
    static void arm(std::string point, uint64_t nth, NTSTATUS status, std::string qualifier = {});
    static void clear();
    // True while some armed fault has not fired yet.
    static bool pending();
    // How many armed faults have fired since the last clear().
    static uint64_t fired();

    // True while anything is armed: a fault point whose qualifier costs something to build asks
    // this first.
    static bool anyArmed()
    {
        return armed_.load(std::memory_order_acquire);
    }

    // Called by the platform at each fault point: the status to fail with, or STATUS_SUCCESS. Inline,
    // as request paths pass several points: with nothing armed a point is the one load.
    static NTSTATUS hit(std::string_view point, std::string_view qualifier = {})
    {
        return anyArmed() ? hitArmed(point, qualifier) : STATUS_SUCCESS;
    }

    // The inherited armings that have not fired, as the value of kInheritVariable for a child
    // process ("" when there are none). A process arms what that variable holds as it starts.
    static std::string inheritedText();
    // Arms what such a text holds; false (nothing armed) when it does not parse.
    static bool armFromText(std::string_view text);
    static constexpr const char *kInheritVariable = "PELMORA_FAULTS";

    // Armed with this status, a point cuts the machine's power instead of failing: the host of the
    // machine named by PELMORA_MACHINE and every program of that machine end at once, this process
    // last, as they stand (see cutMachinePower in machine_programs.h).
    static constexpr NTSTATUS kPowerCut = static_cast<NTSTATUS>(0xE0000C07);

  private:
    static NTSTATUS hitArmed(std::string_view point, std::string_view qualifier);
    static std::atomic<bool> armed_;
};

// Clears every arming when the test's scope ends.
struct ScopedFaults
{
    ScopedFaults()
    {
        Faults::clear();
    }
    ~ScopedFaults()
    {
        Faults::clear();
    }
};

} // namespace plat
