// GDI+ as far as the product draws with it: start-up and shutdown, graphics over a DC, solid and
// linear-gradient brushes, filled rectangles (the flat interface). Until GdiplusStartup has run,
// and after the last GdiplusShutdown, every call fails with GdiplusNotInitialized and draws nothing.
#pragma once

#include "wingdi.h"

typedef DWORD ARGB;
typedef float REAL;

enum GpStatus
{
    Ok = 0,
    GenericError = 1,
    InvalidParameter = 2,
    OutOfMemory = 3,
    ObjectBusy = 4,
    InsufficientBuffer = 5,
    NotImplemented = 6,
    Win32Error = 7,
    WrongState = 8,
    Aborted = 9,
    GdiplusNotInitialized = 18
};

enum GpWrapMode
{
    WrapModeTile = 0,
    WrapModeTileFlipX = 1,
    WrapModeTileFlipY = 2,
    WrapModeTileFlipXY = 3,
    WrapModeClamp = 4
};

enum LinearGradientMode
{
    LinearGradientModeHorizontal = 0,
    LinearGradientModeVertical = 1,
    LinearGradientModeForwardDiagonal = 2,
    LinearGradientModeBackwardDiagonal = 3
};

struct GpPoint
{
    INT X;
    INT Y;
};
struct GpRect
{
    INT X;
    INT Y;
    INT Width;
    INT Height;
};

class GpGraphics;
class GpBrush;
class GpSolidFill;
class GpLineGradient;

GpStatus WINAPI GdipCreateFromHDC(HDC hdc, GpGraphics **graphics);
GpStatus WINAPI GdipDeleteGraphics(GpGraphics *graphics);
GpStatus WINAPI GdipCreateSolidFill(ARGB color, GpSolidFill **brush);
GpStatus WINAPI GdipCreateLineBrushI(const GpPoint *point1, const GpPoint *point2, ARGB color1, ARGB color2,
                                     GpWrapMode wrapMode, GpLineGradient **lineGradient);
GpStatus WINAPI GdipCreateLineBrushFromRectI(const GpRect *rect, ARGB color1, ARGB color2,
                                             LinearGradientMode mode, GpWrapMode wrapMode,
                                             GpLineGradient **lineGradient);
GpStatus WINAPI GdipSetLineWrapMode(GpLineGradient *brush, GpWrapMode wrapMode);
GpStatus WINAPI GdipDeleteBrush(GpBrush *brush);
GpStatus WINAPI GdipFillRectangleI(GpGraphics *graphics, GpBrush *brush, INT x, INT y, INT width, INT height);

namespace Gdiplus
{
typedef ::GpStatus Status;
struct GdiplusStartupInput
{
    UINT32 GdiplusVersion = 1;
    void *DebugEventCallback = nullptr;
    BOOL SuppressBackgroundThread = FALSE;
    BOOL SuppressExternalCodecs = FALSE;
};
struct GdiplusStartupOutput
{
    void *NotificationHook;
    void *NotificationUnhook;
};
// Counted: GDI+ stays started while any start-up has no shutdown yet.
Status WINAPI GdiplusStartup(ULONG_PTR *token, const GdiplusStartupInput *input,
                             GdiplusStartupOutput *output);
void WINAPI GdiplusShutdown(ULONG_PTR token);
inline ARGB MakeARGB(BYTE a, BYTE r, BYTE g, BYTE b)
{
    return (static_cast<ARGB>(a) << 24) | (static_cast<ARGB>(r) << 16) | (static_cast<ARGB>(g) << 8) | b;
}
} // namespace Gdiplus
