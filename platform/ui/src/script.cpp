// The line-script runner, and the script a program runs by itself when its environment names one.
#include "plat/ui/script.h"

#include "plat/clock.h"
#include "plat/wstr.h"
#include "ui_internal.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace plat::ui
{
namespace
{

// Reads a script of one step per line, drives the program's own windows through a Driver step by
// step, and stops at the first step that does not hold. parseScript checks step names and argument
// counts against the verb table, and runScript relies on that when it indexes arguments. The
// chosen window and the set of known windows carry over from line to line, so a window, box, menu
// or folder line comes before the lines that use it. When the environment names a script, start-up
// parses it and a detached thread runs it once the first window is registered.
struct Verb
{
    // Both bounds are inclusive and count only the words after the verb, so {1, 2} accepts one or
    // two arguments.
    size_t minArgs;
    size_t maxArgs;
    bool action; // may open windows: the runner checks for a surprise after it
};

// A new verb needs an entry here and a branch in runScript. Without a branch it falls into the
// last one there, which takes its first argument for a control number, finds nothing to do and
// lets the line pass. The minimum counts matter too: runScript reads line.args[0] and its
// neighbours without checking the size again.
const std::map<std::string, Verb> &verbs()
{
    // Never destroyed: the runner may still read it while the program it drives exits.
    static const auto &table = *new std::map<std::string, Verb>{
        {"window", {1, 1, false}},
        {"box", {0, 1, false}},
        {"answer", {1, 1, true}},
        {"expect-text", {2, 2, false}},
        {"expect-enabled", {1, 1, false}},
        {"expect-disabled", {1, 1, false}},
        {"expect-visible", {1, 1, false}},
        {"expect-hidden", {1, 1, false}},
        {"expect-checked", {2, 2, false}},
        {"expect-selection", {2, 2, false}},
        {"expect-position", {2, 2, false}},
        {"expect-rows", {1, 1000, false}},
        {"click", {1, 1, true}},
        {"type", {2, 2, true}},
        {"set-text", {2, 2, true}},
        {"select", {2, 2, true}},
        {"escape", {0, 0, true}},
        {"enter", {0, 0, true}},
        {"close", {0, 0, true}},
        {"press", {1, 1, true}},
        {"wait", {1, 1, true}},
        {"signal", {1, 1, true}},
        {"wait-signal", {1, 2, true}},
        {"wait-closed", {0, 1, true}},
        {"wait-window", {1, 2, true}},
        {"shot", {1, 1, false}},
        {"end", {0, 0, false}},
        {"menu", {0, 0, false}},
        {"folder", {0, 0, false}},
        {"click-row", {2, 2, true}},
        {"rclick-row", {2, 2, true}},
        {"dblclick-row", {2, 2, true}},
        {"key", {2, 2, true}},
        {"drag", {5, 5, true}},
        {"dblclick", {3, 3, true}},
        {"expect-selected", {2, 2, false}},
        {"spin", {2, 2, true}},
        {"hover", {1, 1, true}},
        {"press", {1, 1, true}},
        {"release", {1, 1, true}},
        {"choose-folder", {1, 1, true}},
        {"expect-row", {3, 1000, false}},
        {"expect-row-state", {4, 4, false}},
        {"expect-tip", {3, 3, false}},
        {"expect-default", {1, 1, false}},
    };
    return table;
}

// Accepts the whole text or nothing, and leaves *out alone on failure. Callers also use the result
// to tell a control or dialog number from a title, so a title made of digits alone is taken for a
// number.
bool number(const std::wstring &text, long *out)
{
    // For empty text wcstol stops at the terminator, which the test of *end below would take for a
    // valid 0.
    if (text.empty())
        return false;
    wchar_t *end = nullptr;
    // Base 0 takes the C prefixes: "0x10" is 16 and "010" is 8. Any character left over, as in
    // "12a", makes the text no number.
    long v = std::wcstol(text.c_str(), &end, 0);
    if (*end)
        return false;
    *out = v;
    return true;
}

// "750ms", "3s", "2min"; a bare number is milliseconds.
bool duration(const std::wstring &text, std::chrono::milliseconds *out)
{
    // Splits the text after its leading digits: "2min" gives v = 2 and the unit "min", so 120000
    // ms. A sign, a fraction or a space before the unit is refused, since what follows the digits
    // must match a unit exactly, in lower case.
    size_t digits = 0;
    while (digits < text.size() && std::iswdigit(text[digits]))
        ++digits;
    // Nine digits at most keep stoll from throwing on overflow, and even 999999999 minutes still
    // fits when converted to milliseconds.
    if (digits == 0 || digits > 9)
        return false;
    long long v = std::stoll(text.substr(0, digits));
    std::wstring unit = text.substr(digits);
    if (unit.empty() || unit == L"ms")
        *out = std::chrono::milliseconds(v);
    else if (unit == L"s")
        *out = std::chrono::seconds(v);
    else if (unit == L"min")
        *out = std::chrono::minutes(v);
    else
        return false;
    return true;
}

// Gives the command number of a message box button, from its name or from a plain number; 0 means
// the text was neither. The names do not depend on the language the box shows.
int buttonId(const std::wstring &name)
{
    static const auto &names = *new std::map<std::wstring, int>{
        {L"ok", IDOK},       {L"cancel", IDCANCEL},     {L"abort", IDABORT},
        {L"retry", IDRETRY}, {L"ignore", IDIGNORE},     {L"yes", IDYES},
        {L"no", IDNO},       {L"tryagain", IDTRYAGAIN}, {L"continue", IDCONTINUE},
        {L"close", IDCLOSE}};
    // The lookup goes through lowerName, so the keys of the table must stay in lower case.
    auto it = names.find(lowerName(name));
    long v = 0;
    return it != names.end() ? it->second : number(name, &v) ? static_cast<int>(v) : 0;
}

// "space", "enter", "escape", "up", "down", "left", "right", "home", "end", "pageup", "pagedown",
// "tab", "delete", "f1", a letter, or a virtual-key number; "shift+" and "ctrl+" before it hold
// those keys down with it.
UINT keyCode(std::wstring name, UINT *modifiers)
{
    *modifiers = 0;
    // Strips one prefix in each round, so the modifiers can come in either order. "ctrl+shift+a"
    // loses "ctrl+", then "shift+", and leaves "a" with both bits set.
    for (;;)
    {
        const std::wstring lower = lowerName(name);
        // The length test wants something after the prefix: a bare "shift+" is left as it is,
        // matches no key name below and yields 0.
        if (lower.rfind(L"shift+", 0) == 0 && name.size() > 6)
        {
            *modifiers |= Driver::kShiftKey;
            name = name.substr(6);
        }
        else if (lower.rfind(L"ctrl+", 0) == 0 && name.size() > 5)
        {
            *modifiers |= Driver::kControlKey;
            name = name.substr(5);
        }
        else
            break;
    }
    // Letters have virtual-key codes equal to their upper-case ASCII values, so "a" becomes 0x41.
    // The 0x80 limit keeps out letters such as "é", for which that does not hold.
    if (name.size() == 1 && std::iswalpha(name[0]) && name[0] < 0x80)
        return static_cast<UINT>(std::towupper(name[0]));
    static const auto &names = *new std::map<std::wstring, UINT>{
        {L"space", VK_SPACE},  {L"enter", VK_RETURN}, {L"escape", VK_ESCAPE}, {L"up", VK_UP},
        {L"down", VK_DOWN},    {L"left", VK_LEFT},    {L"right", VK_RIGHT},   {L"home", VK_HOME},
        {L"end", VK_END},      {L"tab", VK_TAB},      {L"delete", VK_DELETE}, {L"f1", VK_F1},
        {L"pageup", VK_PRIOR}, {L"pagedown", VK_NEXT}};
    auto it = names.find(lowerName(name));
    long v = 0;
    // The conditions nest to the right: a known name wins, then a number from 1 to 255, and
    // otherwise 0, which the caller reports as no key. A single digit is a code and not a
    // character: "9" is VK_TAB, while the key 9 is written 0x39.
    return it != names.end() ? it->second : number(name, &v) && v > 0 && v < 256 ? static_cast<UINT>(v) : 0;
}

std::string utf8(const std::wstring &text)
{
    return plat::wideToUtf8(text);
}

} // namespace

// Appends to *lines and stops at the first bad line with its number in *error; the lines before it
// stay in *lines. Step names and argument counts are checked for the whole text before anything
// runs, but whether an argument makes sense as a number, key or duration shows only when its line
// runs.
bool parseScript(const std::string &text, std::vector<ScriptLine> *lines, std::string *error)
{
    std::istringstream in(text);
    std::string raw;
    int n = 0;
    while (std::getline(in, raw))
    {
        // Blank and comment lines count too, so the number in a message matches the line in an
        // editor.
        ++n;
        std::wstring line = plat::utf8ToWide(raw);
        ScriptLine parsed;
        parsed.number = n;
        std::vector<std::wstring> words;
        size_t i = 0;
        bool comment = false;
        while (i < line.size() && !comment)
        {
            // This also drops the carriage return that getline leaves at the end of a line with
            // Windows endings.
            if (std::iswspace(line[i]))
            {
                ++i;
                continue;
            }
            // Only a # at the start of a word opens a comment; in "a#b" or inside quotes it is
            // ordinary text.
            if (line[i] == L'#')
            {
                comment = true;
                continue;
            }
            std::wstring word;
            // Quotes count only at the start of a word. They allow spaces and also an empty
            // argument, since "" is pushed as a word of no characters.
            if (line[i] == L'"')
            {
                ++i;
                bool closed = false;
                while (i < line.size())
                {
                    wchar_t c = line[i++];
                    if (c == L'"')
                    {
                        closed = true;
                        break;
                    }
                    if (c == L'\\' && i < line.size())
                    {
                        wchar_t e = line[i++];
                        word += e == L'n' ? L'\n' : e == L'r' ? L'\r' : e == L't' ? L'\t' : e;
                        continue;
                    }
                    word += c;
                }
                if (!closed)
                {
                    *error = "line " + std::to_string(n) + ": the quoted text is not closed";
                    return false;
                }
            }
            else
                while (i < line.size() && !std::iswspace(line[i]))
                    word += line[i++];
            words.push_back(word);
        }
        if (words.empty())
            continue;
        parsed.verb = utf8(words.front());
        parsed.args.assign(words.begin() + 1, words.end());
        auto verb = verbs().find(parsed.verb);
        if (verb == verbs().end())
        {
            *error = "line " + std::to_string(n) + ": unknown step '" + parsed.verb + "'";
            return false;
        }
        if (parsed.args.size() < verb->second.minArgs || parsed.args.size() > verb->second.maxArgs)
        {
            *error = "line " + std::to_string(n) + ": '" + parsed.verb + "' takes " +
                     std::to_string(verb->second.minArgs) +
                     (verb->second.maxArgs != verb->second.minArgs ? " or more" : "") + " arguments";
            return false;
        }
        lines->push_back(std::move(parsed));
    }
    return true;
}

// Each line first lets the program settle, then runs in the branch of its verb. Branches that end
// in continue are finished there; the ones that fall through reach the check for unexpected
// windows at the bottom of the loop. Returns at the first failure with that line's number, or the
// default result when the lines run out or an end line holds.
ScriptResult runScript(Driver &d, const std::vector<ScriptLine> &lines, const std::filesystem::path &shots,
                       bool shotEach)
{
    // The window later lines act on. It may be destroyed between two lines by the program itself,
    // which is why the branches ask IsWindow before using it.
    HWND current = nullptr;
    // Top-level windows the script has already accounted for. It grows only when a line chooses a
    // window, so one that appears after an action is told apart from those that were there before.
    std::set<HWND> known;
    int kept = 0;
    // With shotEach, the window a line chose, whole (a page with its sheet), in the order passed.
    auto keep = [&](const ScriptLine &line) {
        if (!shotEach)
            return true;
        HWND top = current;
        // Climbs from a child window to the top-level window that holds it, so a chosen page is
        // drawn together with its frame.
        while ((GetWindowLongPtrW(top, GWL_STYLE) & WS_CHILD) && GetParent(top))
            top = GetParent(top);
        std::string name =
            line.verb == "window" || line.verb == "wait-window" ? utf8(line.args[0]) : line.verb;
        // Works on UTF-8 bytes, so a character outside ASCII can become several underscores. The
        // first shot, of a window line for "Open file", is named 01-Open_file.png.
        for (char &c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
                c = '_';
        char order[16];
        std::snprintf(order, sizeof(order), "%02d-", ++kept);
        std::error_code ec;
        std::filesystem::create_directories(shots, ec);
        return renderToPng(top, shots / (order + name.substr(0, 40) + ".png"));
    };
    // Called after a line has chosen its window. Everything shown at that moment is accepted as
    // known, not just the chosen window.
    auto remember = [&] {
        for (HWND h : d.topWindows(true))
            known.insert(h);
        // The window chosen is known even while it is not shown yet (a dialog still in its
        // initialisation on the real clock): its showing later is no surprise.
        HWND top = current;
        while (top && (GetWindowLongPtrW(top, GWL_STYLE) & WS_CHILD) && GetParent(top))
            top = GetParent(top);
        if (top)
            known.insert(top);
    };
    for (size_t index = 0; index < lines.size(); ++index)
    {
        const ScriptLine &line = lines[index];
        // Ties the message to the script line being run, so a surprise window is reported at the
        // action that brought it up and not at the line after.
        auto fail = [&](const std::string &message) { return ScriptResult{false, line.number, message}; };
        const Verb &verb = verbs().at(line.verb);
        Driver::State state = d.settle();
        // On the real clock a UI thread blocked outside its message waits may be waiting for another
        // process (an installer it runs): its windows can be read meanwhile, and a line that needs
        // it to move on waits for that, a minute at most.
        if (state == Driver::State::Stuck && Clock::get().mode() == Clock::Mode::Real)
        {
            // Tells whether this line can be carried out while the UI thread is blocked. It is
            // asked again in each round of the loop below, because the window a line names may
            // turn up meanwhile.
            auto readable = [&] {
                long id = 0;
                if (line.verb == "window")
                    return number(line.args[0], &id) ? d.findDialog(static_cast<UINT>(id)) != nullptr
                                                     : d.findWindow(line.args[0]) != nullptr;
                // A line that waits for a window to come or go waits as long as it says itself.
                return line.verb.rfind("expect-", 0) == 0 || line.verb == "shot" ||
                       line.verb == "wait-window" || line.verb == "wait-closed";
            };
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // Ends on whichever comes first: the thread moves again, the line becomes readable, or
            // the minute is over.
            while (state == Driver::State::Stuck && !readable() &&
                   std::chrono::steady_clock::now() < deadline)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                state = d.settle();
            }
            // From here on the line is treated as if the program were idle; without this the next
            // test would fail a line that only reads.
            if (state == Driver::State::Stuck && readable())
                state = Driver::State::Idle;
        }
        if (state == Driver::State::Stuck)
            return fail("the program waits for something no line answers");
        // Turns a control number into a window handle. An empty string means success and any other
        // is the message to fail with. Number 0 stands for the chosen window itself, so
        // "expect-text 0" compares the window's own text.
        auto controlOf = [&](const std::wstring &idText, HWND *out) -> std::string {
            long id = 0;
            if (!number(idText, &id))
                return "'" + utf8(idText) + "' is no control number";
            if (!current || !IsWindow(current))
                return "no window is chosen (a window or box line comes first)";
            *out = id == 0 ? current : d.control(current, static_cast<int>(id));
            return *out ? "" : "the window has no control " + std::to_string(id);
        };
        HWND target = nullptr;
        std::string why;
        const std::string &v = line.verb;
        if (v == "window")
        {
            long id = 0;
            HWND found =
                number(line.args[0], &id) ? d.findDialog(static_cast<UINT>(id)) : d.findWindow(line.args[0]);
            if (!found)
                return fail("no window " + utf8(line.args[0]) + " is shown");
            current = found;
            remember();
            if (!keep(line))
                return fail("cannot write the shot of " + line.verb);
            continue;
        }
        if (v == "box")
        {
            HWND box = d.findBox();
            if (!box)
                return fail("no message box is shown");
            HWND text = d.control(box, 0xFFFF);
            std::wstring shownText = text ? d.read(text).text : L"";
            // Without a text any box will do (a script that runs in every language).
            if (!line.args.empty() && shownText != line.args[0])
                return fail("the box says \"" + utf8(shownText) + "\"");
            current = box;
            remember();
            if (!keep(line))
                return fail("cannot write the shot of " + line.verb);
            continue;
        }
        if (v == "menu" || v == "folder")
        {
            HWND found = v == "menu" ? d.findMenu() : d.findFolderBrowser();
            if (!found)
                return fail(v == "menu" ? "no menu is shown" : "no folder browser is shown");
            current = found;
            remember();
            if (!keep(line))
                return fail("cannot write the shot of " + line.verb);
            continue;
        }
        if (v == "choose-folder")
        {
            // Compares with the folder browser shown now, so a chosen window of another kind is
            // refused.
            if (!current || !IsWindow(current) || current != d.findFolderBrowser())
                return fail("no folder browser is chosen (a folder line comes first)");
            if (!d.chooseFolder(current, line.args[0], &why))
                return fail("choose-folder refused: " + why);
        }
        else if (v == "end")
        {
            // Only a program that has ended passes, and the run stops here, so lines after an end
            // line are not run. A script without one finishes at its last line whether or not
            // windows are still open.
            if (d.settle() != Driver::State::Ended)
                return fail("the program still shows a window");
            return {};
        }
        if (v == "shot")
        {
            // A name, not a path: the shot lands in the shots folder and nowhere else.
            const std::wstring &name = line.args[0];
            if (name.empty() || name == L"." || name == L".." ||
                name.find_first_of(L"/\\:") != std::wstring::npos)
                return fail("'" + utf8(name) + "' is no shot name (no folder, no separator, no \"..\")");
            if (!current || !IsWindow(current))
                return fail("no window is chosen");
            std::error_code ec;
            std::filesystem::create_directories(shots, ec);
            if (!renderToPng(current, shots / (utf8(line.args[0]) + ".png")))
                return fail("cannot write the shot " + utf8(line.args[0]));
            continue;
        }
        if (v == "wait")
        {
            std::chrono::milliseconds span{};
            if (!duration(line.args[0], &span))
                return fail("'" + utf8(line.args[0]) + "' is no duration (750ms, 3s)");
            // On the virtual clock a condition that never holds makes waitFor use up the whole
            // span, so program timers due in it can run. Sleeping this thread would not move that
            // clock.
            if (Clock::get().mode() == Clock::Mode::Virtual)
                d.waitFor([] { return false; }, span);
            else
                std::this_thread::sleep_for(span); // real time passes for a program on the real clock
            continue;
        }
        if (v == "signal")
        {
            // Manual reset and held open to the program's end: whoever waits for it, now or only
            // later, goes on.
            static std::vector<HANDLE> signalled;
            // Opens the event if the program already made one of that name, or makes it otherwise,
            // so it does not matter who comes first. A named event lives only as long as some
            // handle to it is open, hence the list of handles kept above.
            HANDLE event = CreateEventW(nullptr, TRUE, FALSE, line.args[0].c_str());
            if (!event || !SetEvent(event))
                return fail("the event '" + utf8(line.args[0]) + "' cannot be set (" +
                            std::to_string(GetLastError()) + ")");
            signalled.push_back(event);
            continue;
        }
        if (v == "wait-signal")
        {
            std::chrono::milliseconds limit = std::chrono::seconds(60);
            if (line.args.size() > 1 && !duration(line.args[1], &limit))
                return fail("'" + utf8(line.args[1]) + "' is no duration");
            HANDLE event = CreateEventW(nullptr, TRUE, FALSE, line.args[0].c_str());
            if (!event)
                return fail("the event '" + utf8(line.args[0]) + "' cannot be made (" +
                            std::to_string(GetLastError()) + ")");
            // Asks without blocking, because on the virtual clock time has to move through the
            // driver. A blocking wait, as on the real clock, would run against real time instead.
            auto set = [&] { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; };
            bool done = Clock::get().mode() == Clock::Mode::Virtual
                            ? d.waitFor(set, limit) || set()
                            : WaitForSingleObject(event, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
            CloseHandle(event);
            if (!done)
                return fail("the event '" + utf8(line.args[0]) + "' was not set within the limit");
            continue;
        }
        if (v == "wait-window")
        {
            std::chrono::milliseconds limit = std::chrono::seconds(60);
            if (line.args.size() > 1 && !duration(line.args[1], &limit))
                return fail("'" + utf8(line.args[1]) + "' is no duration");
            long id = 0;
            // A number looks for a dialog by its identifier and any other text for a window by
            // title, as in the window line.
            const bool byId = number(line.args[0], &id);
            auto find = [&] {
                return byId ? d.findDialog(static_cast<UINT>(id)) : d.findWindow(line.args[0]);
            };
            HWND found = find();
            if (!found && Clock::get().mode() == Clock::Mode::Virtual)
                d.waitFor([&] { return (found = find()) != nullptr; }, limit);
            // On the real clock the program works on by itself: look again until the limit.
            for (auto end = std::chrono::steady_clock::now() + limit;
                 !found && std::chrono::steady_clock::now() < end; found = find())
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                d.settle();
            }
            if (!found)
                return fail("no window " + utf8(line.args[0]) + " is shown");
            current = found;
            remember();
            if (!keep(line))
                return fail("cannot write the shot of " + line.verb);
            continue;
        }
        if (v == "wait-closed")
        {
            std::chrono::milliseconds limit = std::chrono::seconds(60);
            if (!line.args.empty() && !duration(line.args[0], &limit))
                return fail("'" + utf8(line.args[0]) + "' is no duration");
            // Waits on a copy of the handle. Afterwards no window is chosen, so a later line
            // cannot act on a handle Windows may have given to another window.
            HWND w = current;
            if (!d.waitFor([w] { return !IsWindow(w); }, limit))
                return fail("the window is still there");
            current = nullptr;
            continue;
        }
        // This empty branch keeps choose-folder out of the last one, which would read the folder
        // as a control number.
        if (v == "choose-folder")
        {
            // Done above; what follows is the check for a window that appeared.
        }
        else if (v == "escape" || v == "enter" || v == "close")
        {
            if (!current || !IsWindow(current))
                return fail("no window is chosen");
            bool done = v == "escape"  ? d.escape(current, &why)
                        : v == "enter" ? d.enter(current, &why)
                                       : d.close(current, &why);
            if (!done)
                return fail(v + " refused: " + why);
        }
        else if (v == "press")
        {
            if (!current || !IsWindow(current))
                return fail("no window is chosen");
            if (!d.press(current, line.args[0], &why))
                return fail("press refused: " + why);
        }
        else if (v == "answer")
        {
            int id = buttonId(line.args[0]);
            HWND button = current ? d.control(current, id) : nullptr;
            if (!button)
                return fail("the box has no button " + utf8(line.args[0]));
            if (!d.click(button, &why))
                return fail("answer refused: " + why);
        }
        else
        {
            // The verbs left over all name a control first. The expect- checks compare one reading
            // of it, taken before any action; the rest act on it and fall through to the check for
            // new windows.
            std::string problem = controlOf(line.args[0], &target);
            if (!problem.empty())
                return fail(problem);
            ControlInfo info = d.read(target);
            long n = 0;
            // Leaves the parsed value in n as a side effect, so it has to stand before any use of
            // n in the same condition.
            auto wantNumber = [&](size_t i) { return number(line.args[i], &n); };
            if (v == "expect-text" && info.text != line.args[1])
                return fail("the text is \"" + utf8(info.text) + "\"");
            if (v == "expect-enabled" && !info.enabled)
                return fail("the control is disabled");
            if (v == "expect-disabled" && info.enabled)
                return fail("the control is enabled");
            if (v == "expect-visible" && !info.visible)
                return fail("the control is hidden");
            if (v == "expect-hidden" && info.visible)
                return fail("the control is visible");
            if (v == "expect-checked" && (!wantNumber(1) || info.checked != n))
                return fail("the check state is " + std::to_string(info.checked));
            if (v == "expect-selection" && (!wantNumber(1) || info.selection != n))
                return fail("the selection is " + std::to_string(info.selection));
            if (v == "expect-position" && (!wantNumber(1) || info.position != n))
                return fail("the position is " + std::to_string(info.position));
            if (v == "expect-selected" && info.selectedText != line.args[1])
                return fail("the selected text is \"" + utf8(info.selectedText) + "\"");
            long row = -1;
            const bool rowVerb = v == "click-row" || v == "rclick-row" || v == "dblclick-row" ||
                                 v == "expect-row" || v == "expect-row-state" || v == "expect-tip";
            // Rows count from 0. The test against listRows keeps the row in range for the indexing
            // below, so a new verb that takes a row must be added to rowVerb.
            if (rowVerb &&
                (!number(line.args[1], &row) || row < 0 || row >= static_cast<long>(info.listRows.size())))
                return fail("the list has no row " + utf8(line.args[1]));
            if (v == "expect-row")
            {
                const ListRowInfo &r = info.listRows[static_cast<size_t>(row)];
                // Expected texts start at the third argument: in "expect-row 1001 0 a b", "a" is
                // compared with column 0 and "b" with column 1. A column the row lacks reads as
                // empty, and columns beyond the given texts are not compared.
                for (size_t i = 2; i < line.args.size(); ++i)
                {
                    const std::wstring have = i - 2 < r.texts.size() ? r.texts[i - 2] : L"";
                    if (have != line.args[i])
                        return fail("column " + std::to_string(i - 2) + " says \"" + utf8(have) + "\"");
                }
            }
            if (v == "expect-row-state")
            {
                const ListRowInfo &r = info.listRows[static_cast<size_t>(row)];
                long image = 0, overlay = 0;
                if (!number(line.args[2], &image) || !number(line.args[3], &overlay) ||
                    r.stateImage != image || r.overlay != overlay)
                    return fail("the row has state image " + std::to_string(r.stateImage) + " and overlay " +
                                std::to_string(r.overlay));
            }
            if (v == "expect-tip")
            {
                const std::wstring tip = d.listTip(target, static_cast<int>(row));
                if (tip != line.args[2])
                    return fail("the tip is \"" + utf8(tip) + "\"");
            }
            // The button type is a number in the low bits and not a set of flags: BS_DEFPUSHBUTTON
            // is 1 and BS_AUTOCHECKBOX is 3, so testing a single bit would take a check box for a
            // default button.
            if (v == "expect-default" &&
                !(info.className == L"Button" &&
                  (GetWindowLongPtrW(target, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON))
                return fail("the control is not the default");
            if (v == "expect-rows")
            {
                // Count, order and text must all match. With the control number alone the list
                // must be empty.
                std::vector<std::wstring> want(line.args.begin() + 1, line.args.end());
                if (info.rows != want)
                    return fail("the list holds " + std::to_string(info.rows.size()) + " other rows");
            }
            // Stays true for the expect- verbs, which have already failed above if they did not
            // hold.
            bool done = true;
            if (v == "click")
                done = d.click(target, &why);
            else if (v == "type")
                done = d.type(target, line.args[1], &why);
            else if (v == "set-text")
                done = d.setText(target, line.args[1], &why);
            else if (v == "select")
                done = wantNumber(1) && d.select(target, static_cast<int>(n), &why);
            else if (v == "click-row")
                done = d.clickRow(target, static_cast<int>(row), &why);
            else if (v == "rclick-row")
                done = d.rightClickRow(target, static_cast<int>(row), &why);
            else if (v == "dblclick-row")
                done = d.doubleClickRow(target, static_cast<int>(row), &why);
            else if (v == "key")
            {
                UINT modifiers = 0;
                const UINT code = keyCode(line.args[1], &modifiers);
                if (!code)
                    return fail("'" + utf8(line.args[1]) + "' is no key");
                done = d.pressKey(target, code, &why, modifiers);
            }
            else if (v == "drag" || v == "dblclick")
            {
                // Points of the control's client area: x y, and for a drag the second x y.
                long at[4] = {};
                // The control number is argument 0, so coordinates shift down by one: "drag 5 10
                // 20 30 40" fills at with 10, 20, 30, 40, and the points are (10, 20) and (30,
                // 40). The table's limit of five arguments keeps this within the four slots.
                for (size_t i = 1; i < line.args.size(); ++i)
                    if (!number(line.args[i], &at[i - 1]))
                        return fail("'" + utf8(line.args[i]) + "' is no coordinate");
                auto point = [&at](int i) {
                    return POINT{static_cast<LONG>(at[i]), static_cast<LONG>(at[i + 1])};
                };
                done = v == "drag" ? d.drag(target, point(0), point(2), &why)
                                   : d.doubleClickAt(target, point(0), &why);
            }
            else if (v == "spin")
            {
                if (line.args[1] != L"up" && line.args[1] != L"down")
                    return fail("spin goes up or down");
                done = d.spin(target, line.args[1] == L"up", &why);
            }
            else if (v == "hover")
                done = d.hover(target, &why);
            else if (v == "press")
                done = d.mouseDown(target, &why);
            else if (v == "release")
                done = d.mouseUp(target, &why);
            // The reason is still empty when select was given a row that is no number, since the
            // driver was never called; "bad row" covers that case.
            if (!done)
                return fail(v + " refused: " + (why.empty() ? "bad row" : why));
        }
        if (!verb.action)
            continue;
        // After an action: a window that appeared must be what the next line expects. On the real
        // clock a UI thread still busy with the action (or with another process it waits for) is
        // judged by the next line, which gives it its minute.
        if (d.settle() == Driver::State::Stuck && Clock::get().mode() != Clock::Mode::Real)
            return fail("the program waits for something no line answers");
        // Only these four verbs count as expecting a window. A click that opens a dialog passes
        // when a window line follows, and fails at the click when the next line is, say,
        // expect-text.
        const bool nextExpectsWindow = index + 1 < lines.size() &&
                                       (lines[index + 1].verb == "window" || lines[index + 1].verb == "box" ||
                                        lines[index + 1].verb == "menu" || lines[index + 1].verb == "folder");
        for (HWND h : d.topWindows(true))
            if (!known.count(h) && !nextExpectsWindow)
            {
                ControlInfo info = d.read(h);
                return fail("an unexpected window appeared: \"" + utf8(info.text) + "\"");
            }
    }
    return {};
}

namespace
{

// What start-up hands to the runner thread. It is filled in before that thread is created and not
// changed afterwards, so it is read without a lock.
struct Scripted
{
    bool active = false;
    std::vector<ScriptLine> lines;
    std::filesystem::path shots;
    bool shotEach = false;
};

Scripted &scripted()
{
    static Scripted *s = new Scripted(); // the runner may outlive static destruction
    return *s;
}

thread_local std::unique_ptr<Clock::Participant> t_uiParticipant;

// Body of the detached runner thread. On success it simply returns and the program goes on to its
// own end and exit code; a failed line ends the whole process with code 3.
void runFromEnvironment()
{
    Scripted &s = scripted();
    {
        // The first window says which thread is the UI thread.
        std::unique_lock<std::mutex> held(Registry::get().lock());
        // The condition is checked before sleeping and after each wake-up, so a window registered
        // before this thread got here is not missed. There is no time limit: in a program that
        // opens no window the script does not start.
        Registry::get().firstWindow.wait(held, [] { return !Registry::get().windows().empty(); });
    }
    Driver driver;
    ScriptResult result = runScript(driver, s.lines, s.shots, s.shotEach);
    if (!result.ok)
    {
        std::fprintf(stderr, "ui script line %d: %s\n", result.line, result.message.c_str());
        std::fflush(stderr);
        // Ends the process at once, without destructors or exit handlers that could clash with the
        // UI thread still running. Such an exit need not flush streams, so stderr is flushed
        // first.
        std::_Exit(3);
    }
}

// The initialiser does the work, during static initialisation and so before main. Without a script
// named in the environment it leaves the defaults in place and starts nothing; a script that
// cannot be read or parsed ends the process before any window opens.
const bool g_started = [] {
    const char *file = std::getenv("PELMORA_UI_SCRIPT");
    if (!file || !*file)
        return false;
    Scripted &s = scripted();
    // Binary mode leaves the line endings alone; parseScript copes with the carriage returns.
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    if (!in || !parseScript(text.str(), &s.lines, &error))
    {
        std::fprintf(stderr, "ui script %s: %s\n", file, in ? error.c_str() : "cannot be read");
        std::_Exit(3);
    }
    if (const char *shots = std::getenv("PELMORA_UI_SHOTS"))
        s.shots = shots;
    else
        s.shots = ".";
    const char *each = std::getenv("PELMORA_UI_SHOT_EACH");
    // Only the first character is looked at, so "1" switches the shots on, while "0", "yes" or an
    // empty value leaves them off.
    s.shotEach = each && *each == '1';
    s.active = true;
    useBoxWindows(true);
    std::thread(runFromEnvironment).detach();
    return true;
}();

} // namespace

bool scriptActive()
{
    (void)g_started;
    return scripted().active;
}

// Must be called on the UI thread itself, because the participant is kept per thread and goes away
// when that thread ends. Further calls do nothing, and neither does a call in a program without a
// script or on a thread that already takes part.
void joinScriptAsUiThread()
{
    // The UI thread of a scripted program counts for idle detection, so the driver sees it settle.
    if (scriptActive() && !Clock::isParticipant() && !t_uiParticipant)
        t_uiParticipant = std::make_unique<Clock::Participant>();
}

} // namespace plat::ui
