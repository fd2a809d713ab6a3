#pragma once

#include <QImage>
#include <QString>
#include <QVector>

// Draws Code 128 symbols for tests: code set B (printable ASCII), start
// character, data, modulo-103 check character and stop pattern, with a quiet
// zone of ten modules on both sides. Black bars on white.
namespace Code128 {

// The bar and space widths of the whole symbol, quiet zones left out: odd
// positions (0, 2, ...) are bars, even ones spaces. Empty when `text` holds
// anything outside ASCII 32 to 126.
QVector<int> widths(const QString& text);

// The symbol, `module` pixels per module and `height` pixels high. A null
// image when the text cannot be encoded.
QImage draw(const QString& text, int module, int height);

} // namespace Code128
