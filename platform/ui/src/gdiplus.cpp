// GDI+'s flat interface for brushes and filled rectangles, drawing through the DC's surface.
#include "gdiplus.h"

#include "gdi_internal.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>

namespace plat::ui
{
// Used here for its result and outputs: false means the DC can't be drawn on, otherwise `surface`
// receives the pixels and `x`, `y` the offset to add to the caller's coordinates.
bool dcSurface(HDC hdc, std::shared_ptr<Surface> *surface, int *x, int *y);
} // namespace plat::ui

class GpGraphics
{
  public:
    HDC dc;
};

// The virtual destructor matters because GdipDeleteBrush deletes every kind of brush through this
// base.
class GpBrush
{
  public:
    virtual ~GpBrush() = default;
    // The colour at a point, alpha in the top byte.
    virtual ARGB at(int x, int y) const = 0;
};

class GpSolidFill : public GpBrush
{
  public:
    explicit GpSolidFill(ARGB c) : color(c)
    {
    }
    ARGB at(int, int) const override
    {
        return color;
    }
    ARGB color;
};

// Colours depend on the projection of a point onto the line p1 to p2, so points along a
// perpendicular to that line share one colour.
class GpLineGradient : public GpBrush
{
  public:
    GpLineGradient(GpPoint a, GpPoint b, ARGB c1, ARGB c2, GpWrapMode w)
        : p1(a), p2(b), from(c1), to(c2), wrap(w)
    {
    }
    ARGB at(int x, int y) const override
    {
        const double dx = p2.X - p1.X, dy = p2.Y - p1.Y;
        const double length = dx * dx + dy * dy;
        // Samples the pixel's centre: with a line from (0,0) to (10,0), x = 0 gives t = 0.05 and x
        // = 9 gives 0.95. The length test prevents a division by zero.
        double t = length > 0 ? ((x + 0.5 - p1.X) * dx + (y + 0.5 - p1.Y) * dy) / length : 0;
        if (wrap == WrapModeClamp)
            t = std::clamp(t, 0.0, 1.0);
        else
        {
            // Floor, not truncation, keeps t in 0..1 left of the start too: -0.25 becomes whole -1
            // and t 0.75. In the modes other than tile and clamp odd repeats run backwards, so
            // 1.25 gives 0.75 where tiling gives 0.25.
            const double whole = std::floor(t);
            t -= whole;
            if (wrap != WrapModeTile && static_cast<long long>(whole) % 2 != 0)
                t = 1 - t;
        }
        // Interpolates one byte, alpha included, and puts it back in place: from 0 to 255 at t =
        // 0.25 is 63.75, rounded to 64. This relies on t being within 0..1, or a channel could
        // spill into its neighbours.
        auto mix = [&](int shift) {
            const double a = (from >> shift) & 0xFF, b = (to >> shift) & 0xFF;
            return static_cast<ARGB>(std::lround(a + (b - a) * t)) << shift;
        };
        return mix(24) | mix(16) | mix(8) | mix(0);
    }
    GpPoint p1, p2;
    ARGB from, to;
    GpWrapMode wrap;
};

namespace
{

std::atomic<int> g_started{0};
std::mutex g_lock;
// Guarded by g_lock. The set itself is never deleted, so calls made during static destruction
// still find it.
std::set<const void *> *g_live = new std::set<const void *>(); // objects made and not deleted

bool started()
{
    return g_started.load() > 0;
}

// Compares the address without dereferencing it, so a pointer to a deleted object can be tested.
template <class T> bool live(const T *p)
{
    std::lock_guard<std::mutex> guard(g_lock);
    return p && g_live->count(p) != 0;
}

template <class T> T *keep(T *p)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_live->insert(p);
    return p;
}

// Lookup and removal happen under one lock, so of two deletes of the same pointer just one gets
// true and goes on to free it. Null is never in the set and yields false.
bool forget(const void *p)
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_live->erase(p) != 0;
}

} // namespace

GpStatus WINAPI GdipCreateFromHDC(HDC hdc, GpGraphics **graphics)
{
    if (!started())
        return GdiplusNotInitialized;
    // The surface and offset are discarded; the call only checks the DC. The graphics object keeps
    // the handle, and each fill looks the surface up again.
    std::shared_ptr<plat::ui::Surface> surface;
    int x = 0, y = 0;
    if (!graphics || !plat::ui::dcSurface(hdc, &surface, &x, &y))
        return InvalidParameter;
    *graphics = keep(new GpGraphics{hdc});
    return Ok;
}

GpStatus WINAPI GdipDeleteGraphics(GpGraphics *graphics)
{
    if (!started())
        return GdiplusNotInitialized;
    if (!forget(graphics))
        return InvalidParameter;
    delete graphics;
    return Ok;
}

GpStatus WINAPI GdipCreateSolidFill(ARGB color, GpSolidFill **brush)
{
    if (!started())
        return GdiplusNotInitialized;
    if (!brush)
        return InvalidParameter;
    *brush = keep(new GpSolidFill(color));
    return Ok;
}

GpStatus WINAPI GdipCreateLineBrushI(const GpPoint *point1, const GpPoint *point2, ARGB color1, ARGB color2,
                                     GpWrapMode wrapMode, GpLineGradient **lineGradient)
{
    if (!started())
        return GdiplusNotInitialized;
    // Coinciding points are refused because they give the gradient no direction.
    if (!point1 || !point2 || !lineGradient || (point1->X == point2->X && point1->Y == point2->Y))
        return InvalidParameter;
    *lineGradient = keep(new GpLineGradient(*point1, *point2, color1, color2, wrapMode));
    return Ok;
}

GpStatus WINAPI GdipCreateLineBrushFromRectI(const GpRect *rect, ARGB color1, ARGB color2,
                                             LinearGradientMode mode, GpWrapMode wrapMode,
                                             GpLineGradient **lineGradient)
{
    if (!started())
        return GdiplusNotInitialized;
    if (!rect || rect->Width <= 0 || rect->Height <= 0)
        return InvalidParameter;
    // The line runs from the top left corner to an edge chosen by the mode: a vertical gradient on
    // a rectangle at (0,10) with height 20 goes from (0,10) to (0,30). Positive sizes ensure the
    // ends differ, and the call below checks `lineGradient` for null.
    GpPoint a{rect->X, rect->Y};
    GpPoint b = mode == LinearGradientModeHorizontal ? GpPoint{rect->X + rect->Width, rect->Y}
                : mode == LinearGradientModeVertical ? GpPoint{rect->X, rect->Y + rect->Height}
                                                     : GpPoint{rect->X + rect->Width, rect->Y + rect->Height};
    return GdipCreateLineBrushI(&a, &b, color1, color2, wrapMode, lineGradient);
}

GpStatus WINAPI GdipSetLineWrapMode(GpLineGradient *brush, GpWrapMode wrapMode)
{
    if (!started())
        return GdiplusNotInitialized;
    if (!live(brush))
        return InvalidParameter;
    brush->wrap = wrapMode;
    return Ok;
}

GpStatus WINAPI GdipDeleteBrush(GpBrush *brush)
{
    if (!started())
        return GdiplusNotInitialized;
    if (!forget(brush))
        return InvalidParameter;
    delete brush;
    return Ok;
}

GpStatus WINAPI GdipFillRectangleI(GpGraphics *graphics, GpBrush *brush, INT x, INT y, INT width, INT height)
{
    if (!started())
        return GdiplusNotInitialized;
    if (!live(graphics) || !live(brush) || width < 0 || height < 0)
        return InvalidParameter;
    std::shared_ptr<plat::ui::Surface> surface;
    int ox = 0, oy = 0;
    if (!plat::ui::dcSurface(graphics->dc, &surface, &ox, &oy))
        return InvalidParameter;
    // The brush is asked in the caller's coordinates and the DC's offset is added only for the
    // write, so a gradient moves with the DC's origin. A zero width or height draws nothing and
    // still returns Ok.
    for (int j = y; j < y + height; ++j)
        for (int i = x; i < x + width; ++i)
        {
            const ARGB c = brush->at(i, j);
            surface->blend(i + ox, j + oy, c & 0xFFFFFF, (c >> 24) & 0xFF);
        }
    return Ok;
}

namespace Gdiplus
{

Status WINAPI GdiplusStartup(ULONG_PTR *token, const GdiplusStartupInput *input, GdiplusStartupOutput *)
{
    if (!token || !input || input->GdiplusVersion != 1)
        return InvalidParameter;
    // Startups are counted and share one token, so the interface works until each has been matched
    // by a shutdown. Objects have to be deleted before the last one, since the delete calls also
    // fail once the count is zero.
    ++g_started;
    *token = 0x6D1;
    return Ok;
}

void WINAPI GdiplusShutdown(ULONG_PTR token)
{
    if (token == 0x6D1 && g_started.load() > 0)
        --g_started;
}

} // namespace Gdiplus
