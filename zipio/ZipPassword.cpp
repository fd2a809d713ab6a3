#include "ZipPassword.h"

namespace ZipPassword {

QByteArray generate()
{
    // A small linear congruential sequence mapped onto printable ASCII
    // ('!' to '~'), so no byte is zero and the bytes survive any tool that
    // takes the password as text.
    constexpr int length = 14;
    QByteArray password(length, '\0');
    quint32 state = 0x4b5a1e37u;
    for (int i = 0; i < length; ++i) {
        state = state * 1664525u + 1013904223u;
        password[i] = char(0x21 + (state >> 24) % 94);
    }
    return password;
}

} // namespace ZipPassword
