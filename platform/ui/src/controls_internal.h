// State of the common controls (list view, up-down, rich edit), read by the driver and the
// renderer under the window table's lock.
#pragma once

#include "commctrl.h"
#include "richedit.h"
#include "ui_internal.h"

#include <string>
#include <vector>

namespace plat::ui
{

struct ListViewItem
{
    std::vector<std::wstring> texts; // per column
    UINT state = 0;
    int image = -1;
    LPARAM param = 0;
};

struct ListViewColumn
{
    std::wstring text;
    int width = 0;
    int format = LVCFMT_LEFT;
};

struct ListViewData
{
    std::vector<ListViewColumn> columns;
    std::vector<ListViewItem> items;
    DWORD exStyle = 0;
    HIMAGELIST lists[3]{};
    uint32_t back = 0xFFFFFF;
    int top = 0;              // the first row shown
    bool afterDouble = false; // the release that ends a double click is no click of its own
};

struct UpDownData
{
    int low = 0;
    int high = 100;
    int position = 0;
    HWND buddy = nullptr;
};

// A rich edit control's paragraphs as the reader left them (the window text is their joined form,
// positions count in it), its selection and its links.
struct RichEditData
{
    std::vector<std::wstring> paragraphs;
    bool readOnly = false;
    uint32_t back = 0xFFFFFF;
    int topLine = 0; // the first wrapped line shown
    LONG anchor = 0; // the selection runs from its anchor to the caret
    LONG caret = 0;
    bool focused = false;
    bool dragging = false; // the left button went down in the control and is not up yet
    DWORD eventMask = 0;
    std::vector<RtfLink> links;

    LONG selectionMin() const
    {
        return anchor < caret ? anchor : caret;
    }
    LONG selectionMax() const
    {
        return anchor < caret ? caret : anchor;
    }
};

// A wrapped line of a rich edit: the position of its first character and its characters (the
// blanks where it broke included).
struct RichLine
{
    LONG cp;
    std::wstring text;
};

// The lines a rich edit `width` pixels wide (its scroll bar with WS_VSCROLL in `style`) wraps its
// paragraphs into, and how many lines one `height` pixels high shows.
std::vector<RichLine> richEditLines(const RichEditData &r, int width, DWORD style);
int richEditLinesShown(int height);
// The text's font size, a line's height, and where the first line begins in the control.
constexpr int kRichEditFontPixels = 12;
constexpr int kRichEditLineHeight = kRichEditFontPixels + 3;
constexpr int kRichEditLeft = 4;
constexpr int kRichEditTop = 2;

template <class T> T *extraOf(Window &w)
{
    return static_cast<T *>(w.extra.get());
}

// The list view's geometry, shared by its painting, its hit test and the driver.
struct ListViewLayout
{
    int headerHeight;
    int rowHeight;
};
ListViewLayout listViewLayout(const Window &w, const ListViewData &lv);

// Asks the list's parent for the tip of `row` (LVN_GETINFOTIP); on the list's thread.
std::wstring listViewTip(HWND list, int row);

void registerCommonControls();

} // namespace plat::ui
