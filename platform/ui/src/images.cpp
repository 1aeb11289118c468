// Bitmaps and icons from a module's resources, the system icons, and image lists. Resource bytes
// are read as outside input: a header that lies about sizes gives no bitmap, never a read past it.
#include "commctrl.h"
#include "gdi_internal.h"
#include "plat/ui/resources.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

namespace plat::ui
{

// Turns resource bytes into Surface pixels, wraps them as bitmaps and icons, and keeps image lists
// cut from bitmaps. A load call finds the resource blob, decodes it to a Surface plus, for icons,
// a mask, and hands both to makeBitmap or makeIcon; drawing takes the surfaces back out and passes
// them to blit. In the masks built here a non-zero pixel is transparent. Two tables are shared
// between threads, the system icons already drawn and the live image lists, each behind its own
// mutex. An image list must be created before images are added, and overlays can name only images
// already added.
HBITMAP makeBitmap(std::shared_ptr<Surface> surface, int bpp);
HICON makeIcon(std::shared_ptr<Surface> surface, std::shared_ptr<Surface> mask, bool shared);
bool iconPixels(HICON icon, std::shared_ptr<Surface> *bits, std::shared_ptr<Surface> *mask);
bool blit(HDC dest, int xd, int yd, int wd, int hd, const Surface &src, int srcBaseX, int srcBaseY, int xs,
          int ys, int ws, int hs, DWORD rop, const uint32_t *transparent, const Surface *mask);

namespace
{

// Built byte by byte, so neither the alignment of `p` nor the host's byte order matters: 28 00 00
// 00 gives 40. The caller must have checked that four bytes are there.
uint32_t le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t le16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// A device-independent bitmap (header, palette, pixels); `heightRows` overrides the header's
// height (icons store twice their height for the mask). The AND mask of an icon follows when
// `mask` is given.
std::shared_ptr<Surface> decodeDib(const unsigned char *data, size_t size, int *bpp, int heightRows,
                                   std::shared_ptr<Surface> *mask)
{
    // The fields read below all lie in the first 40 bytes, so this check has to come before the
    // first le32.
    if (size < 40)
        return nullptr;
    const uint32_t headerSize = le32(data);
    // A header longer than 40 bytes is accepted and its extra fields are skipped, because the
    // palette is looked for at headerSize rather than at 40.
    if (headerSize < 40 || headerSize > size)
        return nullptr;
    const int32_t width = static_cast<int32_t>(le32(data + 4));
    int32_t height = static_cast<int32_t>(le32(data + 8));
    const uint16_t bits = le16(data + 14);
    const uint32_t compression = le32(data + 16);
    uint32_t colors = le32(data + 32);
    // The override replaces only the row count. The sign still comes from the header, since a
    // negative height marks rows stored top to bottom.
    if (heightRows)
        height = height < 0 ? -heightRows : heightRows;
    const bool topDown = height < 0;
    const int64_t rows = std::llabs(static_cast<long long>(height));
    // The limits also keep the size arithmetic small: 16384 pixels of 32 bits make a stride of
    // 65536, and 16384 such rows make 2^30 bytes, which fits a 32-bit size_t.
    if (width <= 0 || rows <= 0 || width > 16384 || rows > 16384 || compression != BI_RGB ||
        (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32))
        return nullptr;
    // Zero stands for a full palette, and a count too large for the depth is cut to it: a 4-bit
    // image gets 16 entries in either case.
    if (bits <= 8 && (colors == 0 || colors > (1u << bits)))
        colors = 1u << bits;
    if (bits > 8)
        colors = 0;
    const size_t paletteAt = headerSize;
    const size_t pixelsAt = paletteAt + static_cast<size_t>(colors) * 4;
    // Rows are padded to whole 32-bit words. Ten pixels of 24 bits are 240 bits, which round up to
    // 8 words, or 32 bytes.
    const size_t stride = ((static_cast<size_t>(width) * bits + 31) / 32) * 4;
    // pixelsAt is compared with size first; otherwise the unsigned subtraction after it could wrap
    // to a huge number and let a short blob through.
    if (pixelsAt > size || stride * static_cast<size_t>(rows) > size - pixelsAt)
        return nullptr;
    auto surface = std::make_shared<Surface>(width, static_cast<int>(rows), 0);
    for (int64_t r = 0; r < rows; ++r)
    {
        const unsigned char *line = data + pixelsAt + stride * static_cast<size_t>(r);
        // In a bottom-up image the first stored row is the lowest one, so with 32 rows r = 0 lands
        // on y = 31.
        const int y = static_cast<int>(topDown ? r : rows - 1 - r);
        for (int x = 0; x < width; ++x)
        {
            uint32_t p = 0;
            if (bits >= 24)
            {
                // The bytes are stored blue, green, red and are packed as 0xRRGGBB. With 32 bits
                // per pixel the fourth byte is skipped and carries no transparency.
                const unsigned char *q = line + static_cast<size_t>(x) * (bits / 8);
                p = static_cast<uint32_t>(q[2]) << 16 | static_cast<uint32_t>(q[1]) << 8 | q[0];
            }
            else
            {
                const size_t bit = static_cast<size_t>(x) * bits;
                // The leftmost pixel sits in the highest bits of its byte. With 4 bits and x = 3,
                // bit is 12, so byte 1 is shifted by 8 - 4 - 4 = 0 and its low half is the palette
                // index.
                const unsigned v = (line[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                const unsigned char *c = data + paletteAt + static_cast<size_t>(v) * 4;
                p = static_cast<uint32_t>(c[2]) << 16 | static_cast<uint32_t>(c[1]) << 8 | c[0];
            }
            surface->set(x, y, p);
        }
    }
    if (mask)
    {
        // The mask holds one bit per pixel right after the colour rows, with its own padding: a
        // width of 48 takes 8 bytes a row. If the data ends too early the image still decodes and
        // *mask is left as it was.
        const size_t maskAt = pixelsAt + stride * static_cast<size_t>(rows);
        const size_t maskStride = ((static_cast<size_t>(width) + 31) / 32) * 4;
        if (maskAt <= size && maskStride * static_cast<size_t>(rows) <= size - maskAt)
        {
            *mask = std::make_shared<Surface>(width, static_cast<int>(rows), 0);
            for (int64_t r = 0; r < rows; ++r)
                for (int x = 0; x < width; ++x)
                    if ((data[maskAt + maskStride * static_cast<size_t>(r) + static_cast<size_t>(x) / 8] >>
                         (7 - x % 8)) &
                        1)
                        (*mask)->set(x, static_cast<int>(topDown ? r : rows - 1 - r), 1);
        }
    }
    *bpp = bits;
    return surface;
}

// An icon file: the entry closest to `want` pixels that is a DIB (PNG entries are not read).
std::shared_ptr<Surface> decodeIco(const unsigned char *data, size_t size, int want,
                                   std::shared_ptr<Surface> *mask)
{
    if (size < 6 || le16(data) != 0 || le16(data + 2) != 1)
        return nullptr;
    const unsigned count = le16(data + 4);
    // Each directory entry is 16 bytes, so the whole directory is proved present before the loop
    // reads from it.
    if (size < 6 + static_cast<size_t>(count) * 16)
        return nullptr;
    std::shared_ptr<Surface> best;
    int bestDistance = 1 << 30;
    for (unsigned i = 0; i < count; ++i)
    {
        const unsigned char *e = data + 6 + i * 16;
        // The width has one byte in the directory, and 0 stands for 256.
        const int w = e[0] ? e[0] : 256;
        const uint32_t bytes = le32(e + 8), offset = le32(e + 12);
        // The offset is tested before it is subtracted, so the difference cannot wrap. The minimum
        // of 40 bytes keeps the signature test and the height read below inside the entry.
        if (offset > size || bytes > size - offset || bytes < 40)
            continue;
        const unsigned char *dib = data + offset;
        if (std::memcmp(dib, "\x89PNG", 4) == 0)
            continue;
        int bpp = 0;
        std::shared_ptr<Surface> m;
        // The stored height counts colour rows and mask rows together: 64 means a 32-row picture
        // followed by 32 mask rows.
        const int32_t rows = static_cast<int32_t>(le32(dib + 8)) / 2;
        auto s = decodeDib(dib, bytes, &bpp, rows, &m);
        // The comparison is strict, so on a tie the earlier entry stays. With want = 32, entries
        // of 16 and 48 are both 16 away and the first one is kept. The mask is replaced together
        // with the picture, even by null.
        if (s && std::abs(w - want) < bestDistance)
        {
            bestDistance = std::abs(w - want);
            best = s;
            *mask = m;
        }
    }
    return best;
}

// The system icons, drawn here: a warning triangle, an information or question disc, an error disc
// and a plain application window.
HICON systemIcon(uintptr_t id)
{
    static std::mutex lock;
    // Allocated with new and not deleted, so the table outlives static destruction and late calls
    // during exit still find it.
    static std::map<uintptr_t, HICON> *made = new std::map<uintptr_t, HICON>();
    // Held while the icon is drawn as well, so two threads asking for the same id cannot both make
    // it.
    std::lock_guard<std::mutex> guard(lock);
    auto it = made->find(id);
    if (it != made->end())
        return it->second;
    if (id < 32512 || id > 32518)
        return nullptr;
    const int n = 32;
    auto bits = std::make_shared<Surface>(n, n, 0xFFFFFF);
    // The mask starts out fully transparent. Painting a pixel also clears its mask entry, so only
    // what is painted shows.
    auto mask = std::make_shared<Surface>(n, n, 1);
    auto paint = [&](int x, int y, uint32_t c) {
        bits->set(x, y, c);
        mask->set(x, y, 0);
    };
    const uint32_t fill = id == 32515 ? 0xFFC800 : id == 32513 ? 0xD32F2F : id == 32512 ? 0xE8E8E8 : 0x1E64C8;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
        {
            bool inside;
            // The triangle widens by one pixel on each side for every two rows: row 2 holds only x
            // = 16, and row 29 reaches from x = 2 to x = 30.
            if (id == 32515)
                inside = y >= 2 && y <= 29 && std::abs(x - 16) * 2 <= (y - 2) + 1; // a triangle
            else if (id == 32512)
                inside = x >= 2 && x <= 29 && y >= 4 && y <= 27;
            else
                inside = (x - 15.5) * (x - 15.5) + (y - 15.5) * (y - 15.5) <= 14.5 * 14.5;
            if (inside)
                paint(x, y, fill);
        }
    // The mark in the middle: "!" for warning, "i" for information, "?" a hook, "x" for error.
    const uint32_t ink = id == 32515 ? 0x000000 : 0xFFFFFF;
    // y1 is excluded and the bar is three pixels wide, so bar(23, 26) fills rows 23 to 25 in
    // columns 15 to 17.
    auto bar = [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y)
            for (int x = 15; x < 18; ++x)
                paint(x, y, ink);
    };
    if (id == 32515)
        bar(11, 21), bar(23, 26);
    if (id == 32516 || id == 32518)
        bar(8, 11), bar(13, 25);
    if (id == 32513)
        for (int k = 9; k < 23; ++k)
            for (int t = 0; t < 2; ++t)
            {
                // Two pixels per row thicken the stroke, and 31 - x mirrors it into the second arm
                // of the cross.
                paint(k + t, k, ink);
                paint(31 - k - t, k, ink);
            }
    if (id == 32514)
        for (int k = 0; k < 10; ++k)
            paint(12 + k, 9, ink), paint(21, 9 + k / 2, ink), paint(16, 18 + k / 3, ink);
    if (id == 32512)
        for (int x = 2; x <= 29; ++x)
            for (int y = 4; y < 9; ++y)
                paint(x, y, 0x2B579A);
    // Made as shared because the table hands this one handle to every later request for the id.
    HICON icon = makeIcon(bits, mask, true);
    (*made)[id] = icon;
    return icon;
}

} // namespace

// Accepts a bitmap with or without the 14-byte "BM" file header. The pixel offset in that header
// is not used; pixels are taken to follow the palette. On failure the result is null and
// *bitsPerPixel keeps its old value.
std::shared_ptr<Surface> decodeBmp(const unsigned char *data, size_t size, int *bitsPerPixel)
{
    int bpp = 0;
    std::shared_ptr<Surface> s;
    if (size >= 14 && data[0] == 'B' && data[1] == 'M')
        s = decodeDib(data + 14, size - 14, &bpp, 0, nullptr);
    else
        s = decodeDib(data, size, &bpp, 0, nullptr);
    if (s && bitsPerPixel)
        *bitsPerPixel = bpp;
    return s;
}

} // namespace plat::ui

HBITMAP WINAPI LoadBitmapW(HINSTANCE hInstance, LPCWSTR lpBitmapName)
{
    const plat::ui::res::BlobDef *blob = plat::ui::res::findBlob(hInstance, 2, lpBitmapName);
    if (!blob)
    {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    int bpp = 0;
    auto surface = plat::ui::decodeBmp(blob->data, blob->size, &bpp);
    if (!surface)
    {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    return plat::ui::makeBitmap(surface, bpp);
}

HICON WINAPI LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName)
{
    return static_cast<HICON>(
        LoadImageW(hInstance, lpIconName, IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
}

HCURSOR WINAPI LoadCursorW(HINSTANCE, LPCWSTR)
{
    return plat::ui::systemIcon(32512);
}

HANDLE WINAPI LoadImageW(HINSTANCE hInst, LPCWSTR name, UINT type, int cx, int, UINT fuLoad)
{
    if (type == IMAGE_BITMAP)
        return LoadBitmapW(hInst, name);
    if (type != IMAGE_ICON)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Without a module, an integer name is a system icon id. A string name, or any name with a
    // module, goes on to the resource lookup.
    if (!hInst && IS_INTRESOURCE(name))
    {
        HICON icon = plat::ui::systemIcon(reinterpret_cast<uintptr_t>(name));
        if (!icon)
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return icon;
    }
    const plat::ui::res::BlobDef *blob = plat::ui::res::findBlob(hInst, 3, name);
    if (!blob)
    {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    std::shared_ptr<plat::ui::Surface> mask;
    // Only the width steers the choice of entry, and a width of 0 or less asks for 32 pixels. The
    // icon keeps the size of the entry found; it is not scaled here.
    auto bits = plat::ui::decodeIco(blob->data, blob->size, cx > 0 ? cx : 32, &mask);
    if (!bits)
    {
        // An icon we cannot read still shows as the application's.
        std::shared_ptr<plat::ui::Surface> appBits;
        plat::ui::iconPixels(plat::ui::systemIcon(32512), &appBits, &mask);
        bits = appBits;
    }
    return plat::ui::makeIcon(bits, mask, (fuLoad & LR_SHARED) != 0);
}

BOOL WINAPI DestroyIcon(HICON hIcon)
{
    std::shared_ptr<plat::ui::Surface> bits, mask;
    // Only a handle that iconPixels accepts as an icon goes on to DeleteObject; otherwise a handle
    // of another kind of object could be deleted through this call.
    if (!plat::ui::iconPixels(hIcon, &bits, &mask))
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return DeleteObject(hIcon);
}

BOOL WINAPI DrawIconEx(HDC hdc, int xLeft, int yTop, HICON hIcon, int cxWidth, int cyWidth, UINT, HBRUSH,
                       UINT)
{
    std::shared_ptr<plat::ui::Surface> bits, mask;
    if (!plat::ui::iconPixels(hIcon, &bits, &mask))
        return FALSE;
    // A zero width or height means the icon's own size in that direction, which is what DrawIcon
    // relies on.
    const int w = cxWidth ? cxWidth : bits->width, h = cyWidth ? cyWidth : bits->height;
    return plat::ui::blit(hdc, xLeft, yTop, w, h, *bits, 0, 0, 0, 0, bits->width, bits->height, SRCCOPY,
                          nullptr, mask.get());
}

BOOL WINAPI DrawIcon(HDC hDC, int X, int Y, HICON hIcon)
{
    return DrawIconEx(hDC, X, Y, hIcon, 0, 0, 0, nullptr, DI_NORMAL);
}

// ---- image lists

struct _IMAGELIST
{
    int cx = 0, cy = 0;
    UINT flags = 0;
    // images and masks run in parallel: index n in both belongs to the same picture, so they must
    // grow together.
    std::vector<std::shared_ptr<plat::ui::Surface>> images;
    std::vector<std::shared_ptr<plat::ui::Surface>> masks; // non-zero: transparent
    int overlays[16]{};                                    // overlay n -> image index + 1
};

namespace
{
std::mutex g_listsLock;
// Owns the lists. A handle is the address of its list, but it is looked up here rather than
// dereferenced, so an unknown handle gives null.
std::map<HIMAGELIST, std::unique_ptr<_IMAGELIST>> *g_lists =
    new std::map<HIMAGELIST, std::unique_ptr<_IMAGELIST>>();

// The lock covers the lookup only, not the use of the result. A list must therefore not be
// destroyed while another call is still working with it.
_IMAGELIST *listOf(HIMAGELIST h)
{
    std::lock_guard<std::mutex> guard(g_listsLock);
    auto it = g_lists->find(h);
    return it == g_lists->end() ? nullptr : it->second.get();
}

int addImages(HIMAGELIST himl, HBITMAP hbm, const uint32_t *maskColor, HBITMAP hbmMask)
{
    _IMAGELIST *list = listOf(himl);
    auto bits = plat::ui::bitmapSurface(hbm);
    if (!list || !bits || list->cx <= 0 || bits->height < 1)
        return -1;
    auto maskBits = hbmMask ? plat::ui::bitmapSurface(hbmMask) : nullptr;
    const int first = static_cast<int>(list->images.size());
    // The bitmap is a strip of images side by side, and a remainder narrower than one image is
    // dropped: 70 pixels at cx = 16 give 4 images.
    const int count = bits->width / list->cx;
    if (count <= 0)
        return -1;
    for (int n = 0; n < count; ++n)
    {
        auto image = std::make_shared<plat::ui::Surface>(list->cx, list->cy, 0xFFFFFF);
        auto mask = std::make_shared<plat::ui::Surface>(list->cx, list->cy, 0);
        for (int y = 0; y < list->cy; ++y)
            for (int x = 0; x < list->cx; ++x)
            {
                const int sx = n * list->cx + x;
                // A bitmap lower than the list's images fills just the upper part; the missing
                // rows become transparent.
                if (!bits->inside(sx, y))
                {
                    mask->set(x, y, 1);
                    continue;
                }
                const uint32_t p = bits->at(sx, y);
                image->set(x, y, p);
                // A pixel is transparent if it equals the key colour or is set in the mask bitmap,
                // but only in a list created with ILC_MASK.
                const bool clear = (list->flags & ILC_MASK) &&
                                   ((maskColor && p == *maskColor) || (maskBits && maskBits->at(sx, y) != 0));
                mask->set(x, y, clear ? 1 : 0);
            }
        list->images.push_back(image);
        list->masks.push_back(mask);
    }
    return first;
}
} // namespace

HIMAGELIST WINAPI ImageList_Create(int cx, int cy, UINT flags, int, int)
{
    if (cx <= 0 || cy <= 0 || cx > 1024 || cy > 1024)
        return nullptr;
    auto list = std::make_unique<_IMAGELIST>();
    list->cx = cx;
    list->cy = cy;
    list->flags = flags;
    // Taken before the move below, after which list.get() would be null.
    HIMAGELIST h = list.get();
    std::lock_guard<std::mutex> guard(g_listsLock);
    (*g_lists)[h] = std::move(list);
    return h;
}

BOOL WINAPI ImageList_Destroy(HIMAGELIST himl)
{
    std::lock_guard<std::mutex> guard(g_listsLock);
    return g_lists->erase(himl) ? TRUE : FALSE;
}

int WINAPI ImageList_Add(HIMAGELIST himl, HBITMAP hbmImage, HBITMAP hbmMask)
{
    return addImages(himl, hbmImage, nullptr, hbmMask);
}

int WINAPI ImageList_AddMasked(HIMAGELIST himl, HBITMAP hbmImage, COLORREF crMask)
{
    // Converted to the pixel order of a Surface, because addImages compares it directly with
    // stored pixels.
    const uint32_t key = plat::ui::fromColorRef(crMask);
    return addImages(himl, hbmImage, &key, nullptr);
}

int WINAPI ImageList_GetImageCount(HIMAGELIST himl)
{
    _IMAGELIST *list = listOf(himl);
    return list ? static_cast<int>(list->images.size()) : 0;
}

BOOL WINAPI ImageList_GetIconSize(HIMAGELIST himl, int *cx, int *cy)
{
    _IMAGELIST *list = listOf(himl);
    if (!list || !cx || !cy)
        return FALSE;
    *cx = list->cx;
    *cy = list->cy;
    return TRUE;
}

BOOL WINAPI ImageList_SetOverlayImage(HIMAGELIST himl, int iImage, int iOverlay)
{
    _IMAGELIST *list = listOf(himl);
    if (!list || iOverlay < 1 || iOverlay > 15 || iImage < 0 ||
        iImage >= static_cast<int>(list->images.size()))
        return FALSE;
    // Stored as index + 1 so that 0 can mean no overlay: image 0 is kept as 1, and drawing
    // subtracts the 1 again.
    list->overlays[iOverlay] = iImage + 1;
    return TRUE;
}

// Draws the image and then its overlay, if the style asks for one that has been set. A dx or dy of
// 0 or less means the list's own size.
BOOL WINAPI ImageList_DrawEx(HIMAGELIST himl, int i, HDC hdcDst, int x, int y, int dx, int dy, COLORREF,
                             COLORREF rgbFg, UINT fStyle)
{
    _IMAGELIST *list = listOf(himl);
    if (!list || i < 0 || i >= static_cast<int>(list->images.size()))
        return FALSE;
    const int w = dx > 0 ? dx : list->cx, h = dy > 0 ? dy : list->cy;
    auto drawOne = [&](int index) {
        plat::ui::Surface image = *list->images[static_cast<size_t>(index)];
        const plat::ui::Surface &mask = *list->masks[static_cast<size_t>(index)];
        if (fStyle & (ILD_BLEND50 | ILD_BLEND25))
        {
            const uint32_t with =
                rgbFg == CLR_DEFAULT || rgbFg == CLR_NONE ? 0x0078D7 : plat::ui::fromColorRef(rgbFg);
            // The tint covers the whole image with weight 128 for the 50 style and 64 for the 25
            // style; if both bits are set, 50 wins.
            const unsigned alpha = (fStyle & ILD_BLEND50) ? 128 : 64;
            for (int yy = 0; yy < image.height; ++yy)
                for (int xx = 0; xx < image.width; ++xx)
                    image.blend(xx, yy, with, alpha);
        }
        const bool masked = (fStyle & ILD_TRANSPARENT) || (list->flags & ILC_MASK);
        // The source area is cut to the target size, so a smaller target crops instead of
        // shrinking: dx = 8 on a 16-pixel image takes its left 8 columns.
        plat::ui::blit(hdcDst, x, y, w, h, image, 0, 0, 0, 0, std::min(w, image.width),
                       std::min(h, image.height), SRCCOPY, nullptr, masked ? &mask : nullptr);
    };
    drawOne(i);
    const int overlay = static_cast<int>((fStyle & ILD_OVERLAYMASK) >> 8);
    if (overlay > 0 && list->overlays[overlay] > 0)
    {
        const UINT saved = fStyle;
        // drawOne reads fStyle by reference. Adding ILD_TRANSPARENT makes it use the overlay's
        // mask even in a list without ILC_MASK, so the picture beneath stays visible around the
        // overlay.
        fStyle |= ILD_TRANSPARENT;
        drawOne(list->overlays[overlay] - 1);
        fStyle = saved;
    }
    return TRUE;
}

BOOL WINAPI ImageList_Draw(HIMAGELIST himl, int i, HDC hdcDst, int x, int y, UINT fStyle)
{
    return ImageList_DrawEx(himl, i, hdcDst, x, y, 0, 0, CLR_DEFAULT, CLR_DEFAULT, fStyle);
}
