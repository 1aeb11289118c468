// A 32-bit program that loads PelmoraAgnt.dll (its path is the first argument), binds its four
// functions by ordinal, and runs commands, one per line, answering one line each:
//   layout                         the size and offsets of the records it shares with the driver
//   get                            "<result> <ulEnable> <ulCacheSts> <ulPhyMemSizeMB>
//                                   <ulRecommentedL1SizeMB> <ulCacheCapaMB> <ulListNum> <list x 6>"
//   set <enable> <capa> | notify | init     the result
//   <get|set|notify|init> bad-version | bad-signature    the result for such a record
#include "pelmora_agnt.h"
#include "public.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

namespace
{

// The calling convention is part of the type: in a 32-bit build the callee cleans the stack, and a
// plain function pointer would leave it unbalanced.
typedef ULONG(PEL_AGNT_CALL *AgentFunction)(PPEL_CACHE_INFO);

// Checks the name as well as the number, so a renumbered table ends the probe with code 3 instead
// of calling the wrong function.
AgentFunction bind(const PEL_ORDINAL_EXPORT *table, WORD ordinal, const char *name)
{
    const PEL_ORDINAL_EXPORT *entry = PelFindOrdinal(table, ordinal);
    if (!entry || std::strcmp(entry->Name, name) != 0)
    {
        std::fprintf(stderr, "ordinal %u is not %s\n", ordinal, name);
        ::_exit(3);
    }
    return reinterpret_cast<AgentFunction>(entry->Address);
}

PEL_CACHE_INFO record()
{
    PEL_CACHE_INFO info;
    // Each untouched ULONG then prints as 4008636142 (0xEEEEEEEE), which the tests look for.
    std::memset(&info, 0xEE, sizeof(info)); // what the agent does not fill shows
    std::memcpy(&info.ulSigId, PEL_CACHE_INFO_SIGNATURE, 4);
    info.ulVersion = PEL_CACHE_INFO_VERSION;
    return info;
}

std::string fields(ULONG result, const PEL_CACHE_INFO &info)
{
    std::string text = std::to_string(result);
    for (ULONG value : {info.ulEnable, info.ulCacheSts, info.ulPhyMemSizeMB, info.ulRecommentedL1SizeMB,
                        info.ulCacheCapaMB, info.ulListNum})
        text += " " + std::to_string(value);
    // Prints all six slots, including the one beyond ulListNum.
    for (ULONG value : info.ulCapaList)
        text += " " + std::to_string(value);
    return text;
}

} // namespace

// Exit codes tell the failures apart: 1 no library path, 2 library or table not loaded, 3 wrong
// binding, 4 an unexpected fifth ordinal. End of input gives 0.
int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    // RTLD_NOW resolves every symbol at load, so a missing one shows here and not in the middle of
    // a command.
    void *module = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    auto *table =
        module ? static_cast<const PEL_ORDINAL_EXPORT *>(::dlsym(module, PEL_ORDINAL_TABLE_SYMBOL)) : nullptr;
    if (!table)
    {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], ::dlerror());
        return 2;
    }
    AgentFunction initialize = bind(table, 1, "PelmoraAgnt_Initialize");
    AgentFunction get = bind(table, 2, "PelmoraAgnt_GetCacheInfo");
    AgentFunction set = bind(table, 3, "PelmoraAgnt_SetCacheInfo");
    AgentFunction notify = bind(table, 4, "PelmoraAgnt_Notify");
    if (PelFindOrdinal(table, 5))
        return 4;

    std::string line;
    while (std::getline(std::cin, line))
    {
        std::istringstream in(line);
        std::string command, variant;
        in >> command;
        std::string reply;
        // A fresh record per command keeps values of an earlier reply from showing up in a later
        // one.
        PEL_CACHE_INFO info = record();
        if (command == "layout")
        {
            // The first number is the pointer width in bits, which proves that the probe really is
            // 32-bit.
            reply = std::to_string(sizeof(void *) * 8) + " " + std::to_string(sizeof(PEL_CACHE_INFO)) + " " +
                    std::to_string(offsetof(PEL_CACHE_INFO, ulCapaList)) + " " +
                    std::to_string(sizeof(QB_PARAMETER_REQUEST)) + " " +
                    std::to_string(offsetof(QB_PARAMETER_REQUEST, value)) + " " +
                    std::to_string(sizeof(QB_IOCTL_HEADER)) + " " + std::to_string(sizeof(QB_DRIVER_INFO));
        }
        else if (command == "get" || command == "set" || command == "notify" || command == "init")
        {
            AgentFunction function = command == "get"      ? get
                                     : command == "set"    ? set
                                     : command == "notify" ? notify
                                                           : initialize;
            // Remembers the place before the optional word. For "set 1 512" the variant reads "1",
            // matches neither name, and the stream goes back so that 1 and 512 can be read as
            // numbers.
            std::streampos at = in.tellg();
            in >> variant;
            if (variant == "bad-version")
                info.ulVersion = 0x00010000;
            else if (variant == "bad-signature")
                std::memcpy(&info.ulSigId, "PEL_", 4);
            else
            {
                variant.clear();
                // The error state is cleared first because seekg does nothing on a failed stream.
                in.clear();
                in.seekg(at);
            }
            if (command == "set" && variant.empty())
                in >> info.ulEnable >> info.ulCacheCapaMB;
            ULONG result = function(&info);
            // The whole record is printed even when get fails, so that untouched fields can be
            // checked.
            reply = command == "get" ? fields(result, info) : std::to_string(result);
        }
        else
            reply = "unknown " + command;
        // The flush of endl matters: the asking process waits for each answer, and buffered text
        // would leave it waiting.
        std::cout << reply << std::endl;
    }
    return 0;
}
