#pragma once
// The program's version: the update check compares against it and the main window shows it.
namespace talvo {

inline constexpr char APP_VERSION[] = "2.6.0";

}  // namespace talvo
