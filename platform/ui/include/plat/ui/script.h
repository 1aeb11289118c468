// Line scripts for the test driver: what a user does and expects, one step a line. A program of the
// machine runs one when PELMORA_UI_SCRIPT names the file (`pcsim run --ui-script FILE --shots DIR`);
// shots go to PELMORA_UI_SHOTS, and with PELMORA_UI_SHOT_EACH=1 (what --shots sets) every window a
// window, wait-window, box, menu or folder line passes is kept there too, whole and numbered in the
// order passed (01-401.png, 02-box.png). A failed expectation, a window no line expects, or a wait no line
// answers ends the program with exit code 3, naming the script line, never a hang.
//
//     # a comment
//     window 412 | window "Caption"    the newest shown window with that template or caption
//     box ["text"]                      a message box with that text (any text when none) is shown
//     answer ok|cancel|yes|no|retry|abort|ignore|N   a button of the box
//     expect-text ID "text"             ID 0 is the window itself
//     expect-enabled ID | expect-disabled ID | expect-visible ID | expect-hidden ID
//     expect-checked ID N | expect-selection ID N | expect-position ID N
//     expect-rows ID "row" ...
//     click ID | type ID "text" | set-text ID "text" | select ID ROW | escape | enter | close
//     press back|next|finish|cancel|ok|apply|help   a button of the window's property sheet
//     wait 750ms | wait 3s              time passes (the virtual clock moves deadline by deadline)
//     signal NAME                       sets the named event (manual reset), made when missing
//     wait-signal NAME [LIMIT]          waits until the named event is set (default limit 60s)
//     wait-closed [LIMIT]               the window goes (default limit 60s)
//     wait-window ID|"Caption" [LIMIT]  a window line that waits for the window (default 60s)
//     menu | folder                     the popup menu (its items are buttons: answer CMD) or
//                                       the folder browser shown; `box` also finds task dialogs
//     click-row ID ROW | rclick-row ID ROW | dblclick-row ID ROW    a list view's row
//     key ID KEY                        space, enter, escape, up, down, ..., a letter or a key
//                                       number, after shift+ or ctrl+ for the keys held with it
//     drag ID X Y X2 Y2 | dblclick ID X Y   the left button at points of the control's client area
//     expect-selected ID "text"         a rich edit's selected text
//     spin ID up|down | hover ID | press ID | release ID
//     choose-folder "path"              the folder browser's choice, then OK
//     expect-row ID ROW "col0" ...      a list view row's texts (the columns given)
//     expect-row-state ID ROW IMAGE OVERLAY   its state image and overlay numbers
//     expect-tip ID ROW "text"          its info tip
//     expect-default ID                 the default button (the bold item of a menu)
//     shot NAME                         the window to SHOTS/NAME.png
//     end                               the program has no window left
#pragma once

#include "plat/ui/driver.h"

#include <filesystem>
#include <string>
#include <vector>

namespace plat::ui
{

struct ScriptLine
{
    int number = 0;
    std::string verb;
    std::vector<std::wstring> args;
};

// False with `error` naming the line for an unknown verb, a wrong argument count or an open quote.
bool parseScript(const std::string &text, std::vector<ScriptLine> *lines, std::string *error);

struct ScriptResult
{
    bool ok = true;
    int line = 0;
    std::string message;
};

ScriptResult runScript(Driver &driver, const std::vector<ScriptLine> &lines,
                       const std::filesystem::path &shots, bool shotEach = false);

// True while this process runs a script from PELMORA_UI_SCRIPT.
bool scriptActive();

} // namespace plat::ui
