// The framework's point, size and rectangle: the Windows structures with arithmetic.
#pragma once

#include "winuser_window.h"

// Adds constructors and arithmetic to the plain Windows POINT, SIZE and RECT, with no data or
// virtual functions of their own, so an object can stand wherever the base structure is expected.
// A rectangle includes its left and top edges but not its right and bottom ones, so its width is
// simply right minus left. The MoveTo methods work through OffsetRect and keep the size. None of
// the methods reorders the edges, so shrinking too far leaves an inverted rectangle, which
// IsRectEmpty reports as empty.
class CPoint : public POINT
{
  public:
    CPoint() : POINT{0, 0}
    {
    }
    CPoint(int x0, int y0) : POINT{x0, y0}
    {
    }
    CPoint(POINT p) : POINT(p)
    {
    }
    // The casts to short keep the sign of each half: a low word of 0xFFF6 gives x = -10, a point
    // left of the origin, where the bare word would give 65526.
    explicit CPoint(LPARAM l) : POINT{static_cast<short>(LOWORD(l)), static_cast<short>(HIWORD(l))}
    {
    }
    void Offset(int dx, int dy)
    {
        x += dx;
        y += dy;
    }
    bool operator==(const POINT &o) const
    {
        return x == o.x && y == o.y;
    }
};

class CSize : public SIZE
{
  public:
    CSize() : SIZE{0, 0}
    {
    }
    CSize(int cx0, int cy0) : SIZE{cx0, cy0}
    {
    }
    CSize(SIZE s) : SIZE(s)
    {
    }
};

class CRect : public RECT
{
  public:
    CRect() : RECT{0, 0, 0, 0}
    {
    }
    CRect(int l, int t, int r, int b) : RECT{l, t, r, b}
    {
    }
    CRect(const RECT &r) : RECT(r)
    {
    }
    // A null pointer gives the rectangle 0, 0, 0, 0.
    CRect(const RECT *r) : RECT(r ? *r : RECT{})
    {
    }
    CRect(POINT p, SIZE s) : RECT{p.x, p.y, p.x + s.cx, p.y + s.cy}
    {
    }
    int Width() const
    {
        return right - left;
    }
    int Height() const
    {
        return bottom - top;
    }
    CSize Size() const
    {
        return CSize(Width(), Height());
    }
    CPoint TopLeft() const
    {
        return CPoint(left, top);
    }
    CPoint BottomRight() const
    {
        return CPoint(right, bottom);
    }
    CPoint CenterPoint() const
    {
        // Integer division drops the half: edges 0 and 5 give 2.
        return CPoint((left + right) / 2, (top + bottom) / 2);
    }
    BOOL IsRectEmpty() const
    {
        return right <= left || bottom <= top;
    }
    BOOL PtInRect(POINT p) const
    {
        // With left 0 and right 10, x = 9 is inside and x = 10 is not, so rectangles that share an
        // edge never both claim a point.
        return p.x >= left && p.x < right && p.y >= top && p.y < bottom;
    }
    void SetRect(int l, int t, int r, int b)
    {
        left = l;
        top = t;
        right = r;
        bottom = b;
    }
    void SetRectEmpty()
    {
        SetRect(0, 0, 0, 0);
    }
    void OffsetRect(int dx, int dy)
    {
        left += dx;
        right += dx;
        top += dy;
        bottom += dy;
    }
    void OffsetRect(POINT p)
    {
        OffsetRect(p.x, p.y);
    }
    void InflateRect(int dx, int dy)
    {
        left -= dx;
        right += dx;
        top -= dy;
        bottom += dy;
    }
    void DeflateRect(int dx, int dy)
    {
        InflateRect(-dx, -dy);
    }
    void DeflateRect(int l, int t, int r, int b)
    {
        left += l;
        top += t;
        right -= r;
        bottom -= b;
    }
    void MoveToXY(int x, int y)
    {
        OffsetRect(x - left, y - top);
    }
    void MoveToY(int y)
    {
        OffsetRect(0, y - top);
    }
    void MoveToX(int x)
    {
        OffsetRect(x - left, 0);
    }
    operator LPRECT()
    {
        return this;
    }
    operator LPCRECT() const
    {
        return this;
    }
    bool operator==(const RECT &o) const
    {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
};
