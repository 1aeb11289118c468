// The rich edit control, headless: it keeps text and paragraphs. EM_STREAMIN reads through the
// caller's callback; SF_RTF text goes through an RTF reader of our own that takes the text, the
// paragraph breaks and the hyperlink fields, and skips what it does not draw (fonts, colours,
// pictures, other fields' codes). The reader trusts nothing: bad groups, control words or escapes
// never read past the data, and depth, numbers and length are bounded. The classes exist once
// AfxInitRichEdit2 (or 5) has run.
//
// The user selects text as in Windows' rich edit: a drag, a double click on a word, shift with the
// moving keys, Ctrl+A; the selection is drawn highlighted while the control has the focus. Positions
// count characters, each paragraph's end one. Links are drawn underlined in the link colour; the
// mouse over one tells the parent (EN_LINK) when it asked for ENM_LINK.
#pragma once

#include "commctrl_more.h"
#include "winuser_window.h"

#include <string>
#include <vector>

#define RICHEDIT_CLASSW L"RichEdit20W"
#define MSFTEDIT_CLASS L"RICHEDIT50W"

#define EM_LINESCROLL 0x00B6
#define EM_GETLINECOUNT 0x00BA
#define EM_GETFIRSTVISIBLELINE 0x00CE
#define EM_SETREADONLY 0x00CF
#define EM_EXGETSEL (WM_USER + 52)
#define EM_EXLIMITTEXT (WM_USER + 53)
#define EM_EXSETSEL (WM_USER + 55)
#define EM_GETSELTEXT (WM_USER + 62)
#define EM_SETBKGNDCOLOR (WM_USER + 67)
#define EM_SETEVENTMASK (WM_USER + 69)
#define EM_STREAMIN (WM_USER + 73)
#define EM_STREAMOUT (WM_USER + 74)
#define EM_AUTOURLDETECT (WM_USER + 91)

#define SF_TEXT 0x0001
#define SF_RTF 0x0002
#define SF_UNICODE 0x0010
#define SFF_SELECTION 0x8000

#define ENM_NONE 0x00000000
#define ENM_CHANGE 0x00000001
#define ENM_LINK 0x04000000

#define EN_LINK 0x070B

typedef struct _charrange
{
    LONG cpMin;
    LONG cpMax;
} CHARRANGE;

typedef struct _enlink
{
    NMHDR nmhdr;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    CHARRANGE chrg;
} ENLINK;

typedef DWORD(CALLBACK *EDITSTREAMCALLBACK)(DWORD_PTR dwCookie, LPBYTE pbBuff, LONG cb, LONG *pcb);

typedef struct _editstream
{
    DWORD_PTR dwCookie;
    DWORD dwError;
    EDITSTREAMCALLBACK pfnCallback;
} EDITSTREAM;

namespace plat::ui
{
// A link of the text: its characters [cpMin, cpMax) and its address.
struct RtfLink
{
    LONG cpMin;
    LONG cpMax;
    std::wstring target;

    bool operator==(const RtfLink &) const = default;
};

// Reads RTF into paragraphs of text, and its hyperlinks into `links` when given; false (with what
// was read so far) for data that is not RTF.
bool readRtf(const unsigned char *data, size_t size, std::vector<std::wstring> *paragraphs,
             std::vector<RtfLink> *links = nullptr);
} // namespace plat::ui
