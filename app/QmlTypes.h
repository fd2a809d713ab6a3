#pragma once

// The QML types of the front end, registered at start-up before the front
// end is loaded.

// The barcode decoder's types that the camera view imports: QZXing and
// QZXingFilter in module "QZXing" 2.3.
void registerDecoderTypes();

// The decoder's types, then DesktopBridge in module "DesktopBridge" 1.0.
void registerQmlTypes();
