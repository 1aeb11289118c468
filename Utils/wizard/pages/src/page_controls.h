// The pages' use of the list view, rich edit, up-down, task dialog and folder-browser controls, in
// one place.
#pragma once

#include "wiz_pages.h"

#include <vector>

// The folder of the host program, up to and including its last backslash; empty when it has none.
CString hostFolder();

// Grid lines, full-row select and the two columns of the summary list, 230 wide each.
void summaryListInit(HWND list, const CString &items, const CString &settings);
// All rows replaced by `rows`.
void summaryListFill(HWND list, const std::vector<SUMMARY_ROW> &rows);

// The size spin of the cache-device page and its buddy edit.
void sizeSpinSetRange(HWND page, int low, int high);
void sizeSpinSetPos(HWND page, int position);
// FALSE when the buddy's text is outside the range; *low and *high the range.
BOOL sizeSpinGetPos(HWND page, int *position, int *low, int *high);

// The measure-again question: 1 measure again, 2 use the measured performance.
int askMeasureAgain(HWND owner, const CString &caption, const CString &content, const CString &again,
                    const CString &use);

// The folder browser owned by `owner`, starting at `current`; TRUE with the chosen path.
BOOL browseForFolder(HWND owner, const CString &title, const CString &current, CString *chosen);

// Streams the RTF file into the rich edit control through a read callback on the open file.
BOOL streamRtfFile(HWND edit, HANDLE file);
void initRichEditLibrary();
