#pragma once

#include <QByteArray>

// The password of the encrypted entries of the packaged zip archive.
//
// Fourteen bytes, none of them zero, built at run time so that they never
// stand as one string in the program. The program that reads the archive and
// the packer that writes it both call this one function.
namespace ZipPassword {
QByteArray generate();
}
