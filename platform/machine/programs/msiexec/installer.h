// What msiexec does with a parsed line: installs, reinstalls or removes the package's product on
// the machine, with rollback, and answers the exit code Windows Installer would.
#pragma once

#include "msi_line.h"

#include <string>

namespace plat::msiexec
{

constexpr unsigned kSuccess = 0;
constexpr unsigned kUserExit = 1602;
constexpr unsigned kFailure = 1603;
constexpr unsigned kUnknownProduct = 1605;
constexpr unsigned kAlreadyRunning = 1618;
constexpr unsigned kBadPackage = 1619;
constexpr unsigned kAlreadyInstalled = 1638;
constexpr unsigned kBadCommandLine = 1639;
constexpr unsigned kRebootInitiated = 1641;
constexpr unsigned kRebootRequired = 3010;

// The whole run of one command line (as GetCommandLineW gives it).
unsigned run(const std::wstring &commandLine);

} // namespace plat::msiexec
