// The owner-drawn look of the target dialog, whatever the visual style of Windows: a banner above
// the client area (brand bitmap, dark gradient, title and subtitle) in space taken from the
// non-client area, a light gradient body over a dark button band, and a row of push buttons drawn
// from three bitmaps (normal, hover, pressed). Sizes are given at 96 dots per inch and scaled to
// the window's.
#pragma once

#include "afx_controls.h"

#include <memory>
#include <vector>

// MulDiv(value, dpi, 96).
int skinScale(int value, int dpi);
// Face "メイリオ", the point size at the DC's vertical resolution (the screen's when dc is NULL).
HFONT createSkinFont(int points, BOOL bold, HDC dc = nullptr);
// Three stretch copies: the first column, the middle, the last column, each over the full height.
// A target of two columns gets the two ends; one of a single column, or a source narrower than 3
// pixels, the whole source in one copy.
void drawStretched3(HDC target, int x, int y, int width, int height, HDC source, int sourceWidth,
                    int sourceHeight);
// A stretch copy from a bitmap's memory DC; a source size of 0 takes the bitmap's own.
void drawBitmap(HDC target, int x, int y, int width, int height, HDC source, HBITMAP bitmap, int sourceWidth,
                int sourceHeight);
// A vertical linear gradient over rect through GDI+; does nothing while GDI+ is not started.
void fillVerticalGradient(HDC dc, const RECT &rect, COLORREF top, COLORREF bottom);

class CSkinHeader
{
  public:
    CSkinHeader();
    ~CSkinHeader();
    CSkinHeader(const CSkinHeader &) = delete;
    CSkinHeader &operator=(const CSkinHeader &) = delete;

    // FALSE (no header, height 0) when a bitmap is missing; else the window grows by the header.
    BOOL init(HINSTANCE instance, HWND window, LPCWSTR title, LPCWSTR subtitle);
    int getHeight(int *textHeight = nullptr);
    // On the dialog's WM_NCPAINT: drawn off-screen and copied above the client area at once.
    void paint();

    HINSTANCE m_hInstance;
    HWND m_hWnd;
    int m_nDpi;
    HBITMAP m_hbmFiller;
    HBITMAP m_hbmBrand;
    int m_nBrandWidth;
    int m_nBrandHeight;
    BOOL m_bIcon;
    HICON m_hIcon;
    CString m_strTitle;
    HFONT m_hTitleFont;
    CString m_strSubtitle;
    HFONT m_hSubtitleFont;
    HPEN m_hPen1;
    HPEN m_hPen2;
    int m_nClientWidth;
    int m_nHeight;

  private:
    int scaled(int value) const
    {
        return skinScale(value, m_nDpi);
    }
    int textLeft() const
    {
        return scaled(m_bIcon ? 80 : 20);
    }
};

class CSkinPanel
{
  public:
    CSkinPanel();
    ~CSkinPanel();
    CSkinPanel(const CSkinPanel &) = delete;
    CSkinPanel &operator=(const CSkinPanel &) = delete;

    void init(HINSTANCE instance, HWND window, int dpi, int separatorY);
    // The dark band from the separator down, then the light gradient above the buttons.
    void paint(HWND window, HDC dc);

    HINSTANCE m_hInstance;
    HWND m_hWnd;
    int m_nDpi;
    int m_nSeparatorY;
    HBRUSH m_hBrush[3];
};

class CSkinButtonBar;

class CSkinButton
{
  public:
    CSkinButton();
    ~CSkinButton();
    CSkinButton(const CSkinButton &) = delete;
    CSkinButton &operator=(const CSkinButton &) = delete;

    // Id 0 is a spacer without a window; any other takes over the dialog's button of that id.
    BOOL attach(HINSTANCE instance, int dpi, CSkinButtonBar *bar, int id, HWND dialog);
    // Width and height for the bar's font and bitmaps.
    SIZE measure() const;
    void paint();

    static LRESULT CALLBACK SkinButtonProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

    HINSTANCE m_hInstance;
    int m_nDpi;
    CSkinButtonBar *m_pBar;
    int m_nId;
    int m_nState; // 0 normal, 1 hover, 2 pressed
    HWND m_hWnd;
    WCHAR m_szText[256];
    WNDPROC m_pfnPrevProc;

  private:
    void redraw();
};

class CSkinButtonBar
{
  public:
    CSkinButtonBar();
    ~CSkinButtonBar();
    CSkinButtonBar(const CSkinButtonBar &) = delete;
    CSkinButtonBar &operator=(const CSkinButtonBar &) = delete;

    BOOL init(HINSTANCE instance, HWND window);
    void attachButtons(const int *ids, int count);
    // Buttons left to right along the bottom; a spacer takes what the buttons leave.
    void arrange();
    // The spacer's strip, from the dialog's WM_PAINT.
    void paint(HDC dc);

    struct Entry
    {
        std::unique_ptr<CSkinButton> button;
        int width;
    };

    HINSTANCE m_hInstance;
    HWND m_hWnd;
    int m_nDpi;
    HFONT m_hFont;
    HBITMAP m_hbmState[3];
    HDC m_hdcState[3];
    HGDIOBJ m_hOldState[3];
    int m_nBitmapWidth;
    int m_nBitmapHeight;
    BOOL m_bScrollBar;
    std::vector<Entry> m_arrEntries;
    int m_nTotalWidth;
    int m_nBarHeight;
};
