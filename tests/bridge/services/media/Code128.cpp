/*
 * Turns printable ASCII text into the bar and space widths of a Code 128 set B symbol and paints
 * them. widths() looks each symbol value up in the width table, and draw() lays those widths out
 * left to right after a quiet zone, filling only the bars.
 */
#include "Code128.h"

#include <QPainter>
#include <QVector>

namespace {

// Bar, space, bar, space, bar, space widths in modules of every symbol value
// 0 to 105 (eleven modules each); 106 is the stop pattern, with a final bar.
const char* const patterns[] = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212", "221213",
    "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221", "223211", "221132",
    "221231", "213212", "223112", "312131", "311222", "321122", "321221", "312212", "322112", "322211",
    "212123", "212321", "232121", "111323", "131123", "131321", "112313", "132113", "132311", "211313",
    "231113", "231311", "112133", "112331", "132131", "113123", "113321", "133121", "313121", "211331",
    "231131", "213113", "213311", "213131", "311123", "311321", "331121", "312113", "312311", "332111",
    "314111", "221411", "431111", "111224", "111422", "121124", "121421", "141122", "141221", "112214",
    "112412", "122114", "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111",
    "111242", "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311", "113141",
    "114131", "311141", "411131", "211412", "211214", "211232", "2331112",
};

const int startB = 104;
const int stop = 106;
const int quietZone = 10;

void append(QVector<int>& widths, int value)
{
    for (const char* p = patterns[value]; *p; ++p)
        widths << (*p - '0');
}

} // namespace

QVector<int> Code128::widths(const QString& text)
{
    QVector<int> result;
    append(result, startB);
    int checksum = startB;
    int position = 1;
    for (const QChar c : text) {
        // Printable ASCII maps to 0 to 94: a space (32) is 0, 'A' (65) is 33 and '~' (126) is 94.
        // Any other character makes the whole result empty.
        const int value = c.unicode() - 32;
        if (value < 0 || value > 94)
            return {};
        append(result, value);
        // Each data value is weighted by its place, starting at 1 after the start value. For "A"
        // the sum is 104 + 33 × 1 = 137, and 137 % 103 gives the check value 34.
        checksum += value * position++;
    }
    append(result, checksum % 103);
    append(result, stop);
    return result;
}

QImage Code128::draw(const QString& text, int module, int height)
{
    const QVector<int> bars = widths(text);
    if (bars.isEmpty())
        return {};
    // The image width in modules is both quiet zones plus every width; each module is then
    // `module` pixels wide.
    int modules = 2 * quietZone;
    for (int w : bars)
        modules += w;
    QImage image(modules * module, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    int x = quietZone * module;
    for (int i = 0; i < bars.size(); ++i) {
        // Even indices are bars. Spaces are only skipped over, so they keep the white fill.
        if (i % 2 == 0)
            painter.fillRect(x, 0, bars.at(i) * module, height, Qt::black);
        x += bars.at(i) * module;
    }
    return image;
}
