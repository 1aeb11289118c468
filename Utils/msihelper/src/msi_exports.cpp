// The ordinal table of PelmoraMsiHelper.dll, for the callers that bind its actions by ordinal.
#include "pelmora_msihelper.h"

#include "plat/win32/ordinal_table.h"

// Takes the name text from the function's own identifier, so the two cannot drift apart in the
// table.
#define MSIHELPER_ORDINAL(n, name)                                                                           \
    {                                                                                                        \
        n, #name, reinterpret_cast<PEL_EXPORT_PROC>(&name)                                                   \
    }

// The zero entry ends the table. Callers bind by these numbers, so existing ones must keep their
// function, and a new action needs a row here besides its declaration.
MSIHELPER_API const PEL_ORDINAL_EXPORT PelOrdinalTable[] = {
    MSIHELPER_ORDINAL(2, fnUninstallQuorPartition), MSIHELPER_ORDINAL(3, fnUninstallQuorComponents),
    MSIHELPER_ORDINAL(4, fnStopQuorComponents),     MSIHELPER_ORDINAL(6, fnSetRebootQuorFlag),
    MSIHELPER_ORDINAL(8, fnQuorCreateTask),         MSIHELPER_ORDINAL(9, fnQuorDeleteTask),
    MSIHELPER_ORDINAL(10, fnUninstallDelRegistory), {0, nullptr, nullptr},
};
