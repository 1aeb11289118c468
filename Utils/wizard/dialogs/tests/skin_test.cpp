// The skin's three-part stretch: the end columns kept and the middle stretched, and targets too
// narrow for three parts taking the whole source.
#include "skin.h"

#include <gtest/gtest.h>

namespace
{

struct Surface
{
    Surface(int width, int height)
    {
        dc = CreateCompatibleDC(nullptr);
        bitmap = CreateCompatibleBitmap(dc, width, height);
        old = SelectObject(dc, bitmap);
    }
    ~Surface()
    {
        SelectObject(dc, old);
        DeleteObject(bitmap);
        DeleteDC(dc);
    }
    HDC dc;
    HBITMAP bitmap;
    HGDIOBJ old;
};

TEST(Skin, ThreePartStretchKeepsTheEndsAndTakesNarrowTargetsWhole)
{
    // A 5 x 2 source: red edge, green middle, blue edge.
    Surface source(5, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 5; ++x)
            SetPixel(source.dc, x, y, x == 0 ? RGB(255, 0, 0) : x == 4 ? RGB(0, 0, 255) : RGB(0, 255, 0));
    struct Case
    {
        int width;
        std::vector<COLORREF> row;
    } cases[] = {
        {8,
         {RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 255, 0), RGB(0, 255, 0), RGB(0, 255, 0), RGB(0, 255, 0),
          RGB(0, 255, 0), RGB(0, 0, 255)}},
        {3, {RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255)}},
        {2, {RGB(255, 0, 0), RGB(0, 0, 255)}}, // no middle: the two ends
        {1, {RGB(255, 0, 0)}},
    };
    for (const Case &c : cases)
    {
        Surface target(c.width, 4);
        drawStretched3(target.dc, 0, 0, c.width, 4, source.dc, 5, 2);
        for (int x = 0; x < c.width; ++x)
        {
            EXPECT_EQ(GetPixel(target.dc, x, 0), c.row[x]) << c.width << " " << x;
            EXPECT_EQ(GetPixel(target.dc, x, 3), c.row[x]) << c.width << " " << x;
        }
    }
    drawStretched3(source.dc, 0, 0, 0, 4, source.dc, 5, 2); // nothing to draw: nothing happens
}

TEST(Skin, SizesScaleWithTheDotsPerInch)
{
    EXPECT_EQ(skinScale(19, 96), 19);
    EXPECT_EQ(skinScale(19, 192), 38);
    EXPECT_EQ(skinScale(67, 192), 134);
}

} // namespace
