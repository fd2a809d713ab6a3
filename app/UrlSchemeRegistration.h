#pragma once

// Registers the "kelzip" URL scheme with the web engine. Must run before the
// application object exists.
void registerUrlSchemes();
