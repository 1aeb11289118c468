// Compiled with one layer's include path only, by the layer boundary checks: the header named here
// is one the layer may not use, so this must not compile.
#include PROBE_HEADER
