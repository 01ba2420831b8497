// Resource numbers of the application shell and access to its pictures.
#pragma once

#include <QIcon>
#include <QPixmap>

// Dialog templates.
constexpr int IDD_COMM_FAILURE = 113;
constexpr int IDD_UPDATE_DONE = 117;
constexpr int IDD_VERIFY_DONE = 118;
constexpr int IDD_UNCHECKED_DONE = 120;
constexpr int IDD_VERIFY_MISMATCH = 121;
constexpr int IDD_UPDATE_FAILED = 122;
constexpr int IDD_SETUP = 123;
constexpr int IDD_ABOUT = 124;

// Pictures.
constexpr int IDB_SPLASH = 105;
constexpr int IDI_WRENCH = 111;        // the communication-failure dialog's icon
constexpr int IDI_LOGO = 127;          // the About box's icon
constexpr int IDI_MAINFRAME = 31234;   // the main window's icon

// Splash picture size, in pixels.
constexpr int SPLASH_WIDTH = 384;
constexpr int SPLASH_HEIGHT = 288;

// Controls.
constexpr int IDC_STATIC = -1;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDC_BUILT_ON = 1003;
constexpr int IDC_PORT_COMBO = 1005;
constexpr int IDC_STOP_ON_ERRORS = 1007;
constexpr int IDC_EMAIL = 1008;
constexpr int IDC_WEB = 1009;
constexpr int IDC_VERSION = 1010;

// Child windows of the main window.
constexpr int IDC_LOG_VIEW = 102;
constexpr int IDC_STATUS_BAR = 104;

// An icon resource by number (with all its sizes); a null icon for an unknown number.
QIcon LoadIconResource(int id);

// A bitmap resource by number, sharp on a high-density screen; a null pixmap for an unknown number.
QPixmap LoadBitmapResource(int id);
