// sc.exe, the system's service control program, as far as scripts and services use it:
//   sc query NAME | sc start NAME [ARGS] | sc stop NAME | sc config NAME start= auto|demand|disabled
// Exit code 0, or the Win32 error of the call that failed.
#include "windows.h"

#include "plat/wstr.h"

#include <cstdio>
#include <string>
#include <vector>

namespace
{

// The table is indexed by the Win32 state values, which run from 1 (SERVICE_STOPPED) to 7
// (SERVICE_PAUSED), so entry 0 is a filler. A state of 8 or more gives an empty name, and
// printStatus still shows its number.
const char *stateName(DWORD state)
{
    static const char *names[] = {"",        "STOPPED",          "START_PENDING", "STOP_PENDING",
                                  "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
    return state < 8 ? names[state] : "";
}

void printStatus(const std::wstring &name, const SERVICE_STATUS &s)
{
    std::printf("\nSERVICE_NAME: %s\n", plat::wideToUtf8(name).c_str());
    // The type is a set of flags, so it is tested by bit and not by equality: other flags may be
    // set as well. A type with neither process bit prints as KERNEL_DRIVER.
    std::printf("        TYPE               : %lx  %s\n", static_cast<unsigned long>(s.dwServiceType),
                s.dwServiceType & SERVICE_WIN32_SHARE_PROCESS ? "WIN32_SHARE_PROCESS"
                : s.dwServiceType & SERVICE_WIN32_OWN_PROCESS ? "WIN32_OWN_PROCESS"
                                                              : "KERNEL_DRIVER");
    std::printf("        STATE              : %lu  %s\n", static_cast<unsigned long>(s.dwCurrentState),
                stateName(s.dwCurrentState));
    std::printf("        WIN32_EXIT_CODE    : %lu  (0x%lx)\n", static_cast<unsigned long>(s.dwWin32ExitCode),
                static_cast<unsigned long>(s.dwWin32ExitCode));
    std::printf("        SERVICE_EXIT_CODE  : %lu  (0x%lx)\n",
                static_cast<unsigned long>(s.dwServiceSpecificExitCode),
                static_cast<unsigned long>(s.dwServiceSpecificExitCode));
    std::printf("        CHECKPOINT         : 0x%lx\n", static_cast<unsigned long>(s.dwCheckPoint));
    std::printf("        WAIT_HINT          : 0x%lx\n", static_cast<unsigned long>(s.dwWaitHint));
}

int failed(const char *call)
{
    // The error is read before printf, which could change it. The same number is printed and
    // returned as the exit code, so call this right after the failing call.
    DWORD error = GetLastError();
    std::printf("[SC] %s FAILED %lu\n", call, static_cast<unsigned long>(error));
    return static_cast<int>(error);
}

int usage()
{
    std::printf("DESCRIPTION:\n        SC is a command line program used for communicating with the\n"
                "        Service Control Manager and services.\nUSAGE:\n"
                "        sc query|start|stop [service name]\n"
                "        sc config [service name] start= auto|demand|disabled\n");
    return ERROR_INVALID_PARAMETER;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::wstring> args;
    // The program's own name is left out, so args[0] is the command and args[1] the service name;
    // the size check below makes both indexes valid.
    for (int i = 1; i < argc; ++i)
        args.push_back(plat::utf8ToWide(argv[i]));
    if (args.size() < 2)
        return usage();
    const std::wstring &command = args[0], &name = args[1];
    bool change = command == L"config";
    bool query = command == L"query";
    if (!change && !query && command != L"start" && command != L"stop")
        return usage();
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, query ? SC_MANAGER_CONNECT : SC_MANAGER_CONNECT);
    if (!manager)
        return failed("OpenSCManager");
    // Ask only for the rights the command uses, so a query works for a user who may not change the
    // service. Starting includes the query right because the status is read after StartServiceW.
    DWORD access = query                 ? SERVICE_QUERY_STATUS
                   : change              ? SERVICE_CHANGE_CONFIG
                   : command == L"start" ? SERVICE_START | SERVICE_QUERY_STATUS
                                         : SERVICE_STOP | SERVICE_QUERY_STATUS;
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), access);
    if (!service)
    {
        // Called before the manager is closed, since closing a handle may replace the last error.
        int code = failed("OpenService");
        CloseServiceHandle(manager);
        return code;
    }
    // From here the branches set code instead of returning, so both handles are closed in one
    // place at the end.
    int code = 0;
    SERVICE_STATUS status = {};
    if (query)
    {
        if (QueryServiceStatus(service, &status))
            printStatus(name, status);
        else
            code = failed("QueryServiceStatus");
    }
    else if (command == L"stop")
    {
        // ControlService fills status itself, so stopping needs no separate query.
        if (ControlService(service, SERVICE_CONTROL_STOP, &status))
            printStatus(name, status);
        else
            code = failed("ControlService");
    }
    else if (command == L"start")
    {
        // The pointers borrow the strings in args, which must stay unchanged until StartServiceW
        // returns. For "sc start NAME a b" the service gets two arguments, a and b.
        std::vector<LPCWSTR> startArgs;
        for (size_t i = 2; i < args.size(); ++i)
            startArgs.push_back(args[i].c_str());
        if (StartServiceW(service, static_cast<DWORD>(startArgs.size()),
                          startArgs.empty() ? nullptr : startArgs.data()) &&
            QueryServiceStatus(service, &status))
            printStatus(name, status);
        else
            code = failed("StartService");
    }
    else
    {
        // SERVICE_NO_CHANGE means no start= was seen, and 0xFFFFFFFE that its value was none of
        // the three words. Both end in the usage text without touching the service.
        DWORD start = SERVICE_NO_CHANGE;
        // The value is the argument after start=, hence the bound i + 1: a start= at the very end
        // has no value and is passed over. If the pair is repeated, the last one counts.
        for (size_t i = 2; i + 1 < args.size(); ++i)
            if (args[i] == L"start=")
                start = args[i + 1] == L"auto"       ? SERVICE_AUTO_START
                        : args[i + 1] == L"demand"   ? SERVICE_DEMAND_START
                        : args[i + 1] == L"disabled" ? SERVICE_DISABLED
                                                     : 0xFFFFFFFE;
        if (start == 0xFFFFFFFE || start == SERVICE_NO_CHANGE)
            code = usage();
        else if (ChangeServiceConfigW(service, SERVICE_NO_CHANGE, start, SERVICE_NO_CHANGE, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr))
            std::printf("[SC] ChangeServiceConfig SUCCESS\n");
        else
            code = failed("ChangeServiceConfig");
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return code;
}
