// The calling thread's IRQL as the platform's own layers read it on their hot paths: the variable
// KeGetCurrentIrql returns, read in place (initial-exec TLS: the kernel library is loaded with the
// program) instead of through a call into the kernel library.
#pragma once

#include "ntdef.h"

namespace plat::nt::detail
{
extern __thread KIRQL t_irql __attribute__((tls_model("initial-exec")));

inline KIRQL currentIrql()
{
    return t_irql;
}
} // namespace plat::nt::detail
