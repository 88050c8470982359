#pragma once
// Shell options for tests of what stands around the window (tray, start-up):
// the default facilities and a resolver that serves a tiny page in place of
// the mail page, so no page script runs.
#include "lib/shell_gtk.hpp"

namespace pm_test {

app::OptionsShell options_page_minimale();

}  // namespace pm_test
