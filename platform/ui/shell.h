// Web pages and folders opened from the windows: in the desktop's browser and
// file manager (xdg-open), or, when the desktop has no browser, in a window of
// the program's own (the embedded web engine).
#pragma once

#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace velkor::ui {

// Opens a web page (GBK URL) in the desktop's browser. When none can show it,
// the page opens in the program's page window, owned by owner (nothing if the
// owner has gone by then). Returns at once.
void openPage(QWidget* owner, const std::string& url);
// Opens a folder (GBK path) in the desktop's file manager; a failure is told on
// standard error. Returns at once.
void openFolder(const std::string& path);

// The program's own page window: shows url in a window owned by owner; false
// when it cannot (no web engine).
using PageWindow = std::function<bool(QWidget* owner, const std::string& url)>;
void setPageWindow(PageWindow window);

// The production shell: starts xdg-open with target (GBK), its output
// discarded unless engineLogsWanted(); done(ok) runs later on the UI thread,
// ok false when xdg-open could not be started or failed. A browser that ran a
// while before failing counts as having opened the page.
void xdgOpen(const std::string& target, std::function<void(bool ok)> done);

// Sets an environment variable for the program's own use (the toolkit and the
// web engine read theirs from the environment). The programs it starts get the
// value the program itself was started with, or none.
void setOwnEnvironment(const char* name, const std::string& value);
// The environment for a program the program starts: its own settings undone.
std::vector<std::string> childEnvironment();

// VELKOR_ENGINE_LOG set (to anything but empty or "0"): the program prints what
// the engines and helpers it runs print, as they print it.
bool engineLogsWanted();

} // namespace velkor::ui
