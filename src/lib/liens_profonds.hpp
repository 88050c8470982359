// Links handed to the application: at launch (its arguments) and while it runs
// (a later launch's arguments, handed over by the single-instance guard).
// Only mailto: links are acted on; the product's own scheme and every other
// link are ignored.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class AppHandle;
class DeepLinks;
}

namespace app {

class ShellGtk;

// True when the text is a URL whose scheme is "mailto", ASCII case ignored.
bool est_lien_mailto(std::string_view url);

// One batch of links: when any entry is not a URL the whole batch is ignored;
// otherwise each mailto: link, in order, goes to `mailto` (its full text).
// Answers how many were handed on.
std::size_t traiter_lot_liens(const std::vector<std::string>& lot,
                              const std::function<void(const std::string& url)>& mailto);

// Registers the listener on the deep-link facility and handles the launch
// links, each mailto: link going to the mail engine (answers dropped).
void brancher_liens_profonds(platform::DeepLinks& liens, std::shared_ptr<platform::AppHandle> app);

// The second-launch callback: un-minimises and focuses the active window; a
// hidden window stays hidden, none opens. From any thread.
void reprendre_focus(ShellGtk& shell);

}  // namespace app
