// Violations of the platform's rules (a wait at DISPATCH_LEVEL, a request completed twice, a pool
// block freed with the wrong tag) end the process with a clear message: they are bugs in the code
// under test, and carrying on would only hide them. Tests that prove a rule is enforced use death
// tests, or install a handler that throws.
#pragma once

#include <functional>
#include <string>

namespace plat
{

[[noreturn]] void violation(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The handler sees the message first; if it returns, the process aborts.
using ViolationHandler = std::function<void(const std::string &message)>;
ViolationHandler setViolationHandler(ViolationHandler handler);

// Thrown by the handler that tests install with ScopedViolationThrow.
struct ViolationError
{
    std::string message;
};

class ScopedViolationThrow
{
  public:
    ScopedViolationThrow();
    ~ScopedViolationThrow();
    ScopedViolationThrow(const ScopedViolationThrow &) = delete;
    ScopedViolationThrow &operator=(const ScopedViolationThrow &) = delete;

  private:
    ViolationHandler previous_;
};

} // namespace plat

#define PLAT_CHECK(cond, ...)                                                                                     \
    do                                                                                                            \
    {                                                                                                             \
        if (!(cond))                                                                                              \
            ::plat::violation(__VA_ARGS__);                                                                       \
    } while (0)
