#pragma once

#include <QString>

// A fresh identifier for a task or a plugin: a random UUID without braces,
// 36 lower-case hexadecimal characters in the groups 8-4-4-4-12.
QString makeTaskId();
